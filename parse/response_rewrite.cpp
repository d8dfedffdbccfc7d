// Rewrites an HTTP response returned by an ICAP server for the client's HTTP
// version: chunked with Transfer-Encoding for HTTP/1.1 (chunked once, as the last
// coding), de-chunked with an exact Content-Length for older clients and for a
// message without a body. Records the connection tokens on the way and
// marks block-page redirects caused by a database update of the filter server.
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <strings.h>

#include "config/config.h"
#include "core/codes.h"
#include "core/records.h"
#include "parse/parse.h"
#include "trace/trace.h"

static constexpr int RESP_ROOM_BASE = 30;
// "Content-Length: " and ten digits with a CR LF beyond the shortest received line.
static constexpr int RESP_ROOM_PER_LENGTH = 24;
static constexpr int CONN_WINDOW = 10;

// Traces a refused append once, where it happens. rc itself as 0 or 6.
static int resp_checked(const parse_out_t* o, int rc)
{
    if (rc != 0) {
        trace(ERROR, "ReplaceHTTPheader: no room for the head(room: %d)\n", o->cap);
        return ICAP_ERR_REPLY;
    }
    return ICAP_OK;
}

static int resp_put(parse_out_t* o, const char* data, int length)
{
    return resp_checked(o, parse_out_bytes(o, data, length));
}

// "Content-Length: <body_len>" and the line end, all or nothing as one line.
static int resp_put_length(parse_out_t* o, int body_len, const char* eol)
{
    parse_out_text(o, "Content-Length: ");
    parse_out_number(o, body_len);
    parse_out_text(o, eol);
    return resp_checked(o, o->failed ? -1 : 0);
}

// Extra bytes beyond head_len the rewritten head can need: every Content-Length line
// may grow, and one line plus a longer line end may be added at the end.
int icap_ResponseHeadRoom(const char* head, int head_len)
{
    int room = RESP_ROOM_BASE;
    const char* end = head + head_len;
    for (const char* p = head; p < end;) {
        if (end - p >= 14 && strncasecmp(p, "Content-Length", 14) == 0) {
            room += RESP_ROOM_PER_LENGTH;
        }
        const char* lf = static_cast<const char*>(memchr(p, '\n', end - p));
        if (lf == nullptr) {
            break;
        }
        p = lf + 1;
    }
    return room;
}

// Line-end kind of a head from its terminator: 1 LF, 2 CR LF, 0 none.
static int resp_eol_kind(const char* head, int head_len)
{
    int term = icap_TerminatorBefore(head, head_len);
    return term == 0 ? 0 : term == 2 ? 1 : 2;
}

// Records close / keep-alive found right after the colon's blanks and right after
// each comma of the header [value, line_end). The ten-character window stops at
// the end of the head. 0, or 6 when no character can be taken.
static int resp_connection_tokens(icap_socket_t* c, const char* value, const char* line_end, const char* head_end)
{
    const char* q = icap_SkipBlanks(value, line_end);
    for (;;) {
        char window[CONN_WINDOW + 1] = {};
        int n = 0;
        while (n < CONN_WINDOW && q + n < head_end && q[n] != '\0') {
            window[n] = q[n];
            n++;
        }
        if (n == 0) {
            trace(ERROR, "icap_ReplaceHTTPheader[Connection/Proxy-Connection](n: %d)\n", -1);
            return ICAP_ERR_REPLY;
        }
        if (c != nullptr && strncasecmp(window, "close", 5) == 0) {
            c->http_connection |= HTTP_CONN_CLOSE;
        }
        if (c != nullptr && strncasecmp(window, "keep-alive", 10) == 0) {
            c->http_connection |= HTTP_CONN_KEEP_ALIVE;
        }
        const char* comma = static_cast<const char*>(memchr(q, ',', line_end - q));
        if (comma == nullptr) {
            return ICAP_OK;
        }
        q = comma + 1;
    }
}

// The Location value is tested only for a filter's 302 inside an ICAP 200, and only
// when the group's size or its database-update setting make the mark matter.
static int resp_location_tested(const icap_event_t* w, const icap_socket_t* c)
{
    if (c == nullptr || c->icap_status != 200 || c->http_status != 302) {
        return 0;
    }
    int num = icap_group_num(w->select_sv);
    return num >= 2 || (num == 1 && icap_group_dbupdate_cnt(w->select_sv) != 0);
}

// Tests text[0, length) against the configured expression; a match sets the
// database-update mark of c. 0, or 6 when the expression does not compile.
static int resp_dbupdate_match(icap_socket_t* c, const char* text, int length)
{
    size_t plen = strlen(g_icap_dbupdate_regex);
    char* pattern = static_cast<char*>(malloc(plen + 1));
    char* subject = static_cast<char*>(malloc(length + 1));
    int code = ICAP_OK;
    regex_t re;
    if (pattern == nullptr || subject == nullptr) {
        trace(ERROR, "ReplaceHTTPheader: malloc failed(size: %d)\n", static_cast<int>(plen + length + 2));
        code = ICAP_ERR_REPLY;
        goto done;
    }
    geten(g_icap_dbupdate_regex, pattern);
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        trace(ERROR, "Invalid regular expression %s", g_icap_dbupdate_regex);
        code = ICAP_ERR_REPLY;
        goto done;
    }
    memcpy(subject, text, length);
    subject[length] = '\0';
    if (regexec(&re, subject, 0, nullptr, 0) == 0) {
        c->flags |= SOCK_DBUPDATE;
    }
    regfree(&re);
done:
    free(pattern);
    free(subject);
    return code;
}

// A Location value [value, line_end) naming block.cgi: the text after it up to the
// first CR or LF is tested when an expression is configured.
static int resp_location(icap_socket_t* c, const char* value, const char* line_end)
{
    value = icap_SkipBlanks(value, line_end);
    const char* stop = value;
    while (stop < line_end && *stop != '\r' && *stop != '\n') {
        stop++;
    }
    int at = icap_FindString(value, static_cast<int>(stop - value), "block.cgi");
    if (at < 0 || g_icap_dbupdate_regex == nullptr) {
        return ICAP_OK;
    }
    const char* rest = value + at + 9;
    return resp_dbupdate_match(c, rest, static_cast<int>(stop - rest));
}

// How the body reaches the client, and so how the head announces it.
enum resp_form_t {
    RESP_FORM_LENGTH,   // plain body with an exact Content-Length, no Transfer-Encoding
    RESP_FORM_CHUNKED,  // chunked body; chunked announced once, as the last coding
};

static int is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One element of the coding list [*p, stop): its token without the white space
// around it in [*a, *b) (empty when *a == *b). A comma inside a quoted parameter
// does not end it. *p moves past the element's comma. Returns 1 for the last one.
static int resp_next_coding(const char** p, const char* stop, const char** a, const char** b)
{
    const char* e = *p;
    int quoted = 0;
    for (; e < stop; e++) {
        if (quoted && *e == '\\' && e + 1 < stop) {
            e++;
        } else if (*e == '"') {
            quoted = !quoted;
        } else if (!quoted && *e == ',') {
            break;
        }
    }
    const char* s = *p;
    while (s < e && is_lws(*s)) {
        s++;
    }
    const char* t = e;
    while (t > s && is_lws(t[-1])) {
        t--;
    }
    *a = s;
    *b = t;
    *p = e < stop ? e + 1 : stop;
    return e == stop;
}

static int resp_is_chunked(const char* a, const char* b) { return b - a == 7 && strncasecmp(a, "chunked", 7) == 0; }

// A received Transfer-Encoding line [line, next) for the chunked form. chunked is
// added once after the head's last line, so a received chunked is cut out here, with
// the empty elements of that list; a line left without a coding is dropped. What is
// written is a part of the received line, never longer. A line without chunked is
// copied unchanged.
static int resp_transfer_coding(parse_out_t* o, const char* line, const char* value, const char* next)
{
    const char* stop = next - 1;  // the LF that ends the header
    if (stop > value && stop[-1] == '\r') {
        stop--;
    }
    const char* p = value;
    const char* a;
    const char* b;
    int chunked = 0;
    int kept = 0;
    for (int done = 0; !done;) {
        done = resp_next_coding(&p, stop, &a, &b);
        if (resp_is_chunked(a, b)) {
            chunked++;
        } else if (a < b) {
            kept++;
        }
    }
    if (chunked == 0) {
        return resp_put(o, line, static_cast<int>(next - line));
    }
    if (kept == 0) {
        return ICAP_OK;
    }
    // The name and the blanks before the first element, then each kept element with
    // the separator that came right before it, then the rest of the line.
    p = value;
    const char* prev = nullptr;  // end of the previous element's token
    int written = 0;
    for (int done = 0; !done;) {
        done = resp_next_coding(&p, stop, &a, &b);
        if (prev == nullptr && resp_put(o, line, static_cast<int>(a - line)) != ICAP_OK) {
            return ICAP_ERR_REPLY;
        }
        if (a < b && !resp_is_chunked(a, b)) {
            const char* from = written ? prev : a;
            if (resp_put(o, from, static_cast<int>(b - from)) != ICAP_OK) {
                return ICAP_ERR_REPLY;
            }
            written = 1;
        }
        prev = b;
    }
    return resp_put(o, prev, static_cast<int>(next - prev));
}

// Steps *next over the header at line; traces err_text on failure. 0 or 6.
static int resp_step(const char** next, const char* end, const char* err_text)
{
    if (icap_FindNextLine(next, end) != 0 || *next == nullptr) {
        trace(ERROR, "%s", err_text);
        return ICAP_ERR_REPLY;
    }
    return ICAP_OK;
}

// One header line at line (not the empty line); *next receives the following one.
static int resp_line(icap_event_t* w, parse_out_t* o, resp_form_t form, const char* line, const char** next,
                     const char* end, const char* eol, int body_len, int* length_written)
{
    icap_socket_t* c = w->socket;
    const char* value;
    *next = line;
    if (icap_MatchHeader(line, end, "Content-Length") != nullptr) {
        if (resp_step(next, end, "ReplaceHTTPheader: not found headerend(Content-Length)\n") != 0) {
            return ICAP_ERR_REPLY;
        }
        if (form == RESP_FORM_CHUNKED) {
            return ICAP_OK;
        }
        *length_written = 1;
        return resp_put_length(o, body_len, eol);
    }
    if ((value = icap_MatchHeader(line, end, "Transfer-Encoding")) != nullptr) {
        if (resp_step(next, end, "ReplaceHTTPheader: not found headerend(Transfer-Encoding)\n") != 0) {
            return ICAP_ERR_REPLY;
        }
        return form == RESP_FORM_CHUNKED ? resp_transfer_coding(o, line, value, *next) : ICAP_OK;
    }
    const char* conn = (line[0] == 'C' || line[0] == 'c') ? "Connection" : "Proxy-Connection";
    if ((value = icap_MatchHeader(line, end, conn)) != nullptr) {
        int rc = icap_FindNextLine(next, end);
        if (rc != 0 || *next == nullptr) {
            trace(ERROR, "ReplaceHTTPheader: FindNextLine error.(%c,%d,%p)\n", line[0], rc,
                  static_cast<const void*>(line));
            return ICAP_ERR_REPLY;
        }
        if (resp_connection_tokens(c, value, *next, end) != 0) {
            return ICAP_ERR_REPLY;
        }
        return resp_put(o, line, static_cast<int>(*next - line));
    }
    if (resp_location_tested(w, c) && (value = icap_MatchHeader(line, end, "Location")) != nullptr) {
        if (resp_step(next, end, "ReplaceHTTPheader: not found headerend(Location)\n") != 0 ||
            resp_location(c, value, *next) != 0) {
            return ICAP_ERR_REPLY;
        }
        return resp_put(o, line, static_cast<int>(*next - line));
    }
    if (resp_step(next, end, "ReplaceHTTPheader: not found headerend\n") != 0) {
        return ICAP_ERR_REPLY;
    }
    return resp_put(o, line, static_cast<int>(*next - line));
}

// Rewrites head[0, head_len) into out (room bytes) for w's HTTP version with body_len
// as the body's length; adds the bytes written to *written. 0, or 6 (also when the
// head would not fit the room).
int icap_ReplaceHTTPheader(icap_event_t* w, char* out, int room, int* written, const char* head, int head_len,
                           int body_len)
{
    int kind = resp_eol_kind(head, head_len);
    if (kind == 0) {
        trace(ERROR, "ReplaceHTTPheader: not found headerend\n");
        return ICAP_ERR_REPLY;
    }
    const char* eol = pcLineFeed[kind];
    const char* end = head + head_len;
    // An HTTP/1.1 client keeps the chunks; a message without a body has none to
    // end it, so it is framed by a Content-Length of 0 instead.
    resp_form_t form = w->http_version == HTTP_VERSION_11 && body_len > 0 ? RESP_FORM_CHUNKED : RESP_FORM_LENGTH;
    parse_out_t o = parse_out_area(out, room);
    int length_written = 0;
    const char* line = head;
    while (line < end && *line != '\r' && *line != '\n') {
        const char* next = nullptr;
        if (resp_line(w, &o, form, line, &next, end, eol, body_len, &length_written) != ICAP_OK) {
            return ICAP_ERR_REPLY;
        }
        line = next;
    }
    int rc = ICAP_OK;
    if (form == RESP_FORM_CHUNKED) {
        rc = resp_checked(&o, parse_out_format(&o, "Transfer-Encoding: chunked%s", eol));
    } else if (!length_written) {
        rc = resp_put_length(&o, body_len, eol);
    }
    if (rc != ICAP_OK || resp_put(&o, eol, kind) != ICAP_OK) {
        return ICAP_ERR_REPLY;
    }
    *written += o.len;
    return ICAP_OK;
}

// De-chunks body[0, length) in place for a client older than HTTP/1.1; *body_len
// receives the data length (length itself for HTTP/1.1). 0, or 6 for a broken
// framing or a chunk that claims more than the body holds.
int icap_ConvertHTTPBody(icap_event_t* w, int* body_len, char* body, int length)
{
    if (w->http_version == HTTP_VERSION_11) {
        *body_len = length;
        return ICAP_OK;
    }
    if (icap_TerminatorBefore(body, length) == 0) {
        trace(ERROR, "ConvertHTTPBody: not found chunk-bodyend\n");
        return ICAP_ERR_REPLY;
    }
    int r = 0;
    int n = 0;
    uint64_t size = 0;
    while (r < length) {
        if (body[r] == '\r' || body[r] == '\n') {
            trace(ERROR, "ConvertHTTPBody: null line cbSizeOfDataPart=%d\n", static_cast<int>(size));
            return ICAP_ERR_REPLY;
        }
        const char* lf = static_cast<const char*>(memchr(body + r, '\n', length - r));
        if (lf == nullptr) {
            trace(ERROR, "ConvertHTTPBody: not found headerend cbSizeOfDataPart=%d\n", static_cast<int>(size));
            return ICAP_ERR_REPLY;
        }
        int data = static_cast<int>(lf - body) + 1;
        int line_len = data - 1 - r;
        if (line_len > 0 && lf[-1] == '\r') {
            line_len--;
        }
        HexNToLongLong(body + r, line_len, &size);
        if (size == 0) {
            break;
        }
        if (size > static_cast<uint64_t>(length - data)) {
            trace(ERROR, "ConvertHTTPBody: chunk beyond body end cbSizeOfDataPart=%llu left=%d\n",
                  static_cast<unsigned long long>(size), length - data);
            return ICAP_ERR_REPLY;
        }
        memmove(body + n, body + data, size);
        n += static_cast<int>(size);
        r = data + static_cast<int>(size);
        r += (r + 1 < length && body[r] == '\r' && body[r + 1] == '\n') ? 2 : 1;
    }
    *body_len = n;
    return ICAP_OK;
}

// Writes the encapsulated part of sockp's reply for the parent at out (out_cap
// bytes): a response rewritten for w's client, anything else unchanged. 0 or 6.
int icap_DoReplaceHTTPResponse(icap_socket_t* sockp, icap_event_t* w, char* out, int out_cap, int* out_len)
{
    char* head = sockp->rbuf + sockp->icap_hdr_len;
    int total = static_cast<int>(sockp->parsepos) - static_cast<int>(sockp->icap_hdr_len);
    if (sockp->result_kind != ICAP_RESULT_RESPONSE) {
        if (total < 0 || total > out_cap) {
            trace(ERROR, "DoReplaceHTTPResponse: no room(size: %d, room: %d)\n", total, out_cap);
            return ICAP_ERR_REPLY;
        }
        memcpy(out, head, total);
        *out_len = total;
        return ICAP_OK;
    }
    int head_len = static_cast<int>(sockp->http_hdr_len);
    // An HTTP/1.0 response reaches an HTTP/1.1 client in the HTTP/1.0 form.
    if (w->http_version == HTTP_VERSION_11 && head_len > 7 && head[7] == '0') {
        w->http_version = 2;
    }
    int length = total - head_len;
    if (length < 0) {
        trace(ERROR, "DoReplaceHTTPResponse: head beyond data(head: %d, data: %d)\n", head_len, total);
        return ICAP_ERR_REPLY;
    }
    char* body = head + head_len;
    int body_len = 0;
    if (length > 0 && icap_ConvertHTTPBody(w, &body_len, body, length) != ICAP_OK) {
        return ICAP_ERR_REPLY;
    }
    int written = 0;
    if (out_cap - body_len < 0 ||
        icap_ReplaceHTTPheader(w, out, out_cap - body_len, &written, head, head_len, body_len) != ICAP_OK) {
        return ICAP_ERR_REPLY;
    }
    memcpy(out + written, body, body_len);
    *out_len = written + body_len;
    return ICAP_OK;
}

// HTTP request head rewriting: the request line is parsed, then the head is copied
// line by line into the ICAP request buffer with the chosen server's header rules.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base64/base64.h"
#include "config/config.h"
#include "core/codes.h"
#include "core/records.h"
#include "parse/parse.h"
#include "trace/trace.h"

namespace {

// Growth bounds of the rewriter, see icap_RequestHeadRoom.
constexpr int ROOM_FIXED = 64;
constexpr int ROOM_PER_LINE = 20;
constexpr int ROOM_LINE_MIN = 16;  // "Content-Length:" and its LF
// icap_ParseVersion reads at most this much of a word.
constexpr int VERSION_TOKEN_LEN_MAX = 1029;

// Appends through the walk's writer; a refusal is traced once, where it happens.
int out_checked(const parse_out_t* o, int rc)
{
    if (rc != 0) {
        trace(ERROR, "ReplaceHTTPHeader: output area too small(%d)\n", o->cap);
    }
    return rc;
}

// Line-end kind of the head from its terminator: 2 CR LF, 1 LF, 0 none.
int head_line_end_kind(const char* head, int head_len)
{
    int term = icap_TerminatorBefore(head, head_len);
    return term == 0 ? 0 : term == 2 ? 1 : 2;
}

// True when [p, end) begins with name, ignoring case.
bool name_is(const char* p, const char* end, const char* name)
{
    size_t n = strlen(name);
    return end - p >= (ptrdiff_t)n && strncasecmp(p, name, n) == 0;
}

// Replaces auth_user with an owned copy of user (n bytes).
void auth_user_set(icap_event_t* evtp, const char* user, size_t n)
{
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        trace(ERROR, "calloc evtp->auth_user(size: %d)\n", (int)(n + 1));
        return;
    }
    memcpy(copy, user, n);
    copy[n] = '\0';
    evtp->auth_user = copy;
}

// User name of Basic credentials [p, end): decoded text before the first ':',
// cut at the first ','. Leaves auth_user null when there is none.
void auth_basic_user(icap_event_t* evtp, const char* p, const char* end)
{
    size_t n = (size_t)(end - p);
    // The decoder reads up to a NUL, and the header ends in a line end, not a NUL.
    char* creds = static_cast<char*>(malloc(n + 1));
    if (creds == nullptr) {
        trace(ERROR, "calloc Proxy-Authorization(size: %d)\n", (int)(n + 1));
        return;
    }
    memcpy(creds, p, n);
    creds[n] = '\0';
    int dec_len = 0;
    const char* dec = Base64_Decode(creds, &dec_len);
    free(creds);
    if (dec == nullptr || dec_len <= 0) {
        return;
    }
    size_t text_len = strnlen(dec, (size_t)dec_len);
    const char* colon = static_cast<const char*>(memchr(dec, ':', text_len));
    if (colon == nullptr) {
        return;
    }
    size_t user_len = (size_t)(colon - dec);
    const char* comma = static_cast<const char*>(memchr(dec, ',', user_len));
    if (comma != nullptr) {
        user_len = (size_t)(comma - dec);
    }
    auth_user_set(evtp, dec, user_len);
}

// Proxy-Authorization header [line, next): takes the Basic user name. 0 or 10.
int proxy_authorization(icap_event_t* evtp, const char* line, const char* next)
{
    free(evtp->auth_user);
    evtp->auth_user = nullptr;
    const char* p = icap_SkipBlanks(line + strlen("Proxy-Authorization"), next);
    if (p >= next || *p != ':') {
        return 0;
    }
    p = icap_SkipBlanks(p + 1, next);
    if (name_is(p, next, "Basic")) {
        p = icap_SkipBlanks(p + 5, next);
        auth_basic_user(evtp, p, next);
        return 0;
    }
    if (name_is(p, next, "NTLM")) {
        return 0;
    }
    trace(ERROR, "ReplaceHTTPHeader: (Proxy-Authorization)\n");
    return ICAP_ERR_REQUEST;
}

// State of one walk over the head. Lines kept as they are form one run of bytes,
// copied when a changed line or the end of the head comes.
struct req_walk_t {
    icap_event_t* evtp;
    parse_out_t* out;
    const char* end;
    const char* scan_end;  // the first NUL of the head, or end: no line end is looked for past it
    const struct in_addr* client;
    const char* lf;     // pcLineFeed entry of the head
    const char* run;    // start of the kept bytes not yet copied
    const char* limit;  // the run fits the output up to here
    bool seen_cl;
    bool seen_xff;
    icap_pass_t pass;
};

// Where the run starting at run may end and still fit the output.
void walk_limit(req_walk_t* w)
{
    const parse_out_t* o = w->out;
    if (o->failed) {
        w->limit = w->run;
    } else if (o->buf == nullptr || o->cap - o->len >= w->end - w->run) {
        w->limit = w->end;
    } else {
        w->limit = w->run + (o->cap - o->len);
    }
}

// Appends [data, data + n) to the walk's output. 0 or -1 (traced).
int walk_put(req_walk_t* w, const char* data, int n)
{
    int rc = out_checked(w->out, parse_out_bytes(w->out, data, n));
    walk_limit(w);
    return rc;
}

// Copies the kept run up to upto, the run then starting at from. 0 or -1 (traced).
int walk_flush(req_walk_t* w, const char* upto, const char* from)
{
    const char* run = w->run;
    w->run = from;
    if (upto > run) {
        return walk_put(w, run, (int)(upto - run));
    }
    walk_limit(w);
    return 0;
}

// Keeps [line, next) as it is: the run grows, unless the output could not take it,
// which is refused (and traced) at this line as a copy of its own would be.
int walk_keep(req_walk_t* w, const char* line, const char* next)
{
    if (next <= w->limit) {
        return 0;
    }
    if (walk_flush(w, line, line) != 0) {
        return -1;
    }
    return walk_flush(w, next, next);
}

constexpr int WALK_NEXT = 0;
constexpr int WALK_DONE = 1;

// Content-Length [line, next): dropped, kept or zeroed by the server's rule.
int line_content_length(req_walk_t* w, const char* line, const char* next)
{
    w->seen_cl = true;
    if (!sv_content_length(w->evtp->server)) {
        return walk_flush(w, line, next) == 0 ? WALK_NEXT : ICAP_ERR_REQUEST;
    }
    if (w->evtp->body_len != 0) {
        return walk_keep(w, line, next) == 0 ? WALK_NEXT : ICAP_ERR_REQUEST;
    }
    if (walk_flush(w, line, next) != 0) {
        return ICAP_ERR_REQUEST;
    }
    int rc = parse_out_bytes(w->out, "Content-Length: 0", 17);
    if (rc == 0) {
        rc = parse_out_text(w->out, w->lf);
    }
    walk_limit(w);
    return out_checked(w->out, rc) == 0 ? WALK_NEXT : ICAP_ERR_REQUEST;
}

// X-Forwarded-For [line, next): the client address is appended to the list.
int line_forwarded_for(req_walk_t* w, const char* line, const char* next)
{
    w->seen_xff = true;
    int eol = (next - line >= 2 && next[-2] == '\r') ? 2 : 1;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, w->client, addr, sizeof(addr));
    if (walk_keep(w, line, next - eol) != 0 || walk_flush(w, next - eol, next) != 0) {
        return ICAP_ERR_REQUEST;
    }
    int rc = out_checked(w->out, parse_out_format(w->out, ", %s%s", addr, w->lf));
    walk_limit(w);
    return rc == 0 ? WALK_NEXT : ICAP_ERR_REQUEST;
}

// The LF that ends the header line at p, over continuation lines; null when one
// has no LF before the first NUL or the end.
inline const char* walk_line_end(const req_walk_t* w, const char* p)
{
    if (p >= w->scan_end) {
        return nullptr;
    }
    const char* lf = static_cast<const char*>(memchr(p, '\n', (size_t)(w->scan_end - p)));
    while (lf != nullptr && lf + 1 < w->end && (lf[1] == ' ' || lf[1] == '\t')) {
        const char* from = lf + 1;
        lf = from < w->scan_end ? static_cast<const char*>(memchr(from, '\n', (size_t)(w->scan_end - from))) : nullptr;
    }
    return lf;
}

// Whether line may be the header name: its first letter is lead (folded to lower
// case), the byte at dash is '-' and the one after it folds to after. A cheap test
// before the whole name is compared.
inline bool walk_may_be(const req_walk_t* w, const char* line, int first, int lead, int dash, int after)
{
    return first == lead && w->end - line > dash + 1 && line[dash] == '-' && (line[dash + 1] | 0x20) == after;
}

// A line that begins with the letter of a header the rules look at. WALK_NEXT with
// *cursor at the next line, or 10.
int walk_special(req_walk_t* w, const char** cursor, const char* lf, int first)
{
    const char* line = *cursor;
    if (walk_may_be(w, line, first, 'c', 7, 'l') && icap_MatchHeader(line, w->end, "Content-Length") != nullptr) {
        if (lf == nullptr) {
            trace(ERROR, "ReplaceHTTPHeader: not found Content-Length headerend\n");
            return ICAP_ERR_REQUEST;
        }
        *cursor = lf + 1;
        return line_content_length(w, line, lf + 1);
    }
    if (walk_may_be(w, line, first, 'x', 1, 'f') && sv_x_forwarded_for(w->evtp->server) &&
        icap_MatchHeader(line, w->end, "X-Forwarded-For") != nullptr) {
        if (lf == nullptr) {
            trace(ERROR, "ReplaceHTTPHeader: not found X-Forwarded-For headerend\n");
            return ICAP_ERR_REQUEST;
        }
        *cursor = lf + 1;
        return line_forwarded_for(w, line, lf + 1);
    }
    if (lf == nullptr) {
        trace(ERROR, "ReplaceHTTPHeader: not found headerend(else)\n");
        return ICAP_ERR_REQUEST;
    }
    const char* next = lf + 1;
    if (walk_may_be(w, line, first, 'p', 5, 'a') && w->pass == ICAP_PASS_FIRST &&
        name_is(line, w->end, "Proxy-Authorization")) {
        int rc = proxy_authorization(w->evtp, line, next);
        if (rc != 0) {
            return rc;
        }
    }
    *cursor = next;
    return walk_keep(w, line, next) == 0 ? WALK_NEXT : ICAP_ERR_REQUEST;
}

// Every line of the head up to the empty line. WALK_DONE, or 10.
int walk_lines(req_walk_t* w)
{
    const char* line = w->run;
    for (;;) {
        if (line >= w->end) {
            trace(ERROR, "ReplaceHTTPHeader: not found headerend(else)\n");
            return ICAP_ERR_REQUEST;
        }
        int c = (unsigned char)*line;
        if (c == '\r' || c == '\n') {
            if (w->pass == ICAP_PASS_FIRST && trace_on(DEBUG)) {
                trace(DEBUG, "ReplaceHTTPHeader: not found next header(else)\n");
            }
            return walk_flush(w, line, line) == 0 ? WALK_DONE : ICAP_ERR_REQUEST;
        }
        const char* lf = walk_line_end(w, line);
        // Only a line that begins with a name's letter (either case) may be that header.
        int first = c | 0x20;
        if (first == 'c' || first == 'x' || first == 'p') {
            int rc = walk_special(w, &line, lf, first);
            if (rc != WALK_NEXT) {
                return rc;
            }
            continue;
        }
        if (lf == nullptr) {
            trace(ERROR, "ReplaceHTTPHeader: not found headerend(else)\n");
            return ICAP_ERR_REQUEST;
        }
        if (walk_keep(w, line, lf + 1) != 0) {
            return ICAP_ERR_REQUEST;
        }
        line = lf + 1;
    }
}

// Lines the server wants and the head did not have, then the empty line.
int walk_finish(req_walk_t* w)
{
    const icap_server_t* s = w->evtp->server;
    if (sv_x_forwarded_for(s) && !w->seen_xff) {
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, w->client, addr, sizeof(addr));
        if (out_checked(w->out, parse_out_format(w->out, "X-Forwarded-For: %s%s", addr, w->lf)) != 0) {
            return ICAP_ERR_REQUEST;
        }
    }
    if (sv_content_length(s) && !w->seen_cl) {
        // The body comes as one ICAP chunk with a five-digit size line: 14 bytes of framing.
        uint32_t body = w->evtp->body_len;
        uint32_t value = body > 14 ? body - 14 : 0;
        if (out_checked(w->out, parse_out_format(w->out, "Content-Length: %u%s", value, w->lf)) != 0) {
            return ICAP_ERR_REQUEST;
        }
    }
    return walk_put(w, w->lf, (int)strlen(w->lf)) == 0 ? 0 : ICAP_ERR_REQUEST;
}

// Host of a CONNECT line: the URL [url, last) up to its first ':'.
int keep_connect_host(icap_event_t* evtp, const char* url, const char* last)
{
    const char* colon = static_cast<const char*>(memchr(url, ':', (size_t)(last - url)));
    size_t n = (size_t)((colon != nullptr ? colon : last) - url);
    char* host = static_cast<char*>(malloc(n + 1));
    if (host == nullptr) {
        trace(ERROR, "calloc evtp->https_host(size: %d)\n", (int)(n + 1));
        return ICAP_ERR_REQUEST;
    }
    memcpy(host, url, n);
    host[n] = '\0';
    free(evtp->https_host);
    evtp->https_host = host;
    return 0;
}

const char* last_blank(const char* line, int n)
{
    return n > 0 ? static_cast<const char*>(memrchr(line, ' ', (size_t)n)) : nullptr;
}

// The request line of head without its line end: in place when it has no
// continuation and fits the line buffer, else joined into cTempBuff. Its length, or
// what icap_FindLineEnd says of it.
int request_line(const char* head, int head_len, const char** line)
{
    const char* end = head + head_len;
    const char* lf = static_cast<const char*>(memchr(head, '\n', (size_t)head_len));
    if (lf != nullptr && (lf + 1 == end || !icap_IsBlank(lf[1])) && lf - head < g_request_max_header &&
        memchr(head, '\0', (size_t)(lf - head)) == nullptr) {
        *line = head;
        return (int)((lf > head && lf[-1] == '\r' ? lf - 1 : lf) - head);
    }
    int pos = 0;
    *line = cTempBuff;
    return icap_FindLineEnd(head, &pos, head_len, cTempBuff, g_request_max_header);
}

// Version code of the word that begins at word and ends at the line's end.
int line_version(const char* word, const char* line_end)
{
    long n = line_end - word;
    return icap_ParseVersionToken(word, (int)(n < VERSION_TOKEN_LEN_MAX ? n : VERSION_TOKEN_LEN_MAX));
}

}  // namespace

// Parses the request line of head into http_method, http_version (and https_host for
// CONNECT when the server keeps it). 0, or 10 after one ERROR line.
int icap_ParseHTTPRequestLine(icap_event_t* evtp, const char* head, int head_len)
{
    const char* line = nullptr;
    int n = request_line(head, head_len, &line);
    if (n <= 0) {
        trace(ERROR, "ParseHTTPRequestLine: no line end\n");
        return ICAP_ERR_REQUEST;
    }
    const char* first = static_cast<const char*>(memchr(line, ' ', (size_t)n));
    if (first == nullptr) {
        trace(ERROR, "ParseHTTPRequestLine: no method\n");
        return ICAP_ERR_REQUEST;
    }
    int method = icap_ParseHTTPMethod(line, (int)(first - line));
    if (method == 0) {
        trace(ERROR, "ParseHTTPRequestLine: method err\n");
        return ICAP_ERR_REQUEST;
    }
    const char* last = last_blank(line, n);
    if (method == HTTP_METHOD_CONNECT && sv_keep_connect_host(evtp->server) && last != first) {
        if (keep_connect_host(evtp, first + 1, last) != 0) {
            return ICAP_ERR_REQUEST;
        }
    }
    int version = line_version(last + 1, line + n);
    if (version == 0) {
        // Drop the last word (or trailing blanks) and try the word before it.
        const char* cut = last;
        while (cut > line && icap_IsBlank(cut[-1])) {
            cut--;
        }
        last = last_blank(line, (int)(cut - line));
        if (last == nullptr) {
            trace(ERROR, "ParseHTTPRequestLine: no version\n");
            return ICAP_ERR_REQUEST;
        }
        version = line_version(last + 1, cut);
        if (version == 0) {
            trace(ERROR, "ParseHTTPRequestLine: version err\n");
            return ICAP_ERR_REQUEST;
        }
    }
    evtp->http_version = version;
    evtp->http_method = method;
    return 0;
}

// Rewrites head into out with the server's header rules and the closing empty line.
// 0, or 10 after one ERROR line (the output then unused).
int icap_RewriteHTTPRequestHead(icap_event_t* evtp, parse_out_t* out, const char* head, int head_len,
                                const struct in_addr* client, icap_pass_t pass)
{
    int kind = head_line_end_kind(head, head_len);
    if (kind == 0) {
        trace(ERROR, "ReplaceHTTPHeader: not found headerend\n");
        return ICAP_ERR_REQUEST;
    }
    const char* nul = static_cast<const char*>(memchr(head, '\0', (size_t)head_len));
    const char* end = head + head_len;
    req_walk_t w = {evtp,  out,   end, nul != nullptr ? nul : end, client, pcLineFeed[kind], head, head,
                    false, false, pass};
    walk_limit(&w);
    if (walk_lines(&w) != WALK_DONE || walk_finish(&w) != 0) {
        return ICAP_ERR_REQUEST;
    }
    return 0;
}

// Copies head into out + *out_len (room out_cap - *out_len) with the server's header
// rules and the closing empty line; adds the written size to *out_len. 0, or 10 after
// one ERROR line (*out_len unchanged, the output unused).
int icap_ReplaceHTTPHeader(icap_event_t* evtp, char* out, int out_cap, int* out_len, const char* head, int head_len,
                           const struct in_addr* client)
{
    parse_out_t o = parse_out_area(out, out_cap);
    o.len = *out_len;
    int rc = icap_RewriteHTTPRequestHead(evtp, &o, head, head_len, client, ICAP_PASS_FIRST);
    if (rc == 0) {
        *out_len = o.len;
    }
    return rc;
}

// Parses the request line, then rewrites the head into out. 0 or 10.
int icap_DoReplaceHTTPRequestHeader(icap_event_t* evtp, char* out, int out_cap, int* out_len, const char* head,
                                    int head_len, const struct in_addr* client)
{
    int rc = icap_ParseHTTPRequestLine(evtp, head, head_len);
    if (rc != 0) {
        return rc;
    }
    return icap_ReplaceHTTPHeader(evtp, out, out_cap, out_len, head, head_len, client);
}

// Bytes beyond head_len that the rewritten head can need: the two added lines and the
// longer line end of the empty line, plus the growth of each X-Forwarded-For line
// (at most 18) or zeroed Content-Length line (at most 3).
int icap_RequestHeadRoom(const char* head, int head_len)
{
    int lines = 0;
    const char* p = head;
    const char* end = head + head_len;
    while (p < end && (p = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)))) != nullptr) {
        lines++;
        p++;
    }
    return ROOM_FIXED + ROOM_PER_LINE * lines;
}

// Only Content-Length and X-Forwarded-For lines grow, each by at most ROOM_PER_LINE,
// and neither is shorter than ROOM_LINE_MIN bytes with its line end.
int icap_RequestHeadRoomMax(int head_len)
{
    return ROOM_FIXED + ROOM_PER_LINE * (head_len > 0 ? head_len / ROOM_LINE_MIN : 0);
}

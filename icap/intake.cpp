// Request intake: one message from the parent becomes an event carrying a REQMOD
// request for a server of its group; and the rebuild of that request for another server.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "base64/base64.h"
#include "config/config.h"
#include "core/wire.h"
#include "icap/intake.h"
#include "icap/pools.h"
#include "icap/reply.h"
#include "icap/servers.h"
#include "parse/parse.h"
#include "trace/trace.h"

namespace {

// The user text is cut here before it is encoded.
constexpr int USER_TEXT_MAX = 549;
// An ICAP head up to this long is made on the stack (a user line can make it longer).
constexpr int ICAP_HEAD_STACK = 512;
// An X-Client-Username value: the user text in Base64, with its NUL.
constexpr int WHO_USER_MAX = (USER_TEXT_MAX + 2) / 3 * 4 + 1;

// Base64 of the X-Authenticated-User text for server s (the codec's shared area).
const char* user_line_value(const icap_server_t* s, const char* user, const char* dom, const char* auth_user)
{
    char text[USER_TEXT_MAX + 1];
    icap_user_text(s, user, dom, auth_user, text, (int)sizeof(text));
    return Base64_Encode(text);
}

// The lines every REQMOD to s begins with: request line, Host, and Allow when s allows 204.
void head_fixed_lines(parse_out_t* out, const icap_server_t* s)
{
    parse_out_format(out, "REQMOD icap://%s:%d/%s ICAP/1.0\r\nHost: %s:%d\r\n", s->uri_host, (int)s->port, s->service,
                     s->uri_host, (int)s->port);
    if (sv_allow204(s)) {
        parse_out_text(out, "Allow: 204\r\n");
    }
}

// Those lines of s, made at its first request and kept: host, port, service and the
// Allow switch never change once the server line is read. Null when memory is short
// (the caller then formats them itself).
const char* head_fixed(icap_server_t* s, int* len)
{
    if (s->head == nullptr) {
        parse_out_t m = parse_out_measure();
        head_fixed_lines(&m, s);
        char* text = static_cast<char*>(malloc((size_t)m.len + 1));
        if (text == nullptr) {
            return nullptr;
        }
        parse_out_t out = parse_out_area(text, m.len);
        head_fixed_lines(&out, s);
        text[out.len] = '\0';
        s->head = text;
        s->head_len = (uint32_t)out.len;
    }
    *len = (int)s->head_len;
    return s->head;
}

// The lines that say who asks, as one request sends them to one server.
struct head_who_t {
    char ip[INET_ADDRSTRLEN];  // "a.b.c.d"; empty: no X-Client-IP line
    char user[WHO_USER_MAX];   // the value as sent; empty: no X-Client-Username line
};

// Whether the name may go out as it is: no control byte can end or split the line.
bool who_printable(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7f) {
            return false;
        }
    }
    return true;
}

// The X-Client-Username value for s into who->user: the X-Authenticated-User text
// without "WINNT://" and without an empty domain; left empty when no user is left or
// a plain name is not printable. Calls Base64_Encode: its area is overwritten.
void who_user(head_who_t* who, const icap_server_t* s, const char* user, const char* dom, const char* auth_user)
{
    char text[USER_TEXT_MAX + 1] = {};  // the analyzer cannot see icap_user_text always ends it
    icap_user_text(s, user, dom, auth_user, text, (int)sizeof(text));
    const char* name = text;
    if (sv_auth_form(s) <= 1) {
        static const char scheme[] = "WINNT://";
        if (strncmp(name, scheme, sizeof(scheme) - 1) != 0) {
            return;
        }
        name += sizeof(scheme) - 1;
        if (*name == '/') {
            name++;
        }
        size_t n = strlen(name);
        if (n == 0 || name[n - 1] == '/') {
            return;
        }
    }
    if (*name == '\0') {
        return;
    }
    if (sv_client_user_base64(s)) {
        name = Base64_Encode(name);
    } else if (!who_printable(name)) {
        return;
    }
    snprintf(who->user, sizeof(who->user), "%s", name);
}

// The who-asks lines of s for a request from client (network byte order, 0 unknown)
// and its user fields (each may be null). Null, who untouched, when s's requests
// carry neither line: the usual case costs two tests. Calls Base64_Encode.
const head_who_t* who_lines(head_who_t* who, const icap_server_t* s, uint32_t client, const char* user, const char* dom,
                            const char* auth_user)
{
    bool ip = sv_client_ip(s) && client != 0;
    bool usr = sv_client_user(s);
    if (!ip && !usr) {
        return nullptr;
    }
    who->ip[0] = '\0';
    who->user[0] = '\0';
    if (ip) {
        struct in_addr a;
        a.s_addr = client;
        if (inet_ntop(AF_INET, &a, who->ip, sizeof(who->ip)) == nullptr) {
            who->ip[0] = '\0';
        }
    }
    if (usr) {
        who_user(who, s, user, dom, auth_user);
    }
    return who;
}

// "NAME: value\r\n" when value is not empty.
void who_line(parse_out_t* out, const char* name, const char* value)
{
    if (*value != '\0') {
        parse_out_text(out, name);
        parse_out_text(out, ": ");
        parse_out_text(out, value);
        parse_out_text(out, "\r\n");
    }
}

// Request line, Host, Allow, the optional user line and the who-asks lines for s;
// user_b64 and who null for none.
void head_lines(parse_out_t* out, icap_server_t* s, const char* user_b64, const head_who_t* who)
{
    int n = 0;
    const char* fixed = head_fixed(s, &n);
    if (fixed != nullptr) {
        parse_out_bytes(out, fixed, n);
    } else {
        head_fixed_lines(out, s);
    }
    if (user_b64 != nullptr) {
        parse_out_text(out, "X-Authenticated-User: ");
        parse_out_text(out, user_b64);
        parse_out_text(out, "\r\n");
    }
    if (who != nullptr) {
        who_line(out, g_icap_client_ip_header, who->ip);
        who_line(out, g_icap_client_user_header, who->user);
    }
}

// The Encapsulated line and the empty line of a request whose rewritten HTTP head is
// n bytes.
void head_encapsulated(parse_out_t* out, bool body, int n)
{
    parse_out_text(out, body ? "Encapsulated: req-hdr=0, req-body=" : "Encapsulated: req-hdr=0, null-body=");
    parse_out_number(out, n);
    parse_out_text(out, "\r\n\r\n");
}

// The whole ICAP head of a new request whose rewritten HTTP head is n bytes.
void head_compose(parse_out_t* out, icap_server_t* s, const char* user_b64, const head_who_t* who, bool body, int n)
{
    head_lines(out, s, user_b64, who);
    head_encapsulated(out, body, n);
}

// Queues the event on the all-list and answers it with code.
icap_event_t* intake_fail(icap_event_t* evtp, int code)
{
    icap_event_lqin_all(evtp);
    icap_make_err_event(evtp, code);
    return nullptr;
}

// Answers a request whose server was already chosen. A restore check that the choice
// began would otherwise wait for a reply that never comes.
icap_event_t* intake_fail_chosen(icap_event_t* evtp, int code)
{
    if (icap_group_num(evtp->select_sv) > 1) {
        icap_server_check_undo(evtp->server);
    }
    return intake_fail(evtp, code);
}

// Whether the request may be rebuilt for another server: its group has several, or
// a filter server's 204 passes it on to the virus servers.
bool request_rebuildable(const icap_event_t* evtp)
{
    if (icap_group_num(evtp->select_sv) > 1) {
        return true;
    }
    return evtp->select_sv == 0 && evtp->kind != 2 && g_used_icap_virus == 1;
}

// Owned copy of a head text field of at most max bytes (empty stays null). 0 or -1.
int field_copy(char** dst, const char* field, size_t max, const char* what)
{
    size_t n = strnlen(field, max);
    if (n == 0) {
        return 0;
    }
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        trace(ERROR, "calloc nh->%s(size: %d)\n", what, (int)(n + 1));
        return -1;
    }
    memcpy(copy, field, n);
    copy[n] = '\0';
    *dst = copy;
    return 0;
}

// A request head field copied out as NUL-terminated text.
template <size_t N>
void field_text(char (&out)[N + 1], const char (&field)[N])
{
    size_t n = strnlen(field, N);
    memcpy(out, field, n);
    out[n] = '\0';
}

// The body must lie inside the message's text part (text_len bytes).
bool body_inside(const icap_request_head_t* h, int text_len)
{
    if (h->body_length == 0) {
        return true;
    }
    if (h->body_length < 0 || h->body_offset < 0) {
        return false;
    }
    return (int64_t)h->body_offset + h->body_length <= (int64_t)text_len;
}

[[noreturn]] void newevent_fatal()
{
    trace(FATAL, "make_event: newevent err(event_num: %d)\n", g_event_num);
    trace_close();
    zz_syslog(LOG_ERR, "%s", "icap_make_event\n");
    _exit(255);
}

icap_event_t* event_from_head(const icap_request_head_t* h)
{
    icap_event_t* evtp = icap_newevent();
    if (evtp == nullptr) {
        newevent_fatal();
    }
    evtp->kind = h->kind;
    evtp->select_sv = (h->kind == 0 || h->kind == 2) ? 0 : 1;
    evtp->id = h->id;
    evtp->client_addr = h->client_addr;
    evtp->attempts = 0;
    return evtp;
}

// The who-asks lines of the request for its server, or null for none. Call it before
// request_user: both use the codec's one area.
const head_who_t* request_who(head_who_t* who, const icap_event_t* evtp, const icap_request_head_t* h)
{
    if (!sv_client_ip(evtp->server) && !sv_client_user(evtp->server)) {
        return nullptr;
    }
    char user[sizeof(h->username) + 1];
    char dom[sizeof(h->dom) + 1];
    field_text(user, h->username);
    field_text(dom, h->dom);
    return who_lines(who, evtp->server, h->client_addr, user, dom, evtp->auth_user);
}

// The X-Authenticated-User value for the request, or null when requests carry none.
const char* request_user(const icap_event_t* evtp, const icap_request_head_t* h)
{
    if (g_main_used_ntlm != 1) {
        return nullptr;
    }
    char user[sizeof(h->username) + 1];
    char dom[sizeof(h->dom) + 1];
    field_text(user, h->username);
    field_text(dom, h->dom);
    return user_line_value(evtp->server, user, dom, evtp->auth_user);
}

// wbuf of evtp when its HTTP head may not fit the record's own buffer: both heads are
// measured first, then written once into a buffer of their exact size. 0 or an error
// code for the reply.
int request_build_measured(icap_event_t* evtp, const icap_request_head_t* h, const char* text, int text_len,
                           const struct in_addr* client)
{
    icap_server_t* s = evtp->server;
    parse_out_t http = parse_out_measure();
    int rc = icap_RewriteHTTPRequestHead(evtp, &http, text, text_len, client, ICAP_PASS_FIRST);
    if (rc != 0) {
        return rc;
    }
    head_who_t who_area;
    const head_who_t* who = request_who(&who_area, evtp, h);
    const char* user_b64 = request_user(evtp, h);
    bool body = evtp->body_len != 0;
    parse_out_t icap = parse_out_measure();
    head_compose(&icap, s, user_b64, who, body, http.len);
    size_t size = (size_t)icap.len + (size_t)http.len + evtp->body_len + 1;
    char* buf = static_cast<char*>(calloc(1, size));
    if (buf == nullptr) {
        trace(ERROR, "calloc writebuf(size: %d)\n", (int)size);
        return ICAP_ERR_MEMORY;
    }
    parse_out_t out = parse_out_area(buf, (int)size - 1);
    head_compose(&out, s, user_b64, who, body, http.len);
    // The same bytes again, now written: only the writer's copy of a long piece can fail.
    if (out.failed || icap_RewriteHTTPRequestHead(evtp, &out, text, text_len, client, ICAP_PASS_REPEAT) != 0) {
        trace(ERROR, "calloc writebuf(size: %d)\n", (int)size);
        free(buf);
        return ICAP_ERR_MEMORY;
    }
    if (body) {
        parse_out_bytes(&out, text + h->body_offset, (int)evtp->body_len);
    }
    evtp->wbuf = buf;
    evtp->wbuf_len = (uint32_t)out.len;
    evtp->wbuf_sent = 0;
    return 0;
}

// Builds wbuf of evtp from the HTTP text [text, text + text_len) and the body. The
// usual request is written once into the record's own buffer: its HTTP head is
// rewritten at the end of that buffer (icap_RequestHeadRoom bounds it), then moved
// behind the ICAP head once that head's length is known. 0 or an error code.
int request_build(icap_event_t* evtp, const icap_request_head_t* h, const char* text, int text_len)
{
    icap_server_t* s = evtp->server;
    struct in_addr client;
    client.s_addr = h->client_addr;
    int rc = icap_ParseHTTPRequestLine(evtp, text, text_len);
    if (rc != 0) {
        return rc;
    }
    size_t spare = 0;
    char* area = icap_event_spare(evtp, &spare);
    // The bound from the length alone spares a count of the lines when it fits.
    size_t bound = (size_t)text_len + (size_t)icap_RequestHeadRoomMax(text_len);
    if (bound > spare) {
        bound = (size_t)text_len + (size_t)icap_RequestHeadRoom(text, text_len);
    }
    if (area == nullptr || bound > spare) {
        return request_build_measured(evtp, h, text, text_len, &client);
    }
    size_t at = spare - bound;
    parse_out_t http = parse_out_area(area + at, (int)bound);
    rc = icap_RewriteHTTPRequestHead(evtp, &http, text, text_len, &client, ICAP_PASS_FIRST);
    if (rc != 0) {
        return rc;
    }
    head_who_t who_area;
    const head_who_t* who = request_who(&who_area, evtp, h);
    const char* user_b64 = request_user(evtp, h);
    bool body = evtp->body_len != 0;
    // The ICAP head is written once, on the stack, unless a long user line makes it
    // too long for that; then it is measured here and written in place below.
    char head[ICAP_HEAD_STACK];
    parse_out_t icap = parse_out_area(head, (int)sizeof(head));
    head_compose(&icap, s, user_b64, who, body, http.len);
    bool in_place = icap.failed;
    if (in_place) {
        icap = parse_out_measure();
        head_compose(&icap, s, user_b64, who, body, http.len);
    }
    size_t size = (size_t)icap.len + (size_t)http.len + evtp->body_len + 1;
    char* buf = area;
    if (size <= spare) {
        memmove(area + icap.len, area + at, (size_t)http.len);
    } else {
        buf = static_cast<char*>(calloc(1, size));
        if (buf == nullptr) {
            trace(ERROR, "calloc writebuf(size: %d)\n", (int)size);
            return ICAP_ERR_MEMORY;
        }
        memcpy(buf + icap.len, area + at, (size_t)http.len);
    }
    if (in_place) {
        parse_out_t out = parse_out_area(buf, icap.len);
        head_compose(&out, s, user_b64, who, body, http.len);
    } else {
        memcpy(buf, head, (size_t)icap.len);
    }
    size_t len = (size_t)icap.len + (size_t)http.len;
    if (body) {
        memcpy(buf + len, text + h->body_offset, evtp->body_len);
        len += evtp->body_len;
    }
    buf[len] = '\0';
    evtp->wbuf = buf;
    evtp->wbuf_len = (uint32_t)len;
    evtp->wbuf_sent = 0;
    return 0;
}

}  // namespace

// Writes the X-Authenticated-User text for server s into out (NUL-terminated, cut to
// out_size - 1 characters). user, dom and auth_user may be null.
void icap_user_text(const icap_server_t* s, const char* user, const char* dom, const char* auth_user, char* out,
                    int out_size)
{
    const char* u = user != nullptr ? user : "";
    const char* d = dom != nullptr ? dom : "";
    bool auth = auth_user != nullptr && g_main_used_auth == 1;
    bool dummy = g_main_icap_used_dummy == 1;
    if (out_size <= 0) {
        return;
    }
    if (sv_auth_form(s) > 1) {
        const char* t = *u != '\0' ? u : auth ? auth_user : dummy ? g_main_icap_dummy_user : "";
        snprintf(out, (size_t)out_size, "%s", t);
        return;
    }
    if (*d != '\0' && *u != '\0') {  // NOLINT(bugprone-branch-clone): each case apart, in the order tried
        snprintf(out, (size_t)out_size, "WINNT://%s/%s", d, u);
    } else if (auth) {
        const char* host = g_auth_method == 1 ? g_ldap_host : g_auth_method == 2 ? g_radius_host : nullptr;
        if (g_auth_method == 1 || g_auth_method == 2) {
            snprintf(out, (size_t)out_size, "WINNT://%s/%s", host != nullptr ? host : "", auth_user);
        } else {
            out[0] = '\0';
        }
    } else if (!dummy) {
        snprintf(out, (size_t)out_size, "WINNT://%s/%s", d, u);
    } else if (*u != '\0') {
        snprintf(out, (size_t)out_size, "WINNT://%s/%s", g_main_icap_dummy_dom, u);
    } else if (*d != '\0') {
        snprintf(out, (size_t)out_size, "WINNT://%s/%s", d, g_main_icap_dummy_user);
    } else {
        snprintf(out, (size_t)out_size, "WINNT://%s/%s", g_main_icap_dummy_dom, g_main_icap_dummy_user);
    }
}

// Makes the event for the message at msg (length bytes, 97..g_ICAP_IO_BUFSIZ) and
// queues its REQMOD request. Returns the event; null when the text was too short
// (nothing made) or the request was answered with an error reply.
icap_event_t* icap_make_event(const char* msg, int length)
{
    icap_request_head_t h;
    memcpy(&h, msg, sizeof(h));
    const char* text = msg + ICAP_REQUEST_HEAD_SIZE;
    int text_part = length - ICAP_REQUEST_HEAD_SIZE;
    const char* nul = static_cast<const char*>(memchr(text, '\0', (size_t)text_part));
    if (nul == nullptr) {
        trace(ERROR, "make_event: http text not terminated(length: %d)\n", length);
        return intake_fail(event_from_head(&h), ICAP_ERR_REQUEST);
    }
    int text_len = (int)(nul - text);
    if (text_len <= 16) {
        trace(ERROR, "short headerlen: %d\n", text_len);
        return nullptr;
    }
    icap_event_t* evtp = event_from_head(&h);
    if (!body_inside(&h, text_part)) {
        trace(ERROR, "make_event: body outside message(offset: %d, length: %d, text: %d)\n", h.body_offset,
              h.body_length, text_part);
        return intake_fail(evtp, ICAP_ERR_REQUEST);
    }
    int found = 0;
    icap_server_t* s = icap_search_server(evtp, &found);
    if (s == nullptr) {
        return intake_fail(evtp, icap_group_connect_error(evtp->select_sv) == 1 ? ICAP_ERR_SKIP : ICAP_ERR_NO_SERVER);
    }
    evtp->server = s;
    // Copies serve a rebuild for another server, after the message is gone.
    if (request_rebuildable(evtp)) {
        if (field_copy(&evtp->username, h.username, sizeof(h.username), "username") != 0 ||
            field_copy(&evtp->dom, h.dom, sizeof(h.dom), "dom") != 0) {
            return intake_fail_chosen(evtp, ICAP_ERR_MEMORY);
        }
    }
    evtp->body_len = (uint32_t)h.body_length;
    int rc = request_build(evtp, &h, text, text_len);
    if (rc != 0) {
        return intake_fail_chosen(evtp, rc);
    }
    evtp->status = EVT_REQMOD;
    icap_event_lqin_all(evtp);
    icap_event_lqin(&g_event_queue_w, evtp);
    return evtp;
}

// Rebuilds the ICAP head lines of evtp->wbuf for evtp->server, keeping everything from
// the Encapsulated line on. 0; 11 without an Encapsulated line, 9 out of memory (the
// event unchanged in both cases).
int icap_remake_request(icap_event_t* evtp)
{
    // The line, not the word: a user name's Base64 or a service name may hold the word too.
    int pos = evtp->wbuf != nullptr ? icap_FindString(evtp->wbuf, (int)evtp->wbuf_len, "\r\nEncapsulated:") : -1;
    if (pos >= 0) {
        pos += 2;
    }
    if (pos < 0) {
        trace(ERROR, "icap_remake_request: strstr err(Encapsulated)\n");
        return ICAP_ERR_STATE;
    }
    icap_server_t* s = evtp->server;
    // The new server's choice, whatever the old one sent; before the user line (one codec area).
    head_who_t who_area;
    const head_who_t* who = who_lines(&who_area, s, evtp->client_addr, evtp->username, evtp->dom, evtp->auth_user);
    const char* user_b64 = nullptr;
    // The line, not the text: a who-asks value may hold the name too.
    if (icap_FindString(evtp->wbuf, pos, "\r\nX-Authenticated-User: ") >= 0) {
        user_b64 = user_line_value(s, evtp->username, evtp->dom, evtp->auth_user);
    }
    size_t tail = evtp->wbuf_len - (uint32_t)pos;
    parse_out_t lines = parse_out_measure();
    head_lines(&lines, s, user_b64, who);
    size_t size = (size_t)lines.len + tail + 1;
    // Behind the old request in the record's own buffer when it fits there.
    size_t spare = 0;
    char* buf = icap_event_spare(evtp, &spare);
    bool own = buf != nullptr && size <= spare;
    if (!own) {
        buf = static_cast<char*>(calloc(1, size));
    }
    parse_out_t out = parse_out_area(buf, (int)size - 1);
    head_lines(&out, s, user_b64, who);
    parse_out_bytes(&out, evtp->wbuf + pos, (int)tail);
    if (buf == nullptr || out.failed) {
        trace(ERROR, "icap_remake_request: calloc err(size: %d)\n", (int)size);
        if (!own) {
            free(buf);
        }
        return ICAP_ERR_MEMORY;
    }
    buf[out.len] = '\0';
    icap_event_buf_free(evtp, evtp->wbuf);
    evtp->wbuf = buf;
    evtp->wbuf_len = (uint32_t)out.len;
    evtp->wbuf_sent = 0;
    return 0;
}

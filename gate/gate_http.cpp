// zeb-zudid-gate: HTTP/1.x request heads in, responses out.
#include "gate/gate_http.h"

#include <charconv>
#include <cstring>

namespace {

// Parses request heads from a byte buffer and appends finished responses to a string.
// gate_http_parse first searches for the empty line that ends the head; only when it is there are
// the request line and then the header lines cut off the front, as views into the buffer, and
// checked. The first bad line ends the parse, so the request's fields are complete only after a
// positive result. That result is the head's length, counted from the start of the buffer.
// Responses take the opposite path and share only the name compare's header and the protocol minor
// with it.
constexpr size_t METHOD_MAX = 32;

bool is_tchar(unsigned char c)
{
    // strchr also matches the terminating NUL of its string, so without the test for 0 a NUL byte
    // would pass as a token character.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Whether the comma-separated list holds token (case ignored).
bool list_has(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) {
            item.remove_prefix(1);
        }
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) {
            item.remove_suffix(1);
        }
        if (gate_same_name(item, token)) {
            return true;
        }
        // npos + 1 wraps to 0, so without this case the last item would be cut from the list again
        // and again and the loop would not end.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// End of the head (just after its empty line) within [from, limit), or 0.
size_t head_end(const char* data, size_t from, size_t limit)
{
    // Each round jumps to the next LF and looks at what follows it. For "GET / HTTP/1.1", CR LF,
    // CR LF the first LF is at 15, the second at 17, and the result is 18. A real end is at least
    // 2, which leaves 0 free to mean none.
    for (size_t i = from; i < limit; i++) {
        const char* lf = static_cast<const char*>(memchr(data + i, '\n', limit - i));
        if (lf == nullptr) {
            return 0;
        }
        i = (size_t)(lf - data);
        if (i + 1 < limit && data[i + 1] == '\n') {
            return i + 2;
        }
        if (i + 2 < limit && data[i + 1] == '\r' && data[i + 2] == '\n') {
            return i + 3;
        }
    }
    return 0;
}

// Takes one line (without its LF and a CR before it) off the front of *rest.
std::string_view take_line(std::string_view* rest)
{
    size_t lf = rest->find('\n');
    std::string_view line = rest->substr(0, lf);
    rest->remove_prefix(lf == std::string_view::npos ? rest->size() : lf + 1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

bool parse_request_line(std::string_view line, gate_http_request_t* r)
{
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > METHOD_MAX) {
        return false;
    }
    r->method = line.substr(0, sp1);
    for (unsigned char c : r->method) {
        if (!is_tchar(c)) {
            return false;
        }
    }
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) {
        return false;
    }
    r->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (unsigned char c : r->target) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    std::string_view version = line.substr(sp2 + 1);
    // The size test also catches a space inside the target: "GET /a b HTTP/1.1" leaves "b
    // HTTP/1.1" here, ten characters instead of eight.
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
        return false;
    }
    r->minor = version[7] - '0';
    return true;
}

// Whether v is a plain decimal (digits only) that fits a long; its value in *n.
bool plain_decimal(std::string_view v, long* n)
{
    // from_chars accepts a leading minus, so the digits are checked first. A number too big for a
    // long comes back as an error from from_chars.
    for (char c : v) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *n);
    return !v.empty() && ec == std::errc() && end == v.data() + v.size();
}

// One header line; GATE_HTTP_BAD, GATE_HTTP_TOO_LARGE or 0.
long parse_header(std::string_view line, gate_http_request_t* r, bool* conn_close, bool* conn_keep)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return GATE_HTTP_BAD;
    }
    std::string_view name = line.substr(0, colon);
    for (unsigned char c : name) {
        if (!is_tchar(c)) {
            return GATE_HTTP_BAD;  // also a space before the colon, and folding
        }
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return GATE_HTTP_BAD;
        }
    }
    if (gate_same_name(name, "Content-Length")) {
        long n = 0;
        // The same length given twice is accepted. With 5 and then 6, or a value that is no
        // decimal, the head is not refused: body becomes true and content_length stays as it was.
        // A lone 0 leaves body false.
        bool ok = plain_decimal(value, &n) && (r->content_length < 0 || r->content_length == n);
        r->body = r->body || !ok || n > 0;
        r->content_length = ok ? n : r->content_length;
    } else if (gate_same_name(name, "Transfer-Encoding")) {
        r->body = true;  // even "identity": one framing rule, no reading of codings
    } else if (gate_same_name(name, "Connection")) {
        *conn_close = *conn_close || list_has(value, "close");
        *conn_keep = *conn_keep || list_has(value, "keep-alive");
    }
    // Asked only after the framing and Connection headers were noted, so a filter that turns them
    // away does not change body or keep_alive. Headers it refuses do not count towards the limit
    // below.
    if (r->keep != nullptr && !r->keep(r->keep_arg, name)) {
        return 0;
    }
    if (r->header_count == GATE_HTTP_MAX_HEADERS) {
        return GATE_HTTP_TOO_LARGE;
    }
    r->headers[r->header_count++] = gate_header_t{name, value};
    return 0;
}

void append_int(std::string* out, long v)
{
    // A 64-bit long takes at most 20 characters with its sign, so to_chars has room and its error
    // code needs no test.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
    out->append(buf, (size_t)(end - buf));
}

}  // namespace

long gate_http_parse(const char* data, size_t len, size_t max_head, gate_http_request_t* out, size_t* scanned)
{
    size_t limit = len < max_head ? len : max_head;
    // The empty line may begin up to two bytes before where the last search ended.
    size_t from = scanned != nullptr && *scanned > 2 ? *scanned - 2 : 0;
    // A stored position at or beyond the limit, as after the buffer got shorter, restarts the
    // search at 0.
    size_t end = head_end(data, from < limit ? from : 0, limit);
    if (end == 0) {
        // Written only while the head is incomplete. A caller that goes on to another request must
        // set it back to 0 itself, or the search could start beyond that request's empty line.
        if (scanned != nullptr) {
            *scanned = limit;
        }
        // Bytes from max_head on are not searched, so once that many are there, reading more
        // cannot help. A head of exactly max_head bytes still passes.
        return len >= max_head ? GATE_HTTP_TOO_LARGE : GATE_HTTP_AGAIN;
    }
    std::string_view rest(data, end);
    // A few empty lines before a request are tolerated (RFC 9112, 2.2).
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) {
        rest.remove_prefix(1);
    }
    // These are reset because parse_header adds to them and compares with them; keep and keep_arg
    // are the caller's and stay as set.
    out->header_count = 0;
    out->content_length = -1;
    out->body = false;
    if (!parse_request_line(take_line(&rest), out)) {
        return GATE_HTTP_BAD;
    }
    bool conn_close = false, conn_keep = false;
    for (;;) {
        std::string_view line = take_line(&rest);
        // take_line also returns an empty line once rest is used up, so the loop ends in any case.
        if (line.empty()) {
            break;
        }
        long rc = parse_header(line, out, &conn_close, &conn_keep);
        if (rc != 0) {
            return rc;
        }
    }
    // From minor 1 on the connection stays open unless "close" was named; for minor 0 it needs
    // "keep-alive". When both are named, "close" wins.
    out->keep_alive = out->minor >= 1 ? !conn_close : conn_keep && !conn_close;
    return (long)end;
}

const char* gate_http_reason(int status)
{
    struct row_t {
        int status;
        const char* reason;
    };
    static const row_t ROWS[] = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    for (const row_t& r : ROWS) {
        if (r.status == status) {
            return r.reason;
        }
    }
    return "Unknown";
}

void gate_http_response(std::string* out, int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                        bool keep_alive, int minor, bool head_only)
{
    out->append(minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
    append_int(out, status);
    out->push_back(' ');
    out->append(reason).append("\r\n");
    // Headers go out as given, and the framing lines are added after them. The caller must leave
    // out Content-Length and Connection, as gate_parse_page does for a page, or they could appear
    // twice.
    for (const auto& h : headers) {
        out->append(h.first).append(": ").append(h.second).append("\r\n");
    }
    out->append("Content-Length: ");
    // The length is that of the whole body even when head_only leaves the body out, as an answer
    // to HEAD should state it.
    append_int(out, (long)body.size());
    out->append("\r\n");
    if (!keep_alive) {
        out->append("Connection: close\r\n");
    } else if (minor == 0) {
        out->append("Connection: keep-alive\r\n");
    }
    out->append("\r\n");
    if (!head_only) {
        out->append(body);
    }
}

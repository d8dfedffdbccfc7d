// Framing of ICAP requests and the canned replies of the test ICAP server.
#include "tests/kit/icap_frame.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A head that never ends is given up at this size.
constexpr size_t MAX_HEAD = 1 << 20;
// Chunk sizes above this are taken as garbage.
constexpr uint64_t MAX_CHUNK = (uint64_t)1 << 32;

// Where the encapsulated sections start: the body entry is the last one.
struct encap_t {
    // Tells a head without the header, which is valid, from one whose header cannot be read.
    bool present = false;
    bool bad = false;
    std::string body_name;  // req-body, res-body, null-body, opt-body
    // Counted from the end of the ICAP head, not from the start of the message.
    long body_offset = 0;
};

// Each entry overwrites the one before, so the last one remains: "req-hdr=0, req-body=147" gives
// req-body and 147. Reading stops at the first bad entry with present and bad both set, so callers
// have to look at bad before using the offset.
encap_t parse_encapsulated(std::string_view head)
{
    encap_t e;
    std::optional<std::string> value = icap_header(head, "Encapsulated");
    if (!value) {
        return e;
    }
    e.present = true;
    std::string_view rest(*value);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma), TRIM_CR);
        // A comma at the very end leaves nothing to read and is accepted, while an empty entry
        // between two commas has no equals sign and is bad.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            e.bad = true;
            return e;
        }
        std::string_view num = trim(item.substr(eq + 1), TRIM_CR);
        long offset = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), offset);
        // The whole text must be a number: "12x" stops early, "-5" is negative and a value too
        // large for long gives an error code.
        if (r.ec != std::errc() || r.ptr != num.data() + num.size() || offset < 0) {
            e.bad = true;
            return e;
        }
        e.body_name = std::string(trim(item.substr(0, eq), TRIM_CR));
        e.body_offset = offset;
    }
    return e;
}

// Length of the chunked body at the start of data, 0 when incomplete, -1 when malformed.
long frame_chunked(std::string_view data, std::string* joined)
{
    size_t at = 0;
    for (;;) {
        size_t eol = data.find("\r\n", at);
        if (eol == std::string_view::npos) {
            return 0;
        }
        std::string_view line = data.substr(at, eol - at);
        uint64_t size = 0;
        size_t digits = 0;
        // Stops at the first character that is not a hex digit, so a chunk extension is ignored:
        // "1a;x" gives 26.
        for (char c : line) {
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                break;
            // Checked before the multiplication. Size is then at most 2^32, and sixteen times that
            // plus 15 fits easily in 64 bits.
            if (size > MAX_CHUNK) {
                return -1;
            }
            size = size * 16 + (uint64_t)v;
            digits++;
        }
        if (digits == 0) {
            return -1;
        }
        at = eol + 2;
        if (size == 0) {
            // Trailer lines up to the empty one.
            for (;;) {
                size_t end = data.find("\r\n", at);
                if (end == std::string_view::npos) {
                    return 0;
                }
                bool empty = end == at;
                at = end + 2;
                if (empty) {
                    // For "0\r\n\r\n" the search starts at 3 and finds the line end right there,
                    // which gives 5. A complete body thus has a length above 0 and cannot be
                    // mistaken for an incomplete one.
                    return (long)at;
                }
            }
        }
        // The subtraction cannot wrap, as at lies just behind a line end that was found in data.
        // The 2 is for the line end after the chunk.
        if (data.size() - at < size + 2) {
            return 0;
        }
        if (data.substr(at + size, 2) != "\r\n") {
            return -1;
        }
        if (joined != nullptr) {
            // Appended chunk by chunk, so a body that turns out incomplete or malformed later
            // leaves its earlier chunks here.
            joined->append(data.substr(at, size));
        }
        at += size + 2;
    }
}

}  // namespace

// ---- Framing and canned replies ----

long icap_frame_request(std::string_view data)
{
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // 0 asks for more data and -1 gives up. Without this limit a peer that sends no empty line
        // would be read from for ever.
        return data.size() > MAX_HEAD ? -1 : 0;
    }
    size_t head_len = end + 4;
    encap_t e = parse_encapsulated(data.substr(0, head_len));
    if (e.bad) {
        return -1;
    }
    if (!e.present) {
        // Without Encapsulated nothing follows the head, as with a plain OPTIONS request.
        return (long)head_len;
    }
    // With a head of 100 bytes and null-body=40 the message ends at 140.
    size_t body_at = head_len + (size_t)e.body_offset;
    if (data.size() < body_at) {
        return 0;
    }
    // The other body names have no chunked data behind them, so the message ends where the HTTP
    // headers do.
    if (e.body_name != "req-body" && e.body_name != "res-body") {
        return (long)body_at;
    }
    long chunked = frame_chunked(data.substr(body_at), nullptr);
    // 0 and -1 are passed on as they are; adding body_at would turn them into a false length.
    return chunked <= 0 ? chunked : (long)body_at + chunked;
}

// Gives false just when the head is incomplete. With Encapsulated absent or unreadable it still
// gives true, and then icap_head alone is filled.
bool icap_split(std::string_view data, icap_parts_t* parts)
{
    *parts = icap_parts_t();
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return false;
    }
    size_t head_len = end + 4;
    parts->icap_head = std::string(data.substr(0, head_len));
    encap_t e = parse_encapsulated(parts->icap_head);
    if (!e.present || e.bad) {
        return true;
    }
    std::string_view rest = data.substr(head_len);
    // Held to the data at hand, because substr throws when the start lies past the end.
    size_t off = (size_t)e.body_offset < rest.size() ? (size_t)e.body_offset : rest.size();
    parts->http_head = std::string(rest.substr(0, off));
    if (e.body_name == "req-body" || e.body_name == "res-body") {
        parts->has_body = true;
        // Kept in its chunked form; icap_dechunk turns it into plain data.
        parts->body = std::string(rest.substr(off));
    }
    return true;
}

// False covers incomplete and malformed input alike, and data may then hold the chunks read so
// far. Bytes after the final chunk are not looked at.
bool icap_dechunk(std::string_view chunked, std::string* data)
{
    data->clear();
    return frame_chunked(chunked, data) > 0;
}

// Puts the whole body in one chunk: "hello" becomes "5\r\nhello\r\n0\r\n\r\n". The body must not
// be empty, since a size of 0 already ends it and the closing chunk would be left over.
std::string icap_chunk(std::string_view body)
{
    char line[32];
    snprintf(line, sizeof(line), "%zx\r\n", body.size());
    std::string out(line);
    out.append(body).append("\r\n0\r\n\r\n");
    return out;
}

std::string icap_reply_204() { return "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n"; }

// The HTTP head starts at 0, so its size is also the offset of the body. It has to bring its own
// empty line. An empty body is announced as null-body and no chunk is written.
std::string icap_reply_200_response(std::string_view http_head, std::string_view body)
{
    char line[96];
    snprintf(line, sizeof(line), "Encapsulated: res-hdr=0, %s=%zu\r\n\r\n", body.empty() ? "null-body" : "res-body",
             http_head.size());
    std::string out = "ICAP/1.0 200 OK\r\n";
    out.append(line).append(http_head);
    if (!body.empty()) {
        out.append(icap_chunk(body));
    }
    return out;
}

// Sends the request's own HTTP part back as the changed request. The body is still chunked from
// icap_split, so it is copied as it is and must not go through icap_chunk again.
std::string icap_reply_200_request(std::string_view request)
{
    icap_parts_t parts;
    icap_split(request, &parts);
    char line[96];
    snprintf(line, sizeof(line), "Encapsulated: req-hdr=0, %s=%zu\r\n\r\n", parts.has_body ? "req-body" : "null-body",
             parts.http_head.size());
    std::string out = "ICAP/1.0 200 OK\r\n";
    out.append(line).append(parts.http_head).append(parts.body);
    return out;
}

std::string icap_reply_status(int status, std::string_view text)
{
    char line[64];
    snprintf(line, sizeof(line), "ICAP/1.0 %d ", status);
    // The buffer holds just the number part; the text is appended to the string, so its length
    // does not matter.
    std::string out(line);
    out.append(text).append("\r\nEncapsulated: null-body=0\r\n\r\n");
    return out;
}

std::string icap_reply_block()
{
    std::string body = "<html><body><h1>Access denied</h1></body></html>\n";
    char head[160];
    // Content-Length is the size before chunking, 49 here, while the chunk line of the same body
    // reads 31 in hex.
    snprintf(head, sizeof(head), "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n",
             body.size());
    return icap_reply_200_response(head, body);
}

std::string icap_reply_options()
{
    return "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nOptions-TTL: 60\r\nEncapsulated: null-body=0\r\n\r\n";
}

// Binds to a loopback port picked by the system, reads its number and closes it without listening.
// A connection to it is then refused as long as nobody else takes the port. Gives -1 if any step
// fails.
int icap_refused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in a;
    // Leaves the port at 0, which asks the system to pick a free one.
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

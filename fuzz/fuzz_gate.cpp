// zeb-zudid-gate's input surfaces: a client's request head (parsed, then mapped
// to a request message head as a proxy's check would be), and a returned HTTP
// response taken apart for sending on.
//
// Input: one knob byte, then the bytes.
//   byte 0: bit 0 the bytes are a returned response (else a request head),
//           bit 1 trust the peer, bit 2 take the user from Remote-User,
//           bits 3-7 the head size limit in units of 64 bytes (at least 64)
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "gate/gate_answer.h"
#include "gate/gate_http.h"
#include "gate/gate_map.h"

static void gate_request(const char* data, size_t size, uint8_t knob)
{
    static auto req = std::make_unique<gate_http_request_t>();
    size_t max_head = 64 + (size_t)(knob >> 3) * 64;
    long n = gate_http_parse(data, size, max_head, req.get());
    FUZZ_CHECK(n == GATE_HTTP_AGAIN || n == GATE_HTTP_BAD || n == GATE_HTTP_TOO_LARGE || (n > 0 && (size_t)n <= size));
    FUZZ_CHECK(n != GATE_HTTP_AGAIN || size < max_head);
    if (n <= 0) {
        return;
    }
    FUZZ_CHECK(req->header_count <= GATE_HTTP_MAX_HEADERS);
    gate_options_t o = gate_options_default();
    o.path_prefix = "/ext";
    if (knob & 4) {
        o.user_header = "Remote-User";
    }
    gate_check_t c;
    static const gate_proxy_row_t* const PROXIES[] = {gate_proxy_for_path("/auth/nginx"),
                                                      gate_proxy_for_path("/auth/caddy"),
                                                      gate_proxy_for_path("/auth/traefik"), gate_proxy_prefixed()};
    c.proxy = PROXIES[(knob >> 4) & 3];
    c.line_max = (knob & 1) ? 8191 : 4095;
    c.method = req->method;
    c.target = req->target;
    c.headers = req->headers;
    c.header_count = req->header_count;
    c.peer = (knob & 2) ? o.trusted_proxies[0] : 0x01020304;
    gate_mapped_t m;
    const char* why = nullptr;
    if (gate_map_request(o, c, &m, &why) == GATE_MAP_OK) {
        // What reaches the daemon is one head: one request line, no stray line ends.
        const std::string& t = m.http_text;
        FUZZ_CHECK(t.size() >= 4 && t.compare(t.size() - 4, 4, "\r\n\r\n") == 0);
        FUZZ_CHECK(t.find("\r\n\r\n") == t.size() - 4);
        FUZZ_CHECK(t.find('\0') == std::string::npos);
        for (size_t i = 0; i < t.size(); i++) {
            FUZZ_CHECK(t[i] != '\n' || (i > 0 && t[i - 1] == '\r'));
            FUZZ_CHECK(t[i] != '\r' || (i + 1 < t.size() && t[i + 1] == '\n'));
        }
        FUZZ_CHECK(m.username.size() <= 40);
        FUZZ_CHECK(t.find("\r\n") <= c.line_max);
    } else {
        FUZZ_CHECK(why != nullptr);
    }
}

static void gate_response(const char* data, size_t size)
{
    gate_page_t page;
    if (gate_parse_page(std::string_view(data, size), &page)) {
        FUZZ_CHECK(page.status >= 100 && page.status <= 999);
        FUZZ_CHECK(page.body.size() <= size);
        for (const auto& h : page.headers) {
            FUZZ_CHECK(h.first.find_first_of("\r\n") == std::string::npos);
            FUZZ_CHECK(h.second.find_first_of("\r\n") == std::string::npos);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t knob = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    if (knob & 1) {
        gate_response(text, size - 1);
    } else {
        gate_request(text, size - 1, knob);
    }
    return 0;
}

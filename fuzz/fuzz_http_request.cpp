// HTTP request heads from the parent: the request line and the rewriting of the head
// for the chosen server (Content-Length, X-Forwarded-For, Proxy-Authorization), into
// an output area sized as request intake sizes it.
//
// Input: two knob bytes, then the head text (up to its first NUL, as intake measures it).
//   byte 0: bit 0 Content-Length switch, bit 1 X-Forwarded-For switch, bit 2 keep the
//           CONNECT host, bit 3 the request has a body
//   byte 1: the body length in units of 7 bytes (with bit 3)
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

static void request_run(const char* text, int text_len, uint8_t k0, uint8_t k1)
{
    fuzz_server(0, "10.0.0.1", true, (k0 & 1) != 0, 0, (k0 & 2) != 0, (k0 & 4) != 0, false);
    icap_event_t* e = icap_newevent();
    icap_event_lqin_all(e);
    e->server = g_servers[0];
    e->body_len = (k0 & 8) ? static_cast<uint32_t>(k1) * 7 : 0;
    struct in_addr client;
    inet_pton(AF_INET, "192.0.2.7", &client);
    int area = text_len + icap_RequestHeadRoom(text, text_len);
    FUZZ_CHECK(area >= text_len);
    char* out = static_cast<char*>(malloc(static_cast<size_t>(area)));
    int n = 0;
    if (icap_DoReplaceHTTPRequestHeader(e, out, area, &n, text, text_len, &client) == 0) {
        FUZZ_CHECK(n > 0 && n <= area);
        FUZZ_CHECK(out[n - 1] == '\n');
        FUZZ_CHECK(e->http_version >= 1 && e->http_version <= 3);
        FUZZ_CHECK(e->http_method >= 1 && e->http_method <= 22);
    }
    free(out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes_t in = {data, size};
    fuzz_begin();
    uint8_t k0 = fuzz_byte(&in);
    uint8_t k1 = fuzz_byte(&in);
    // The parent's text is NUL-terminated inside its message; intake rejects 16
    // characters or fewer before the rewriter sees them.
    char* text = static_cast<char*>(malloc(in.size + 1));
    memcpy(text, in.data, in.size);
    text[in.size] = '\0';
    int text_len = static_cast<int>(strlen(text));
    if (text_len > 16) {
        request_run(text, text_len, k0, k1);
    }
    free(text);
    fuzz_end();
    return 0;
}

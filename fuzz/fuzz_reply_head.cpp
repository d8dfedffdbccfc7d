// ICAP reply heads: the status line and every header line of a reply, parsed from a
// receive buffer that ends exactly where the received bytes end.
//
// Input: one knob byte (bits 0-1 the Options-TTL cap, bit 2 a 512-byte line limit),
// then the reply bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

static void reply_head_knobs(uint8_t k)
{
    static const int ttl_caps[4] = {60, 0, 11, 3600};
    g_options_ttl = ttl_caps[k & 3];
    if (k & 4) {
        fuzz_line_limit(512);
    }
}

static void reply_head_run(const uint8_t* data, size_t size)
{
    icap_socket_t s{};
    s.https_c_sv = -1;
    s.rbuf = static_cast<char*>(malloc(size > 0 ? size : 1));
    memcpy(s.rbuf, data, size);
    s.rbuflen = static_cast<uint32_t>(size);
    s.readnext = static_cast<uint32_t>(size);
    char term[8];
    int end = icap_FindEndString(s.rbuf, static_cast<int>(s.readnext), term);
    if (end >= 0) {
        FUZZ_CHECK(end + static_cast<int>(strlen(term)) <= static_cast<int>(size));
        if (icap_DoParseReplyHeader(&s, end) == 0) {
            FUZZ_CHECK(s.icap_hdr_len <= s.readnext);
            FUZZ_CHECK(s.icap_status > 0 && s.icap_status <= 999);
            FUZZ_CHECK(s.category == nullptr || strlen(s.category) <= 400);
            // The completion measures the status text, then writes it into a buffer of that size.
            parse_out_t measured = parse_out_measure();
            if (icap_ParseStatusInfo(&s, &measured) == 0) {
                FUZZ_CHECK(measured.len >= 0 && measured.len < g_request_max_header);
                FUZZ_CHECK(static_cast<uint32_t>(measured.len) <= s.icap_hdr_len);
                char* text = static_cast<char*>(malloc(static_cast<size_t>(measured.len) + 1));
                parse_out_t out = parse_out_area(text, measured.len);
                FUZZ_CHECK(icap_ParseStatusInfo(&s, &out) == 0 && !out.failed && out.len == measured.len);
                free(text);
            }
        }
    }
    free(s.category);
    free(s.https_c_host);
    free(s.rbuf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes_t in = {data, size};
    fuzz_begin();
    reply_head_knobs(fuzz_byte(&in));
    reply_head_run(in.data, in.size);
    fuzz_end();
    return 0;
}

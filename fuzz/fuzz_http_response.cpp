// Encapsulated HTTP heads returned by an ICAP server: the start line (status line,
// returned request, CONNECT target) and the rewriting of a response with its body
// for the client's HTTP version, into an output area sized as the completion sizes it.
//
// Input: two knob bytes, then the HTTP head and whatever follows it as the body.
//   byte 0: bits 0-1 client version, bit 2 two filter servers, bit 3 database-update
//           counting, bit 4 an update expression, bit 5 keep the CONNECT host,
//           bit 6 CONNECT index, bit 7 the request is for the virus servers
//   byte 1: bit 0 ICAP status 204 instead of 200, bit 1 the client's CONNECT host
//           is kept in the request
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

static const char ICAP_HEAD[] = "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=0\r\n\r\n";

static void response_servers(uint8_t k0)
{
    bool keep = (k0 & 0x20) != 0;
    bool index = (k0 & 0x40) != 0;
    g_used_icap_filter = 1;
    g_used_icap_virus = 1;
    fuzz_server(0, "10.0.0.1", true, true, 0, false, keep, index);
    if (k0 & 0x04) {
        fuzz_server(0, "192.0.2.10", true, true, 0, false, keep, index);
    }
    fuzz_server(1, "10.0.0.3", true, true, 0, false, false, false);
    g_dbupdate_cnt = g_dbupdate_cnt2 = (k0 & 0x08) ? 1 : 0;
    if (k0 & 0x10) {
        g_icap_dbupdate_regex = strdup("[?&]db(update|upd)=\\\\d*1");
    }
}

static icap_event_t* response_request(icap_socket_t* s, uint8_t k0, uint8_t k1)
{
    static const int versions[4] = {1, 2, 3, 3};
    icap_event_t* w = icap_newevent();
    w->status = EVT_REQMOD;
    w->http_version = versions[k0 & 3];
    w->select_sv = (k0 & 0x80) ? 1 : 0;
    w->server = s->server;
    w->socket = s;
    if (k1 & 0x02) {
        w->https_host = strdup("www-host");
    }
    icap_event_lqin_all(w);
    icap_event_lqin(&s->events, w);
    return w;
}

// A rewritten response as the client gets it: an HTTP/1.1 client the body as it
// came, with chunked announced by the head's last line; an older one, or any client
// of a message without a body, the de-chunked body, and every Content-Length line
// of the head giving exactly its length.
static void response_check(const icap_event_t* w, const char* out, int len, int body_in)
{
    char term[8];
    int end = icap_FindEndString(out, len, term);
    FUZZ_CHECK(end >= 0);
    int head = end + static_cast<int>(strlen(term));
    int body = len - head;
    if (w->http_version == 3 && body_in > 0) {
        static const char te[] = "Transfer-Encoding: chunked";
        int n = static_cast<int>(sizeof te) - 1;
        FUZZ_CHECK(body == body_in);
        FUZZ_CHECK(end >= n && memcmp(out + end - n, te, static_cast<size_t>(n)) == 0);
        return;
    }
    FUZZ_CHECK(body <= body_in);
    std::string want = "Content-Length: " + std::to_string(body);
    int seen = 0;
    for (int at = 0; at < head;) {
        if (head - at >= 15 && memcmp(out + at, "Content-Length:", 15) == 0) {
            FUZZ_CHECK(head - at > static_cast<int>(want.size()) && memcmp(out + at, want.data(), want.size()) == 0 &&
                       (out[at + want.size()] == '\r' || out[at + want.size()] == '\n'));
            seen++;
        }
        const char* lf = static_cast<const char*>(memchr(out + at, '\n', static_cast<size_t>(head - at)));
        at = lf == nullptr ? head : static_cast<int>(lf - out) + 1;
    }
    FUZZ_CHECK(seen > 0);
}

// The completion's output area: record, encapsulated part and the head's room.
static void response_rewrite(icap_socket_t* s, icap_event_t* w)
{
    int d = static_cast<int>(s->parsepos - s->icap_hdr_len);
    int room = 30;
    if (s->result_kind == ICAP_RESULT_RESPONSE) {
        room = icap_ResponseHeadRoom(s->rbuf + s->icap_hdr_len, static_cast<int>(s->http_hdr_len));
        FUZZ_CHECK(room >= 30);
    }
    int cap = d + room;
    char* out = static_cast<char*>(malloc(static_cast<size_t>(cap)));
    int len = -1;
    if (icap_DoReplaceHTTPResponse(s, w, out, cap, &len) == 0) {
        FUZZ_CHECK(len >= 0 && len <= cap);
        if (s->result_kind == ICAP_RESULT_RESPONSE) {
            response_check(w, out, len, d - static_cast<int>(s->http_hdr_len));
        }
    }
    free(out);
}

static void response_run(const uint8_t* data, size_t size, uint8_t k0, uint8_t k1)
{
    icap_socket_t s{};
    s.https_c_sv = -1;
    s.server = g_servers[0];
    s.icap_status = (k1 & 1) ? 204 : 200;
    size_t head = sizeof(ICAP_HEAD) - 1;
    s.rbuf = static_cast<char*>(malloc(head + size));
    memcpy(s.rbuf, ICAP_HEAD, head);
    memcpy(s.rbuf + head, data, size);
    s.rbuflen = static_cast<uint32_t>(head + size);
    s.readnext = s.rbuflen;
    s.icap_hdr_len = static_cast<uint32_t>(head);
    s.parsepos = s.icap_hdr_len;
    icap_event_t* w = response_request(&s, k0, k1);
    char term[8];
    int end = icap_FindEndString(s.rbuf + s.parsepos, static_cast<int>(size), term);
    if (end >= 0 && icap_DoParseHTTPReplyHeader(&s, end) == 0) {
        FUZZ_CHECK(s.icap_hdr_len + s.http_hdr_len <= s.readnext);
        FUZZ_CHECK(s.https_c_sv >= -2 && s.https_c_sv <= MAX_SERVER * 2 + 1);
        FUZZ_CHECK(s.https_c_sv != -2 || s.https_c_host != nullptr);
        // Everything after the head is taken as the body the receiver framed.
        s.parsepos = s.readnext;
        response_rewrite(&s, w);
    }
    icap_event_tqout(&s.events);
    free(s.category);
    free(s.https_c_host);
    free(s.rbuf);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes_t in = {data, size};
    fuzz_begin();
    uint8_t k0 = fuzz_byte(&in);
    uint8_t k1 = fuzz_byte(&in);
    response_servers(k0);
    response_run(in.data, in.size, k0, k1);
    fuzz_end();
    return 0;
}

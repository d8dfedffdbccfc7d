// Parent messages: framed in the input buffer, turned into REQMOD requests by
// request intake (HTTP head rewriting, X-Authenticated-User, body), and rebuilt for
// another server of their group as the dispatcher does after a failure.
//
// Input: two knob bytes, then messages, each a 2-byte little-endian size and that
// many bytes; the size is written into the message's length field, and messages
// shorter than the 96-byte head plus one byte (which the reader refuses) are left out.
//   byte 0: bit 0 two filter servers, bit 1 two virus servers, bit 2 X-Authenticated-
//           User, bit 3 Basic proxy users count, bit 4 dummy user, bits 5-6 the
//           authentication method, bit 7 the connect-error switches
//   byte 1: server flags: bit 0 Allow 204, bit 1 Content-Length, bits 2-4 user text
//           form, bit 5 X-Forwarded-For, bit 6 keep the CONNECT host, bit 7 the virus
//           servers are not in use
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "fuzz_support.h"

static void intake_setup(uint8_t k0, uint8_t k1)
{
    bool allow = k1 & 1;
    bool cl = (k1 & 2) != 0;
    int form = (k1 >> 2) & 7;
    bool xff = (k1 & 0x20) != 0;
    bool keep = (k1 & 0x40) != 0;
    g_used_icap_filter = 1;
    g_used_icap_virus = (k1 & 0x80) ? 0 : 1;
    fuzz_server(0, "10.0.0.1", allow, cl, form, xff, keep, false);
    if (k0 & 1) {
        fuzz_server(0, "10.0.0.2", !allow, !cl, form ^ 3, !xff, keep, false);
    }
    fuzz_server(1, "10.0.0.3", allow, cl, 0, false, false, false);
    if (k0 & 2) {
        fuzz_server(1, "10.0.0.4", !allow, !cl, 0, false, false, false);
    }
    g_main_used_ntlm = (k0 & 4) ? 1 : 0;
    g_main_used_auth = (k0 & 8) ? 1 : 0;
    g_main_icap_used_dummy = (k0 & 0x10) ? 1 : 0;
    g_auth_method = (k0 >> 5) & 3;
    g_ldap_host = strdup("ldap.example");
    g_radius_host = strdup("10.0.0.9");
    g_icap_connect_error = g_icap_connect_error2 = (k0 & 0x80) ? 1 : 0;
}

// Hands each message to intake as the parent reader does, each in a buffer of its
// exact size, while events are left.
static void intake_feed(fuzz_bytes_t* in)
{
    while (in->size >= 2 && g_event_num < g_max_event_num) {
        size_t n = fuzz_byte(in);
        n |= static_cast<size_t>(fuzz_byte(in)) << 8;
        if (n > in->size) {
            n = in->size;
        }
        if (n > ICAP_REQUEST_HEAD_SIZE && n <= static_cast<size_t>(g_ICAP_IO_BUFSIZ)) {
            std::vector<char> msg(in->data, in->data + n);
            int32_t length = static_cast<int32_t>(n);
            memcpy(msg.data(), &length, sizeof(length));
            (void)icap_make_event(msg.data(), length);
        }
        in->data += n;
        in->size -= n;
    }
}

// Offset just past "text" followed by a decimal number in buf, and the number.
static int intake_number_after(const char* buf, int len, const char* text, int* value)
{
    int at = icap_FindString(buf, len, text);
    if (at < 0) {
        return -1;
    }
    int p = at + static_cast<int>(strlen(text));
    *value = 0;
    while (p < len && buf[p] >= '0' && buf[p] <= '9') {
        *value = *value * 10 + (buf[p++] - '0');
    }
    return p;
}

// The Encapsulated number must measure the HTTP head exactly: what follows the ICAP
// head is that head and then the body.
static void intake_check_request(const icap_event_t* e)
{
    FUZZ_CHECK(e->status == EVT_REQMOD && e->wbuf != nullptr);
    const char* b = e->wbuf;
    int len = static_cast<int>(e->wbuf_len);
    FUZZ_CHECK(b[len] == '\0');
    FUZZ_CHECK(len > 14 && memcmp(b, "REQMOD icap://", 14) == 0);
    int n = 0;
    const char* form = e->body_len != 0 ? "Encapsulated: req-hdr=0, req-body=" : "Encapsulated: req-hdr=0, null-body=";
    int p = intake_number_after(b, len, form, &n);
    FUZZ_CHECK(p >= 0 && p + 4 <= len && memcmp(b + p, "\r\n\r\n", 4) == 0);
    FUZZ_CHECK(static_cast<int64_t>(p) + 4 + n + e->body_len == len);
}

// Rebuilds each waiting request for the other server of its group, when there is one.
static void intake_rebuild_all()
{
    icap_event_t* e = g_event_queue_w;
    if (e == nullptr) {
        return;
    }
    do {
        intake_check_request(e);
        icap_server_t** table = icap_group_servers(e->select_sv);
        if (icap_group_num(e->select_sv) > 1) {
            e->server = e->server == table[0] ? table[1] : table[0];
            int enc = icap_FindString(e->wbuf, static_cast<int>(e->wbuf_len), "Encapsulated");
            int tail = static_cast<int>(e->wbuf_len) - enc;
            char* old_tail = static_cast<char*>(malloc(static_cast<size_t>(tail)));
            memcpy(old_tail, e->wbuf + enc, static_cast<size_t>(tail));
            FUZZ_CHECK(icap_remake_request(e) == 0);
            intake_check_request(e);
            int at = icap_FindString(e->wbuf, static_cast<int>(e->wbuf_len), "Encapsulated");
            FUZZ_CHECK(static_cast<int>(e->wbuf_len) - at == tail);
            FUZZ_CHECK(memcmp(e->wbuf + at, old_tail, static_cast<size_t>(tail)) == 0);
            free(old_tail);
        }
        e = e->next;
    } while (e != g_event_queue_w);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes_t in = {data, size};
    fuzz_begin();
    uint8_t k0 = fuzz_byte(&in);
    uint8_t k1 = fuzz_byte(&in);
    intake_setup(k0, k1);
    intake_feed(&in);
    fuzz_check_every_event_queued();
    intake_rebuild_all();
    fuzz_end();
    return 0;
}

// zeb-zudid-gate's SPOP surface: a stream of frames from HAProxy read as the
// listener reads it: the first as a HAPROXY-HELLO, every NOTIFY's messages and
// arguments walked, and an ACK written for it that must read back.
//
// Input: one knob byte, then the stream.
//   byte 0: the maximum frame size, 256 + 64 * byte
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "gate/spop_frame.h"

static void walk_notify(const spop_frame_t& f, size_t max_frame)
{
    spop_cursor_t c{f.payload.data(), f.payload.data() + f.payload.size()};
    std::string_view name;
    int nb = 0;
    spop_cursor_t args;
    int r;
    size_t total_args = 0;
    while ((r = spop_message_next(&c, &name, &nb, &args)) == 1) {
        FUZZ_CHECK(name.data() >= f.payload.data() && name.data() + name.size() <= c.p);
        FUZZ_CHECK(args.p <= args.end && args.end == c.p);
        std::string_view arg;
        spop_value_t v;
        int n = 0, k;
        while ((k = spop_kv_next(&args, &arg, &v)) == 1) {
            FUZZ_CHECK(v.bytes.empty() || (v.bytes.data() >= f.payload.data() &&
                                           v.bytes.data() + v.bytes.size() <= f.payload.data() + f.payload.size()));
            n++;
        }
        FUZZ_CHECK(k == 0 && n == nb);
        total_args += (size_t)n;
    }
    FUZZ_CHECK(r == 0 || r == SPOP_ERROR);
    // An ACK that fits is framed as it reads back: same ids, whole.
    std::string ack;
    size_t start = spop_frame_begin(&ack, SPOP_ACK, f.stream_id, f.frame_id);
    spop_put_set_var(&ack, "verdict");
    spop_put_str(&ack, total_args % 2 ? "allow" : "nodecision");
    spop_put_set_var(&ack, "page");
    spop_put_bin(&ack, f.payload);
    if (spop_frame_end(&ack, start, max_frame)) {
        spop_frame_t back;
        int status = 0;
        FUZZ_CHECK(spop_frame_parse(ack.data(), ack.size(), max_frame, &back, &status) == (long)ack.size());
        FUZZ_CHECK(back.type == SPOP_ACK && back.stream_id == f.stream_id && back.frame_id == f.frame_id);
    } else {
        FUZZ_CHECK(ack.empty());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    size_t max_frame = 256 + (size_t)data[0] * 64;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    bool first = true;
    for (;;) {
        spop_frame_t f;
        int status = -1;
        long n = spop_frame_parse(p, left, max_frame, &f, &status);
        if (n == SPOP_AGAIN) {
            FUZZ_CHECK(left < 4 + max_frame);
            return 0;
        }
        if (n == SPOP_ERROR) {
            FUZZ_CHECK(status == SPOP_ST_TOO_BIG || status == SPOP_ST_INVALID || status == SPOP_ST_FRAGMENTED);
            std::string bye;
            spop_write_agent_disconnect(&bye, status, spop_status_text(status), max_frame);
            FUZZ_CHECK(!bye.empty() && bye.size() <= 4 + max_frame);
            return 0;
        }
        FUZZ_CHECK(n > 4 && (size_t)n <= left && (size_t)n <= 4 + max_frame);
        FUZZ_CHECK(f.payload.data() + f.payload.size() == p + n);
        if (first) {
            spop_hello_t h;
            int st = -1;
            if (spop_hello_parse(f.payload, &h, &st) == 0) {
                FUZZ_CHECK(st == SPOP_ST_NORMAL && h.max_frame_size >= SPOP_FRAME_MIN);
                std::string out;
                uint64_t agreed = h.max_frame_size < max_frame ? h.max_frame_size : max_frame;
                FUZZ_CHECK(spop_write_agent_hello(&out, (uint32_t)agreed));
            } else {
                FUZZ_CHECK(st >= SPOP_ST_INVALID && st <= SPOP_ST_BAD_FRAME_SIZE);
            }
            first = false;
        } else if (f.type == SPOP_NOTIFY) {
            walk_notify(f, max_frame);
        }
        p += n;
        left -= (size_t)n;
    }
}

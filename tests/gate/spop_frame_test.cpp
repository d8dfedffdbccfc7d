// The gate's SPOP codec: varints, typed data, frames, HELLO and NOTIFY
// payloads, and the frames the gate writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gate/spop_frame.h"

namespace {

constexpr size_t kMax = 16380;

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list) {
        s.push_back((char)b);
    }
    return s;
}

std::string be32(uint32_t v)
{
    return bytes({(int)(v >> 24), (int)((v >> 16) & 255), (int)((v >> 8) & 255), (int)(v & 255)});
}

// A frame from its parts, written by hand: length, type, flags, ids, payload.
std::string frame(int type, uint32_t flags, const std::string& ids, const std::string& payload)
{
    std::string f = std::string(1, (char)type) + be32(flags) + ids + payload;
    return be32((uint32_t)f.size()) + f;
}

std::string kv_str(const std::string& name, const std::string& value)
{
    return std::string(1, (char)name.size()) + name + "\x08" + std::string(1, (char)value.size()) + value;
}

std::string kv_uint(const std::string& name, uint8_t v)
{
    return std::string(1, (char)name.size()) + name + "\x03" + std::string(1, (char)v);
}

std::string hello_payload(const std::string& versions = "2.0", bool with_size = true, bool with_caps = true)
{
    std::string p = kv_str("supported-versions", versions);
    if (with_size) {
        p += std::string(1, 14) + "max-frame-size" + bytes({3, 0xfc, 0xf0, 0x06});  // 16380
    }
    if (with_caps) {
        p += kv_str("capabilities", "pipelining,async");
    }
    return p;
}

std::string spop_message(const std::string& name, const std::vector<std::string>& args)
{
    std::string m = std::string(1, (char)name.size()) + name + std::string(1, (char)args.size());
    for (const std::string& a : args) {
        m += a;
    }
    return m;
}

struct varint_case_t {
    uint64_t value;
    std::string wire;
};

TEST(SpopFrame, VarintsMatchTheDocumentsTableAndEveryPrefixIsShort)
{
    const std::vector<varint_case_t> cases = {
        {0, bytes({0})},
        {239, bytes({0xef})},
        {240, bytes({0xf0, 0x00})},
        {2287, bytes({0xff, 0x7f})},
        {2288, bytes({0xf0, 0x80, 0x00})},
        {264431, bytes({0xff, 0xff, 0x7f})},
        {264432, bytes({0xf0, 0x80, 0x80, 0x00})},
        {16380, bytes({0xfc, 0xf0, 0x06})},
    };
    for (const varint_case_t& c : cases) {
        SCOPED_TRACE(c.value);
        std::string out;
        spop_varint_put(&out, c.value);
        EXPECT_EQ(out, c.wire);
        spop_cursor_t cur{c.wire.data(), c.wire.data() + c.wire.size()};
        uint64_t v = 1;
        ASSERT_EQ(spop_varint_read(&cur, &v), 0);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(cur.p, c.wire.data() + c.wire.size());
        for (size_t n = 0; n < c.wire.size(); n++) {
            spop_cursor_t part{c.wire.data(), c.wire.data() + n};
            EXPECT_EQ(spop_varint_read(&part, &v), SPOP_ERROR) << n;
        }
    }
    for (uint64_t v : {uint64_t(1) << 32, uint64_t(1) << 63, UINT64_MAX}) {
        std::string out;
        spop_varint_put(&out, v);
        EXPECT_LE(out.size(), SPOP_VARINT_MAX);
        spop_cursor_t cur{out.data(), out.data() + out.size()};
        uint64_t back = 0;
        ASSERT_EQ(spop_varint_read(&cur, &back), 0);
        EXPECT_EQ(back, v);
    }
    // Over-long (continuation bytes forever) and wider than 64 bits.
    std::string endless = bytes({0xf0}) + std::string(16, (char)0x80) + bytes({0});
    std::string wide = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
    for (const std::string& bad : {endless, wide}) {
        spop_cursor_t cur{bad.data(), bad.data() + bad.size()};
        uint64_t v = 0;
        EXPECT_EQ(spop_varint_read(&cur, &v), SPOP_ERROR);
    }
}

TEST(SpopFrame, TypedValues)
{
    struct value_case_t {
        std::string wire;
        int result;
        int type;
        uint64_t number;
        std::string bytes;
    };
    const std::vector<value_case_t> cases = {
        {bytes({0x00}), 0, SPOP_T_NULL, 0, ""},
        {bytes({0x11}), 0, SPOP_T_BOOL, 1, ""},
        {bytes({0x01}), 0, SPOP_T_BOOL, 0, ""},
        {bytes({0x03, 0xfc, 0xf0, 0x06}), 0, SPOP_T_UINT32, 16380, ""},
        {bytes({0x06, 192, 0, 2, 7}), 0, SPOP_T_IPV4, 0, bytes({192, 0, 2, 7})},
        {bytes({0x07}) + std::string(16, 'a'), 0, SPOP_T_IPV6, 0, std::string(16, 'a')},
        {bytes({0x08, 3}) + "GET", 0, SPOP_T_STR, 0, "GET"},
        {bytes({0x09, 0}), 0, SPOP_T_BIN, 0, ""},
        {bytes({0x08, 4}) + "GET", SPOP_ERROR, 0, 0, ""},  // length past the end
        {bytes({0x08, 0xff, 0xff, 0xff, 0x7f}) + "x", SPOP_ERROR, 0, 0, ""},
        {bytes({0x06, 1, 2, 3}), SPOP_ERROR, 0, 0, ""},
        {bytes({0x0a}), SPOP_ERROR, 0, 0, ""},  // reserved types
        {bytes({0x0f}), SPOP_ERROR, 0, 0, ""},
        {"", SPOP_ERROR, 0, 0, ""},
    };
    for (const value_case_t& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.wire));
        spop_cursor_t cur{c.wire.data(), c.wire.data() + c.wire.size()};
        spop_value_t v;
        ASSERT_EQ(spop_value_read(&cur, &v), c.result);
        if (c.result == 0) {
            EXPECT_EQ(v.type, c.type);
            EXPECT_EQ(v.type == SPOP_T_BOOL ? (uint64_t)v.boolean : v.number, c.number);
            EXPECT_EQ(v.bytes, c.bytes);
            EXPECT_EQ(cur.p, c.wire.data() + c.wire.size());
        }
    }
}

TEST(SpopFrame, WholeFramesPrefixesAndByteAtATime)
{
    const std::vector<std::string> frames = {
        frame(SPOP_HAPROXY_HELLO, SPOP_FLAG_FIN, bytes({0, 0}), hello_payload()),
        frame(SPOP_NOTIFY, SPOP_FLAG_FIN, bytes({0xf5, 0x01, 0x07}),
              spop_message("check-request", {kv_str("method", "GET")})),
        frame(SPOP_HAPROXY_DISCONNECT, SPOP_FLAG_FIN, bytes({0, 0}), ""),
        frame(77, SPOP_FLAG_FIN | SPOP_FLAG_ABORT, bytes({0, 0}), "x"),  // unknown types are the caller's to skip
    };
    for (const std::string& f : frames) {
        SCOPED_TRACE(testing::PrintToString(f));
        spop_frame_t whole;
        int status = -1;
        ASSERT_EQ(spop_frame_parse(f.data(), f.size(), kMax, &whole, &status), (long)f.size());
        EXPECT_EQ(whole.type, (uint8_t)f[4]);
        for (size_t n = 0; n < f.size(); n++) {
            spop_frame_t part;
            EXPECT_EQ(spop_frame_parse(f.data(), n, kMax, &part, &status), SPOP_AGAIN) << n;
        }
        // Fed one byte at a time, as a slow peer would, then followed by the next frame.
        std::string buf;
        long got = SPOP_AGAIN;
        spop_frame_t slow;
        for (size_t i = 0; i < f.size() && got == SPOP_AGAIN; i++) {
            buf.push_back(f[i]);
            got = spop_frame_parse(buf.data(), buf.size(), kMax, &slow, &status);
        }
        ASSERT_EQ(got, (long)f.size());
        EXPECT_EQ(slow.type, whole.type);
        EXPECT_EQ(slow.stream_id, whole.stream_id);
        EXPECT_EQ(slow.frame_id, whole.frame_id);
        EXPECT_EQ(slow.payload, whole.payload);
        std::string two = f + frames[0];
        EXPECT_EQ(spop_frame_parse(two.data(), two.size(), kMax, &slow, &status), (long)f.size());
    }
    spop_frame_t n;
    int status = -1;
    ASSERT_GT(spop_frame_parse(frames[1].data(), frames[1].size(), kMax, &n, &status), 0);
    EXPECT_EQ(n.stream_id, 245u + 16);  // 0xf5 0x01: 240 + 5 + (1 << 4)
    EXPECT_EQ(n.frame_id, 7u);
    EXPECT_EQ(n.flags, SPOP_FLAG_FIN);
}

TEST(SpopFrame, BadFramesGetTheDocumentsStatus)
{
    struct bad_case_t {
        const char* name;
        std::string wire;  // may be only the start of a frame
        int status;
    };
    const std::vector<bad_case_t> cases = {
        // Known from the length alone, before any of the frame arrives.
        {"over the maximum", be32(kMax + 1), SPOP_ST_TOO_BIG},
        {"far over the maximum", be32(0xffffffff), SPOP_ST_TOO_BIG},
        {"shorter than its metadata", frame(SPOP_NOTIFY, SPOP_FLAG_FIN, "", ""), SPOP_ST_INVALID},
        {"stream id past the end", frame(SPOP_NOTIFY, SPOP_FLAG_FIN, bytes({0xf0, 0x80}), ""), SPOP_ST_INVALID},
        {"frame id past the end", frame(SPOP_NOTIFY, SPOP_FLAG_FIN, bytes({1, 0xf0}), ""), SPOP_ST_INVALID},
        {"fragment (FIN unset)", frame(SPOP_NOTIFY, 0, bytes({1, 1}), "x"), SPOP_ST_FRAGMENTED},
        {"fragment (type unset)", frame(SPOP_UNSET, SPOP_FLAG_FIN, bytes({1, 1}), "x"), SPOP_ST_FRAGMENTED},
    };
    for (const bad_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        spop_frame_t f;
        int status = -1;
        EXPECT_EQ(spop_frame_parse(c.wire.data(), c.wire.size(), kMax, &f, &status), SPOP_ERROR);
        EXPECT_EQ(status, c.status);
    }
    // Exactly the maximum is fine.
    std::string at_max = frame(SPOP_NOTIFY, SPOP_FLAG_FIN, bytes({1, 1}), std::string(kMax - 7, 'x'));
    spop_frame_t f;
    int status = -1;
    EXPECT_EQ(spop_frame_parse(at_max.data(), at_max.size(), kMax, &f, &status), (long)at_max.size());
}

TEST(SpopFrame, HelloItems)
{
    struct hello_case_t {
        const char* name;
        std::string payload;
        int status;
    };
    const std::string health = std::string(1, 11) + "healthcheck" + bytes({0x11});
    const std::string engine = kv_str("engine-id", "E1");
    const std::string size_as_string =
        kv_str("supported-versions", "2.0") + kv_str("max-frame-size", "16380") + kv_str("capabilities", "");
    const std::vector<hello_case_t> cases = {
        {"HAProxy's", hello_payload() + health + engine, SPOP_ST_NORMAL},
        {"unknown keys skipped, spaces in the list", kv_uint("future", 1) + hello_payload(" 1.0 , 2.0 "),
         SPOP_ST_NORMAL},
        {"no version", hello_payload().substr(kv_str("supported-versions", "2.0").size()), SPOP_ST_NO_VERSION},
        {"no max-frame-size", hello_payload("2.0", false), SPOP_ST_NO_FRAME_SIZE},
        {"no capabilities", hello_payload("2.0", true, false), SPOP_ST_NO_CAPABILITIES},
        {"only 1.x offered", hello_payload("1.0"), SPOP_ST_BAD_VERSION},
        {"3.x only", hello_payload("3.0"), SPOP_ST_BAD_VERSION},
        {"max-frame-size below 256",
         kv_str("supported-versions", "2.0") + kv_uint("max-frame-size", 200) + kv_str("capabilities", ""),
         SPOP_ST_BAD_FRAME_SIZE},
        {"a key of the wrong type", size_as_string, SPOP_ST_INVALID},
        {"a value cut short", hello_payload().substr(0, hello_payload().size() - 1), SPOP_ST_INVALID},
        {"a name past the end", hello_payload() + bytes({40}) + "x", SPOP_ST_INVALID},
    };
    for (const hello_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        spop_hello_t h;
        int status = -1;
        EXPECT_EQ(spop_hello_parse(c.payload, &h, &status), c.status == SPOP_ST_NORMAL ? 0 : SPOP_ERROR);
        EXPECT_EQ(status, c.status);
    }
    spop_hello_t h;
    int status = -1;
    std::string p = hello_payload() + health + engine;
    ASSERT_EQ(spop_hello_parse(p, &h, &status), 0);
    EXPECT_EQ(h.max_frame_size, 16380u);
    EXPECT_TRUE(h.healthcheck);
    EXPECT_EQ(h.engine_id, "E1");
    EXPECT_TRUE(spop_list_has(h.capabilities, "pipelining"));
    EXPECT_FALSE(spop_list_has(h.capabilities, "pipe"));
}

TEST(SpopFrame, NotifyMessagesAndArguments)
{
    std::string src = std::string(1, 3) + "src" + bytes({0x06, 10, 0, 0, 1});
    std::string payload =
        spop_message("other", {kv_str("a", "1")}) +
        spop_message("check-request", {kv_str("method", "GET"), src, std::string(1, 0) + bytes({0x11})});
    spop_cursor_t c{payload.data(), payload.data() + payload.size()};
    std::vector<std::string> names;
    std::string_view name;
    int nb = 0;
    spop_cursor_t args;
    int r;
    while ((r = spop_message_next(&c, &name, &nb, &args)) == 1) {
        names.emplace_back(name);
        if (name != "check-request") {
            continue;
        }
        EXPECT_EQ(nb, 3);
        std::string_view arg;
        spop_value_t v;
        std::vector<std::string> seen;
        while (spop_kv_next(&args, &arg, &v) == 1) {
            seen.emplace_back(arg);
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"method", "src", ""}));  // an unnamed argument too
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(names, (std::vector<std::string>{"other", "check-request"}));

    // More arguments announced than the payload holds, a reserved type, a name cut short.
    for (const std::string& bad :
         {spop_message("m", {kv_str("a", "1")}).replace(2, 1, 1, (char)2),
          spop_message("m", {std::string(1, 1) + "a" + bytes({0x0b})}), std::string(1, 9) + "check"}) {
        spop_cursor_t b{bad.data(), bad.data() + bad.size()};
        EXPECT_EQ(spop_message_next(&b, &name, &nb, &args), SPOP_ERROR) << testing::PrintToString(bad);
    }
}

TEST(SpopFrame, WrittenFramesReadBack)
{
    std::string out = "x";
    ASSERT_TRUE(spop_write_agent_hello(&out, 16380));
    spop_frame_t f;
    int status = -1;
    ASSERT_EQ(spop_frame_parse(out.data() + 1, out.size() - 1, kMax, &f, &status), (long)out.size() - 1);
    EXPECT_EQ(f.type, SPOP_AGENT_HELLO);
    spop_cursor_t c{f.payload.data(), f.payload.data() + f.payload.size()};
    std::string_view name;
    spop_value_t v;
    std::string items;
    while (spop_kv_next(&c, &name, &v) == 1) {
        items +=
            std::string(name) + "=" + (v.type == SPOP_T_STR ? std::string(v.bytes) : std::to_string(v.number)) + ";";
    }
    EXPECT_EQ(items, "version=2.0;max-frame-size=16380;capabilities=pipelining;");

    // An ACK repeats the ids; its actions are set-var in the transaction's scope.
    out.clear();
    size_t start = spop_frame_begin(&out, SPOP_ACK, 300, 2);
    spop_put_set_var(&out, "verdict");
    spop_put_str(&out, "allow");
    spop_put_set_var(&out, "status");
    spop_put_int32(&out, 403);
    ASSERT_TRUE(spop_frame_end(&out, start, kMax));
    std::string want = frame(SPOP_ACK, SPOP_FLAG_FIN, bytes({0xfc, 0x03, 2}),
                             bytes({1, 3, 2, 7}) + "verdict" + bytes({8, 5}) + "allow" + bytes({1, 3, 2, 6}) +
                                 "status" + bytes({2, 0xf3, 0x0a}));
    EXPECT_EQ(out, want);

    // Over the maximum: nothing of it is left.
    out = "keep";
    start = spop_frame_begin(&out, SPOP_ACK, 1, 1);
    spop_put_set_var(&out, "page");
    spop_put_bin(&out, std::string(400, 'p'));
    EXPECT_FALSE(spop_frame_end(&out, start, SPOP_FRAME_MIN));
    EXPECT_EQ(out, "keep");

    // A DISCONNECT's message is cut to fit; its status reads back.
    out.clear();
    spop_write_agent_disconnect(&out, SPOP_ST_TOO_BIG, std::string(1000, 'm'), SPOP_FRAME_MIN);
    ASSERT_EQ(spop_frame_parse(out.data(), out.size(), SPOP_FRAME_MIN, &f, &status), (long)out.size());
    EXPECT_EQ(f.type, SPOP_AGENT_DISCONNECT);
    c = {f.payload.data(), f.payload.data() + f.payload.size()};
    ASSERT_EQ(spop_kv_next(&c, &name, &v), 1);
    EXPECT_EQ(name, "status-code");
    EXPECT_EQ(v.number, (uint64_t)SPOP_ST_TOO_BIG);
    EXPECT_EQ(std::string(spop_status_text(SPOP_ST_FRAGMENTED)), "payload fragmentation is not supported");
}

}  // namespace

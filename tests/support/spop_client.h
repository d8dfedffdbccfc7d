// A small blocking SPOP client that speaks to the gate as HAProxy does: HELLO,
// NOTIFY frames with the check's arguments, and the ACKs' variables read back.
// Header-only; frames are read with the gate's own codec, but written here by
// hand so that a fault in the gate's writers cannot hide one in its readers.
#pragma once

#include <cerrno>
#include <charconv>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "gate/spop_frame.h"
#include "support/cicap.h"
#include "support/gate.h"

namespace spop {

inline std::string varint(uint64_t v)
{
    std::string b;
    if (v < 240) {
        return std::string(1, (char)v);
    }
    b.push_back((char)(0xf0 | (v & 15)));
    v = (v - 240) >> 4;
    while (v >= 128) {
        b.push_back((char)(0x80 | (v & 127)));
        v = (v - 128) >> 7;
    }
    b.push_back((char)v);
    return b;
}

inline std::string name(const std::string& s) { return varint(s.size()) + s; }
inline std::string str(const std::string& s) { return "\x08" + name(s); }
inline std::string boolean(bool v) { return std::string(1, (char)(v ? 0x11 : 0x01)); }
inline std::string ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return std::string("\x06", 1) + std::string{(char)a, (char)b, (char)c, (char)d};
}

inline std::string frame(int type, uint64_t stream, uint64_t id, const std::string& payload, uint32_t flags = 1)
{
    std::string f(1, (char)type);
    f += std::string{(char)(flags >> 24), (char)(flags >> 16), (char)(flags >> 8), (char)flags};
    f += varint(stream) + varint(id) + payload;
    uint32_t n = (uint32_t)f.size();
    return std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n} + f;
}

inline std::string hello(bool healthcheck = false, uint32_t max_frame = 16380)
{
    std::string p = name("supported-versions") + str("2.0") + name("max-frame-size") + "\x03" + varint(max_frame) +
                    name("capabilities") + str("pipelining,async") + name("engine-id") + str("test-engine");
    if (healthcheck) {
        p += name("healthcheck") + boolean(true);
    }
    return frame(SPOP_HAPROXY_HELLO, 0, 0, p);
}

// The arguments of the check message as HAProxy's example sends them.
struct request_t {
    std::string method = "GET";
    std::string host = "www.example.com";
    std::string path = "/page?q=1";
    bool ssl = false;
    std::string src = ipv4(192, 0, 2, 7);
    std::string user;  // "": no user argument
};

inline std::string notify(uint64_t stream, uint64_t id, const request_t& r,
                          const std::string& message = "check-request")
{
    std::string args = name("method") + str(r.method) + name("host") + str(r.host) + name("path") + str(r.path) +
                       name("ssl") + boolean(r.ssl) + name("src") + r.src;
    int count = 5;
    if (!r.user.empty()) {
        args += name("user") + str(r.user);
        count++;
    }
    return frame(SPOP_NOTIFY, stream, id, name(message) + std::string(1, (char)count) + args);
}

// One frame as read back.
struct frame_t {
    int type = -1;  // -1: none within the time, or the connection closed
    uint64_t stream = 0, id = 0;
    std::string payload;
    // ACK: the set-var actions, name to value (strings and binaries as bytes, integers in decimal).
    std::map<std::string, std::string> vars;
    // AGENT-DISCONNECT / AGENT-HELLO: the KV items the same way.
    std::map<std::string, std::string> items;
};

inline std::string value_text(const spop_value_t& v)
{
    if (v.type == SPOP_T_STR || v.type == SPOP_T_BIN) {
        return std::string(v.bytes);
    }
    if (v.type == SPOP_T_INT32 || v.type == SPOP_T_INT64) {
        return std::to_string((int64_t)v.number);
    }
    return std::to_string(v.number);
}

class client_t {
public:
    explicit client_t(int port) : fd_(loopback_connect(port)) {}
    ~client_t()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    bool send(const std::string& bytes) { return fd_ >= 0 && gate::send_all(fd_, bytes); }

    // The next frame within timeout_ms.
    frame_t read(int timeout_ms = 15000)
    {
        frame_t out;
        long end = cicap::now_ms() + timeout_ms;
        for (;;) {
            spop_frame_t f;
            int status = 0;
            long n = spop_frame_parse(buf_.data(), buf_.size(), 1 << 20, &f, &status);
            if (n > 0) {
                out.type = f.type;
                out.stream = f.stream_id;
                out.id = f.frame_id;
                out.payload = std::string(f.payload);
                buf_.erase(0, (size_t)n);
                read_payload(&out);
                return out;
            }
            if (n < 0 || !fill(end)) {
                return out;
            }
        }
    }

    // Whether the gate closed the connection (within timeout_ms), no byte left unread.
    bool closed(int timeout_ms = 15000)
    {
        long end = cicap::now_ms() + timeout_ms;
        while (fill(end)) {
        }
        return eof_;
    }

    // Closes at once, unread bytes or not.
    void drop()
    {
        close(fd_);
        fd_ = -1;
    }

    // HELLO, and its AGENT-HELLO read back.
    frame_t handshake(uint32_t max_frame = 16380)
    {
        send(hello(false, max_frame));
        return read();
    }

private:
    // Reads more into buf_; false at the end, on an error or when the time is up.
    bool fill(long end)
    {
        if (fd_ < 0 || eof_) {
            return false;
        }
        int left = (int)(end - cicap::now_ms());
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            return false;
        }
        char tmp[65536];
        ssize_t n = recv(fd_, tmp, sizeof(tmp), 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, (size_t)n);
        return true;
    }

    static void read_payload(frame_t* f)
    {
        spop_cursor_t c{f->payload.data(), f->payload.data() + f->payload.size()};
        if (f->type == SPOP_ACK) {
            while (c.end - c.p >= 3 && c.p[0] == 1 && c.p[1] == 3) {
                c.p += 3;  // set-var, 3 arguments, the scope
                uint64_t len = 0;
                spop_value_t v;
                if (spop_varint_read(&c, &len) != 0 || len > (uint64_t)(c.end - c.p)) {
                    return;
                }
                std::string var(c.p, (size_t)len);
                c.p += len;
                if (spop_value_read(&c, &v) != 0) {
                    return;
                }
                f->vars[var] = value_text(v);
            }
            return;
        }
        std::string_view key;
        spop_value_t v;
        while (spop_kv_next(&c, &key, &v) == 1) {
            f->items[std::string(key)] = value_text(v);
        }
    }

    int fd_;
    bool eof_ = false;
    std::string buf_;
};

// The "spoe listening on" port in the gate's output, or 0.
inline int listen_port(const std::string& log)
{
    size_t at = log.find("spoe listening on ");
    if (at == std::string::npos) {
        return 0;
    }
    size_t colon = log.find(':', at);
    size_t eol = log.find('\n', at);
    int port = 0;
    if (colon != std::string::npos && eol != std::string::npos && colon < eol) {
        std::from_chars(log.data() + colon + 1, log.data() + eol, port);
    }
    return port;
}

}  // namespace spop

// The daemon in front of c-icap, driven through the parent's pipes as a proxy
// would: server lines, the requests a proxy sends, and a fixture that sends a
// batch and collects the replies. Header-only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/cicap.h"
#include "support/process_fixture.h"

namespace cicap_daemon {

constexpr int kReplyMs = 15000;

// A filter server line for url_check or echo; words are option words after the values.
inline std::string server_line(int port, const char* service, const std::string& words = "")
{
    return "icap_servers 127.0.0.1 " + std::to_string(port) + " " + service + " 4 0 1 off off 0 off off off" +
           (words.empty() ? "" : " " + words) + "\n";
}

// A virus server line for virus_scan; words are option words after the values.
inline std::string virus_line(int port, const std::string& words = "")
{
    return "icap_v_servers 127.0.0.1 " + std::to_string(port) + " virus_scan 4 0 1 on off" +
           (words.empty() ? "" : " " + words) + "\n";
}

inline parent_request_t get(uint32_t id, const std::string& url, const std::string& host, int32_t kind = 0,
                            const char* version = "1.1")
{
    parent_request_t r;
    r.id = id;
    r.kind = kind;
    r.http_text = "GET " + url + " HTTP/" + version + "\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
    return r;
}

inline parent_request_t connect_to(uint32_t id, const std::string& host_port)
{
    parent_request_t r;
    r.id = id;
    r.http_text = "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n\r\n";
    return r;
}

inline parent_request_t post(uint32_t id, const std::string& body, int32_t kind)
{
    parent_request_t r;
    r.id = id;
    r.kind = kind;
    r.http_text =
        "POST http://upload.example.com/file HTTP/1.1\r\nHost: upload.example.com\r\n"
        "Content-Type: application/octet-stream\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    r.body = body;
    return r;
}

// Value of a header in an HTTP head, or "" when absent.
inline std::string header_value(const std::string& message, const std::string& name)
{
    size_t head_end = message.find("\r\n\r\n");
    size_t pos = message.find("\r\n" + name + ": ");
    if (pos == std::string::npos || pos > head_end) {
        return "";
    }
    size_t start = pos + 4 + name.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

inline size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) {
        n++;
    }
    return n;
}

}  // namespace cicap_daemon

// The daemon's process fixture with the exchanges the c-icap suites share.
class CicapDaemonFixture : public ProcessFixture {
protected:
    static std::string base_config()
    {
        return "main_used_icapfilter on\nmain_used_virus on\n"
               "icap_trace_mask info error fatal icapsv debug\n";
    }

    // Sends every request at once and collects one reply per request, by id.
    std::map<uint32_t, parent_reply_t> serve(const std::vector<parent_request_t>& requests)
    {
        std::string wire;
        for (const parent_request_t& r : requests) {
            wire += parent_build_request(r);
        }
        std::map<uint32_t, parent_reply_t> replies;
        EXPECT_EQ(daemon().send(wire), PARENT_OK);
        for (size_t i = 0; i < requests.size(); i++) {
            parent_reply_t reply;
            int rc = daemon().read_reply(&reply, cicap_daemon::kReplyMs);
            EXPECT_EQ(rc, PARENT_OK) << "reply " << i + 1 << " of " << requests.size();
            if (rc != PARENT_OK) {
                break;
            }
            EXPECT_EQ(replies.count(reply.head.id), 0u) << "second reply for id " << reply.head.id;
            replies[reply.head.id] = reply;
        }
        return replies;
    }

    // Waits until found(trace) holds. Most trace lines are written in blocks; a
    // request with a 16-byte head gets no reply, only an ERROR line, and that
    // writes out the lines held before it.
    bool wait_for_trace(const std::function<bool(const std::string&)>& found)
    {
        long end = cicap::now_ms() + cicap_daemon::kReplyMs;
        while (!found(trace_text())) {
            if (cicap::now_ms() >= end || daemon().send(request(0, 0, "GET / HTTP/1.0\r\n")) != PARENT_OK) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }
};

// The daemon end to end against Debian's e2guardian in ICAP mode as the filter
// server, driven through the parent's pipes as a proxy would.
#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/cicap.h"
#include "support/cicap_daemon.h"
#include "support/e2guardian.h"

namespace {

using namespace cicap_daemon;

// The data of a chunked body, or "<bad chunking>" when it does not parse.
std::string dechunk(const std::string& chunked)
{
    std::string data;
    size_t pos = 0;
    for (;;) {
        size_t line_end = chunked.find("\r\n", pos);
        if (line_end == std::string::npos) {
            return "<bad chunking>";
        }
        size_t size = 0;
        auto [end, ec] = std::from_chars(chunked.data() + pos, chunked.data() + line_end, size, 16);
        if (ec != std::errc() || end == chunked.data() + pos || size > chunked.size() - line_end - 2) {
            return "<bad chunking>";
        }
        if (size == 0) {
            return data;
        }
        data.append(chunked, line_end + 2, size);
        pos = line_end + 2 + size + 2;
    }
}

// The body of an HTTP response as a client reads it: by Content-Length, or chunked.
std::string client_body(const std::string& message)
{
    size_t head_end = message.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return "<no head>";
    }
    std::string body = message.substr(head_end + 4);
    if (header_value(message, "Transfer-Encoding") == "chunked") {
        return dechunk(body);
    }
    EXPECT_EQ(header_value(message, "Content-Length"), std::to_string(body.size()));
    return body;
}

class E2guardianEndToEnd : public CicapDaemonFixture {
protected:
    static std::string config(int port, const std::string& extra = "", const std::string& words = "")
    {
        return "main_used_icapfilter on\nicap_trace_mask info error fatal icapsv debug\n" + extra +
               server_line(port, "request", words);
    }

    // The block page e2guardian serves for url, asked directly: its HTTP head
    // and the data of its body.
    static std::pair<std::string, std::string> page_from(int port, const std::string& url, const std::string& host)
    {
        std::string http = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        std::string reply = cicap::exchange(port, "REQMOD icap://127.0.0.1:" + std::to_string(port) +
                                                      "/request ICAP/1.0\r\nHost: 127.0.0.1\r\n"
                                                      "Encapsulated: req-hdr=0, null-body=" +
                                                      std::to_string(http.size()) + "\r\n\r\n" + http);
        size_t icap_end = reply.find("\r\n\r\n");
        size_t http_end = reply.find("\r\n\r\n", icap_end + 4);
        if (icap_end == std::string::npos || http_end == std::string::npos) {
            return {"<no reply>", ""};
        }
        return {reply.substr(icap_end + 4, http_end + 4 - icap_end - 4), dechunk(reply.substr(http_end + 4))};
    }
};

// e2guardian never answers 204: an allowed request comes back as a returned
// request, its head as sent.
TEST_F(E2guardianEndToEnd, AllowedRequestComesBackAsTheReturnedRequest)
{
    e2guardian::server_t peer;
    ASSERT_EQ(peer.start(), "") << "e2guardian is needed for these tests";
    start(config(peer.port()));
    const std::vector<parent_request_t> requests = {
        get(1, "http://www.example.com/", "www.example.com"),
        get(2, "http://www.example.com/old", "www.example.com", 0, "1.0"),
    };
    std::map<uint32_t, parent_reply_t> replies = serve(requests);
    for (const parent_request_t& request : requests) {
        SCOPED_TRACE(request.http_text);
        ASSERT_EQ(replies.count(request.id), 1u);
        const parent_reply_t& r = replies[request.id];
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST);
        EXPECT_EQ(r.head.icap_status, 200);
        EXPECT_EQ(r.head.http_status, 0);
        EXPECT_EQ(r.head.service, ICAP_SERVICE_FILTER);
        EXPECT_EQ(r.message, request.http_text) << parent_escape(r.message);
        EXPECT_EQ(r.head.length, ICAP_REPLY_SIZE + r.head.message_length);
    }
    EXPECT_EQ(finish(), 0);
}

// A banned site gets e2guardian's block page, byte for byte what e2guardian
// serves when asked directly. The stock page (about 50 KB) is over the
// daemon's default reply bound of 32 KB: main_icap_body_fwd raises it.
//
// On a connection that has carried a block page, e2guardian announces a body
// (res-body) in its next returned request and never sends it, so the daemon
// would wait for it until its time-out. Each daemon here therefore sees block
// pages only, and allowed requests go to a daemon of their own.
TEST_F(E2guardianEndToEnd, BannedSiteGetsTheBlockPageIntact)
{
    struct page_case_t {
        const char* name;
        int reporting_level;
        const char* extra;
        bool fits;
    };
    const page_case_t cases[] = {
        {"short page, default bound", 0, "", true},
        {"stock page, bound raised", 3, "main_icap_body_fwd on\n", true},
        {"stock page, default bound", 3, "", false},
    };
    for (const page_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        e2guardian::server_t peer({.reporting_level = c.reporting_level});
        ASSERT_EQ(peer.start(), "") << "e2guardian is needed for these tests";
        auto [page_head, page] = page_from(peer.port(), "http://blocked.example/x", "blocked.example");
        ASSERT_EQ(page_head.rfind("HTTP/1.1 200", 0), 0u) << page_head;
        EXPECT_EQ(page.size() > 32768, c.reporting_level == 3) << page.size();

        start(config(peer.port(), c.extra));
        const std::vector<parent_request_t> requests = {
            get(1, "http://blocked.example/x", "blocked.example", 0, "1.1"),
            get(2, "http://blocked.example/x", "blocked.example", 0, "1.0"),
        };
        std::map<uint32_t, parent_reply_t> replies = serve(requests);
        for (const parent_request_t& request : requests) {
            SCOPED_TRACE(request.http_text);
            ASSERT_EQ(replies.count(request.id), 1u);
            const parent_reply_t& r = replies[request.id];
            if (!c.fits) {
                EXPECT_EQ(r.head.result, ICAP_ERR_REPLY);
                EXPECT_EQ(r.head.length, ICAP_REPLY_SIZE);
                continue;
            }
            EXPECT_EQ(r.head.result, ICAP_RESULT_RESPONSE);
            EXPECT_EQ(r.head.icap_status, 200);
            EXPECT_EQ(r.head.http_status, 200);
            EXPECT_EQ(r.head.service, ICAP_SERVICE_FILTER);
            EXPECT_EQ(r.head.length, ICAP_REPLY_SIZE + r.head.message_length);
            EXPECT_EQ(header_value(r.message, "Content-type"), "text/html");
            // Compared apart so a failure does not print 50 KB.
            std::string body = client_body(r.message);
            EXPECT_TRUE(body == page) << body.size() << " bytes, served " << page.size();
        }
        if (!c.fits) {
            EXPECT_TRUE(wait_for_trace(
                [](const std::string& trace) { return trace.find("<<< icap resp too large") != std::string::npos; }));
        }
        EXPECT_EQ(finish(), 0);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// e2guardian logs who asked from X-Client-Username and X-Client-IP; without
// them its log shows "-". In ICAP mode it logs only what it blocks.
TEST_F(E2guardianEndToEnd, UserAndClientAddressReachTheLogOnceSent)
{
    struct who_case_t {
        const char* name;
        const char* extra;
        const char* words;
        const char* logged;  // user and client address fields
    };
    const who_case_t cases[] = {
        {"not sent", "", "", "\t-\t-\t"},
        {"global keys", "icap_send_client_ip on\nicap_send_client_user on\n", "", "\talice\t10.1.2.3\t"},
        {"server line words", "", "client_ip client_user", "\talice\t10.1.2.3\t"},
    };
    e2guardian::server_t peer({.reporting_level = 0});
    ASSERT_EQ(peer.start(), "") << "e2guardian is needed for these tests";
    uint32_t id = 0;
    for (const who_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        start(config(peer.port(), c.extra, c.words));
        const std::string url = "http://blocked.example/" + std::to_string(++id);
        parent_request_t request = get(id, url, "blocked.example");
        request.username = "alice";
        ASSERT_TRUE(parent_parse_addr("10.1.2.3", &request.client_addr));
        std::map<uint32_t, parent_reply_t> replies = serve({request});
        ASSERT_EQ(replies.count(id), 1u);
        EXPECT_EQ(replies[id].head.result, ICAP_RESULT_RESPONSE);
        EXPECT_EQ(finish(), 0);

        // Its logger writes a moment after the reply.
        std::string line;
        long end = cicap::now_ms() + kReplyMs;
        while (line.empty() && cicap::now_ms() < end) {
            std::string log = peer.access_log();
            size_t at = log.find("\t" + url + "\t");
            if (at != std::string::npos) {
                size_t from = log.rfind('\n', at);
                from = from == std::string::npos ? 0 : from + 1;
                line = log.substr(from, log.find('\n', at) - from);
            } else {
                usleep(50000);
            }
        }
        ASSERT_NE(line, "") << "not logged: " << url << "\n" << peer.access_log();
        EXPECT_NE(line.find(c.logged), std::string::npos) << line;
        EXPECT_NE(line.find("*DENIED*"), std::string::npos) << line;
    }
}

}  // namespace

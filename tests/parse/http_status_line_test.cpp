#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "icap/icap.h"
#include "parse/parse.h"
#include "support/trace_capture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kIcapHead = "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=40\r\n\r\n";

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(ZZ_FIXTURE_DIR) + "/c-icap/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

icap_server_t* new_server(const char* host, int index)
{
    icap_server_t* s = static_cast<icap_server_t*>(calloc(1, sizeof(icap_server_t)));
    s->host = strdup(host);
    s->sv_index = index;
    return s;
}

class HttpReply : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        icap_servers_reset();
        parse_init(g_request_max_header);
        memset(cTempBuff, 'X', (size_t)g_request_max_header);  // no zero to lean on
        g_servers[0] = new_server("filter-a.example", 0);
        g_servers[1] = new_server("filter-b.example", 1);
        g_servers[2] = new_server("10.0.0.3", 2);
        g_server_num = 3;
        reset_socket();
    }
    void TearDown() override
    {
        free(s_.https_c_host);
        icap_servers_reset();
        parse_reset();
        config_reset();
    }

    void reset_socket()
    {
        free(s_.https_c_host);
        s_ = icap_socket_t{};
        w_ = icap_event_t{};
        s_.server = g_servers[2];
        s_.events = &w_;
        s_.https_c_sv = -1;
    }

    // Receive buffer of exactly the ICAP head, the HTTP part and after; parses the
    // HTTP head the way the receiver calls it.
    int parse(const std::string& http, const std::string& icap_head = kIcapHead)
    {
        std::string all = icap_head + http;
        rbuf_.assign(all.begin(), all.end());
        s_.rbuf = rbuf_.data();
        s_.readnext = static_cast<uint32_t>(rbuf_.size());
        s_.icap_hdr_len = static_cast<uint32_t>(icap_head.size());
        s_.parsepos = s_.icap_hdr_len;
        char term[5];
        int end = icap_FindEndString(s_.rbuf + s_.parsepos, static_cast<int>(s_.readnext - s_.parsepos), term);
        EXPECT_GE(end, 0) << "test head without an end";
        return end < 0 ? -100 : icap_DoParseHTTPReplyHeader(&s_, end);
    }

    TraceCapture cap_;
    icap_socket_t s_{};
    icap_event_t w_{};
    std::vector<char> rbuf_;
};

}  // namespace

TEST_F(HttpReply, StartLines)
{
    struct Case {
        std::string head;
        int code;
        int kind;
        int status;
        const char* trace;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", 0, 2, 302, nullptr},
        {"HTTP/1.0 403 Forbidden\r\n\r\n", 0, 2, 403, nullptr},
        {"HTTP/1.0 200\n\n", 0, 2, 200, nullptr},
        {"HTTP/1.1 \t204 No Content\r\n\r\n", 0, 2, 204, nullptr},
        {"GET http://example.com/ HTTP/1.0\r\nHost: example.com\r\n\r\n", 0, 1, 0, nullptr},
        {"BREW /pot HTTP/1.1\r\n\r\n", 0, 1, 0, nullptr},  // any plain word is a method
        {"single\r\n\r\n", 6, 0, 0, "ParseHTTPResponseLine: no version/method\n"},
        {"GET / HTTP/1.x\r\n\r\n", 6, 0, 0, "ParseHTTPResponseLine: version err\n"},
        {"GET /\r\n\r\n", 6, 0, 0, "ParseHTTPResponseLine: version err\n"},
        {"HTTP/x 200 OK\r\n\r\n", 6, 0, 0, "ParseHTTPResponseLine: format err\n"},
        // The version is read from the first word only, never from what follows it.
        {"H/ 201.1 302 Found\r\n\r\n", 6, 0, 0, "ParseHTTPResponseLine: format err\n"},
        {"HTTP/1.1 OK\r\n\r\n", 6, 0, 0, "ParseHTTPResponseLine: no status code\n"},
        {"\r\n\r\n", 6, 0, 0, "ParseHTTPResponseLine: no line end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        reset_socket();
        cap_.fresh();
        EXPECT_EQ(parse(c.head + "body"), c.code);
        EXPECT_EQ(s_.result_kind, c.kind);
        EXPECT_EQ(s_.http_status, c.status);
        EXPECT_EQ(s_.http_hdr_len, c.head.size());
        if (c.trace != nullptr) {
            EXPECT_THAT(cap_.fresh(), HasSubstr(c.trace));
        } else {
            EXPECT_EQ(s_.parsepos, kIcapHead.size() + c.head.find('\n') + 1);
        }
    }
}

TEST_F(HttpReply, HeadEndMustBeAtTheGivenOffset)
{
    std::string all = kIcapHead + "HTTP/1.1 200 OK\r\n\r";
    rbuf_.assign(all.begin(), all.end());
    s_.rbuf = rbuf_.data();
    s_.readnext = static_cast<uint32_t>(rbuf_.size());
    s_.icap_hdr_len = s_.parsepos = static_cast<uint32_t>(kIcapHead.size());
    EXPECT_EQ(icap_DoParseHTTPReplyHeader(&s_, 15), 6);
    EXPECT_THAT(cap_.fresh(), HasSubstr("ParseHTTPReplyHeader: no header end\n"));
}

TEST_F(HttpReply, ConnectTargets)
{
    struct Case {
        const char* line;
        uint8_t flags;
        uint8_t flags2;
        const char* client_host;
        int select_sv;
        int sv;
        int port;
        const char* host;
        const char* trace;
    } cases[] = {
        {"CONNECT 127.0.0.1:443 HTTP/1.1", 0, 0, nullptr, 0, 2, 443, nullptr, nullptr},
        {"CONNECT filter-a.example:8443 HTTP/1.1", 0, 0, nullptr, 0, 0, 8443, nullptr, nullptr},
        {"CONNECT FILTER-B.example:443 HTTP/1.0", 0, 0, nullptr, 0, 1, 443, nullptr, nullptr},
        {"CONNECT other.example:443 HTTP/1.1", 0, 0, nullptr, 0, -1, 0, nullptr, nullptr},
        {"CONNECT 127.0.0.1 HTTP/1.1", 0, 0, nullptr, 0, -1, 0, nullptr, "icap_ParseHTTPUrl: no port\n"},
        {"CONNECT filter-a.example:x HTTP/1.1", 0, 0, nullptr, 0, -1, 0, nullptr, "icap_ParseHTTPUrl: no port\n"},
        // A reply to a virus server is not examined.
        {"CONNECT 127.0.0.1:443 HTTP/1.1", 0, 0, nullptr, 1, -1, 0, nullptr, nullptr},
        // The client's own host kept for the server.
        {"CONNECT www.example.com:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "WWW.example.com", 0, -1, 0, nullptr,
         nullptr},
        {"CONNECT evil.example:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www.example.com", 0, -2, 443, "evil.example",
         nullptr},
        {"CONNECT www.example.com.evil:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www.example.com", 0, -2, 443,
         "www.example.com.evil", nullptr},
        // Equal only when the whole host is: a shorter returned host is another host.
        {"CONNECT www:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www-host", 0, -2, 443, "www", nullptr},
        {"CONNECT www:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www-host:443", 0, -2, 443, "www", nullptr},
        {"CONNECT WWW:8443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www:443", 0, -1, 0, nullptr, nullptr},
        {"CONNECT www:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, SV2_CONNECT_INDEX, "www-host", 0, 2, 443, nullptr, nullptr},
        {"CONNECT evil.example:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, SV2_CONNECT_INDEX, "www.example.com", 0, 2, 443,
         nullptr, nullptr},
        {"CONNECT evil.example HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www.example.com", 0, -1, 0, nullptr,
         "icap_ParseHTTPUrl: no port\n"},
        // Without a kept host the table is searched even when the bit is set.
        {"CONNECT filter-b.example:80 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, nullptr, 0, 1, 80, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        reset_socket();
        g_servers[2]->flags = c.flags;
        g_servers[2]->flags2 = c.flags2;
        w_.select_sv = c.select_sv;
        w_.https_host = const_cast<char*>(c.client_host);
        cap_.fresh();
        ASSERT_EQ(parse(std::string(c.line) + "\r\nHost: x\r\n\r\n"), 0);
        EXPECT_EQ(s_.result_kind, 1);
        EXPECT_EQ(s_.https_c_sv, c.sv);
        EXPECT_EQ(s_.https_c_port, c.port);
        if (c.host != nullptr) {
            ASSERT_NE(s_.https_c_host, nullptr);
            EXPECT_STREQ(s_.https_c_host, c.host);
        } else {
            EXPECT_EQ(s_.https_c_host, nullptr);
        }
        std::string traced = cap_.fresh();
        if (c.trace != nullptr) {
            EXPECT_THAT(traced, HasSubstr(c.trace));
        } else {
            EXPECT_THAT(traced, Not(HasSubstr("icap_ParseHTTPUrl")));
        }
    }
}

TEST_F(HttpReply, RealServerMessages)
{
    struct Case {
        const char* name;
        int kind;
        int status;
    } cases[] = {
        {"url_check-blocked-403.reply", 2, 403}, {"url_check-blocked-connect-403.reply", 2, 403},
        {"virus_scan-eicar-403.reply", 2, 403},  {"echo-get-200-echo.reply", 1, 0},
        {"echo-post-200-echo.reply", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_socket();
        std::string reply = fixture(c.name);
        size_t icap_end = reply.find("\r\n\r\n") + 4;
        ASSERT_EQ(parse(reply.substr(icap_end), reply.substr(0, icap_end)), 0);
        EXPECT_EQ(s_.result_kind, c.kind);
        EXPECT_EQ(s_.http_status, c.status);
        size_t http_end = reply.find("\r\n\r\n", icap_end) + 4;
        EXPECT_EQ(s_.http_hdr_len, http_end - icap_end);
    }
}

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64/base64.h"
#include "config/config.h"
#include "icap/icap.h"
#include "parse/parse.h"
#include "support/trace_capture.h"

using ::testing::HasSubstr;

namespace {

class HttpRequest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        parse_init(g_request_max_header);
        memset(cTempBuff, 'X', (size_t)g_request_max_header);  // no zero to lean on
        memset(&server_, 0, sizeof(server_));
        memset(&evt_, 0, sizeof(evt_));
        evt_.server = &server_;
        inet_pton(AF_INET, "192.0.2.7", &client_);
    }
    void TearDown() override
    {
        free(evt_.auth_user);
        free(evt_.https_host);
        parse_reset();
        config_reset();
    }

    // Rewrites head into an area of exactly cap bytes (default: the room the
    // rewriter asks for). Returns the code; the output in out_.
    int rewrite(const std::string& head, uint8_t flags, uint32_t body_len = 0, int cap = -1)
    {
        server_.flags = flags;
        evt_.body_len = body_len;
        std::vector<char> in(head.begin(), head.end());
        in.push_back('\0');
        int h = (int)head.size();
        if (cap < 0) {
            cap = h + icap_RequestHeadRoom(in.data(), h);
        }
        std::vector<char> area(cap);
        int n = 0;
        int rc = icap_DoReplaceHTTPRequestHeader(&evt_, area.data(), cap, &n, in.data(), h, &client_);
        out_.assign(area.data(), rc == 0 ? n : 0);
        return rc;
    }
    icap_server_t server_;
    icap_event_t evt_;
    struct in_addr client_;
    std::string out_;
    TraceCapture cap_;
};

}  // namespace

TEST_F(HttpRequest, RequestLine)
{
    struct Case {
        const char* line;
        int rc;
        int method;
        int version;
        const char* trace;
    } cases[] = {
        {"GET http://a/ HTTP/1.1", 0, 1, 3, nullptr},
        {"POST /x HTTP/1.0", 0, 4, 2, nullptr},
        {"GET / HTTP/0.9", 0, 1, 1, nullptr},
        {"FOO /x HTTP/1.1", 0, 22, 3, nullptr},
        {"GET / HTTP/1.1   ", 0, 1, 3, nullptr},  // trailing blanks
        {"GET / HTTP/1.1 \t ", 0, 1, 3, nullptr},
        {"GET\t/ HTTP/1.1", 0, 0, 0, "method err"},  // only a blank separates
        {"GET/x", 10, 0, 0, "ParseHTTPRequestLine: no method\n"},
        {"GE/T /x HTTP/1.1", 10, 0, 0, "ParseHTTPRequestLine: method err\n"},
        {"GET /x", 10, 0, 0, "ParseHTTPRequestLine: no version\n"},
        {"GET ", 10, 0, 0, "ParseHTTPRequestLine: no version\n"},
        {"GET /x foo", 10, 0, 0, "ParseHTTPRequestLine: version err\n"},
        {"", 10, 0, 0, "ParseHTTPRequestLine: no line end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        evt_.http_method = evt_.http_version = -1;
        cap_.fresh();
        int rc = rewrite(std::string(c.line) + "\r\nHost: a\r\n\r\n", 0);
        if (c.trace != nullptr) {
            EXPECT_EQ(rc, 10);
            EXPECT_THAT(cap_.fresh(), HasSubstr(c.trace));
            EXPECT_EQ(evt_.http_method, -1);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(evt_.http_method, c.method);
        EXPECT_EQ(evt_.http_version, c.version);
    }
}

TEST_F(HttpRequest, ConnectHost)
{
    struct Case {
        const char* line;
        uint8_t flags;
        int rc;
        const char* host;
    } cases[] = {
        {"CONNECT www-host:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www-host"},
        {"CONNECT www-host HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, "www-host"},
        {"CONNECT www-host:443 HTTP/1.1", 0, 0, nullptr},
        {"CONNECT www-host:443", SV_KEEP_CONNECT_HOST, 10, nullptr},  // no version part
        {"GET www-host:443 HTTP/1.1", SV_KEEP_CONNECT_HOST, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        free(evt_.https_host);
        evt_.https_host = nullptr;
        EXPECT_EQ(rewrite(std::string(c.line) + "\r\nHost: a\r\n\r\n", c.flags), c.rc);
        if (c.host == nullptr) {
            EXPECT_EQ(evt_.https_host, nullptr);
        } else {
            ASSERT_NE(evt_.https_host, nullptr);
            EXPECT_STREQ(evt_.https_host, c.host);
        }
    }
}

// Whole rewritten heads: which lines are dropped, replaced, extended or added.
TEST_F(HttpRequest, HeaderRules)
{
    const uint8_t CL = SV_CONTENT_LENGTH;
    const uint8_t XFF = SV_X_FORWARDED_FOR;
    struct Case {
        const char* name;
        const char* head;
        uint8_t flags;
        uint32_t body_len;
        const char* out;
    } cases[] = {
        {"nothing to do", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 0, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"CL off drops", "POST / HTTP/1.1\r\nContent-Length: 10\r\nHost: a\r\n\r\n", 0, 24,
         "POST / HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"CL off drops any case and blanks", "POST / HTTP/1.1\r\ncontent-length  : 10\r\n\r\n", 0, 24,
         "POST / HTTP/1.1\r\n\r\n"},
        {"tab before colon is no CL", "POST / HTTP/1.1\r\nContent-Length\t: 10\r\n\r\n", 0, 24,
         "POST / HTTP/1.1\r\nContent-Length\t: 10\r\n\r\n"},
        {"CL-like name", "POST / HTTP/1.1\r\nContent-Lengthy: 1\r\n\r\n", 0, 0,
         "POST / HTTP/1.1\r\nContent-Lengthy: 1\r\n\r\n"},
        {"CL on, body: kept", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n", CL, 114,
         "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n"},
        {"CL on, no body: zeroed", "GET / HTTP/1.1\r\nCONTENT-LENGTH: 10\r\nHost: a\r\n\r\n", CL, 0,
         "GET / HTTP/1.1\r\nContent-Length: 0\r\nHost: a\r\n\r\n"},
        {"CL on, body, none: framing subtracted", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", CL, 114,
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n"},
        {"CL on, no body, none", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", CL, 0,
         "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"},
        {"CL on, body shorter than framing", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", CL, 5,
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"},
        {"XFF extended", "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\nHost: a\r\n\r\n", XFF, 0,
         "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1, 192.0.2.7\r\nHost: a\r\n\r\n"},
        {"XFF any case, every line", "GET / HTTP/1.1\r\nx-forwarded-for : a\r\nX-FORWARDED-FOR: b\r\n\r\n", XFF, 0,
         "GET / HTTP/1.1\r\nx-forwarded-for : a, 192.0.2.7\r\nX-FORWARDED-FOR: b, 192.0.2.7\r\n\r\n"},
        {"XFF continued", "GET / HTTP/1.1\r\nX-Forwarded-For: a,\r\n\tb\r\n\r\n", XFF, 0,
         "GET / HTTP/1.1\r\nX-Forwarded-For: a,\r\n\tb, 192.0.2.7\r\n\r\n"},
        {"XFF off copied", "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n", 0, 0,
         "GET / HTTP/1.1\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n"},
        {"added lines: XFF before CL", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", CL | XFF, 114,
         "POST / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 192.0.2.7\r\nContent-Length: 100\r\n\r\n"},
        {"LF head", "GET / HTTP/1.1\nX-Forwarded-For: a\nHost: a\n\n", CL | XFF, 0,
         "GET / HTTP/1.1\nX-Forwarded-For: a, 192.0.2.7\nHost: a\nContent-Length: 0\n\n"},
        {"CR LF LF head", "GET / HTTP/1.1\r\nHost: a\r\n\n", CL | XFF, 0,
         "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 192.0.2.7\r\nContent-Length: 0\r\n\r\n"},
        {"LF CR LF head, LF-only XFF line", "GET / HTTP/1.1\nX-Forwarded-For: a\n\r\n", XFF, 0,
         "GET / HTTP/1.1\nX-Forwarded-For: a, 192.0.2.7\r\n\r\n"},
        {"text after the empty line is not copied", "GET / HTTP/1.1\r\n\r\nHost: a\r\n\r\n", 0, 0,
         "GET / HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewrite(c.head, c.flags, c.body_len), 0);
        EXPECT_EQ(out_, c.out);
    }
}

TEST_F(HttpRequest, ProxyAuthorization)
{
    auto b64 = [](const char* s) { return std::string(Base64_Encode(s)); };
    struct Case {
        std::string line;
        const char* user;
    } cases[] = {
        {"Proxy-Authorization: Basic " + b64("alice:secret"), "alice"},
        {"proxy-authorization \t:\t basic   " + b64("bob,x:pw"), "bob"},
        {"Proxy-Authorization: Basic " + b64("a:b,c"), "a"},
        {"Proxy-Authorization: Basic " + b64(":pw"), ""},
        {"Proxy-Authorization: Basic " + b64("nocolon"), nullptr},
        {"Proxy-Authorization: NTLM TlRMTVNTUAABAAAA", nullptr},
        {"Proxy-Authorization-Info: Digest x", nullptr},  // no ':' right after the name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        free(evt_.auth_user);
        evt_.auth_user = strdup("earlier");
        std::string head = "GET / HTTP/1.1\r\n" + c.line + "\r\nHost: a\r\n\r\n";
        EXPECT_EQ(rewrite(head, 0), 0);
        EXPECT_EQ(out_, head);  // the line itself is always copied
        if (c.user == nullptr) {
            EXPECT_EQ(evt_.auth_user, nullptr);
        } else {
            ASSERT_NE(evt_.auth_user, nullptr);
            EXPECT_STREQ(evt_.auth_user, c.user);
        }
    }
}

TEST_F(HttpRequest, ProxyAuthorizationOtherSchemeRefused)
{
    for (const char* value : {"Digest username=\"a\"", "", "Bas"}) {
        SCOPED_TRACE(value);
        cap_.fresh();
        EXPECT_EQ(rewrite(std::string("GET / HTTP/1.1\r\nProxy-Authorization: ") + value + "\r\n\r\n", 0), 10);
        EXPECT_THAT(cap_.fresh(), HasSubstr("ReplaceHTTPHeader: (Proxy-Authorization)\n"));
    }
}

// Credentials are read only up to the end of their header: "YWxp" alone is "ali",
// read on into the next line it would be "alice:pw".
TEST_F(HttpRequest, ProxyAuthorizationBoundedByHeader)
{
    EXPECT_EQ(rewrite("GET / HTTP/1.1\r\nProxy-Authorization: Basic YWxp\r\nY2U6cHc=\r\n\r\n", 0), 0);
    EXPECT_EQ(evt_.auth_user, nullptr);
}

TEST_F(HttpRequest, HeadWithoutEmptyLine)
{
    EXPECT_EQ(rewrite("GET / HTTP/1.1\r\nHost: a\r\n", 0), 10);
    EXPECT_THAT(cap_.fresh(), HasSubstr("ReplaceHTTPHeader: not found headerend\n"));
}

// Every X-Forwarded-For line grows, and so do zeroed Content-Length lines: the room
// asked for must cover the worst head, and a too small area fails instead of overflowing.
TEST_F(HttpRequest, OutputRoom)
{
    std::string head = "GET / HTTP/1.1\n";
    for (int i = 0; i < 40; i++) {
        head += i % 2 ? "x-forwarded-for:\n" : "content-length:\n";
    }
    head += "\r\n";
    EXPECT_EQ(rewrite(head, SV_X_FORWARDED_FOR | SV_CONTENT_LENGTH), 0);
    EXPECT_THAT(out_, HasSubstr("x-forwarded-for:, 192.0.2.7\r\n"));
    EXPECT_THAT(out_, HasSubstr("Content-Length: 0\r\n"));
    int need = (int)out_.size();

    EXPECT_EQ(rewrite(head, SV_X_FORWARDED_FOR | SV_CONTENT_LENGTH, 0, need), 0);
    cap_.fresh();
    EXPECT_EQ(rewrite(head, SV_X_FORWARDED_FOR | SV_CONTENT_LENGTH, 0, need - 1), 10);
    EXPECT_THAT(cap_.fresh(), HasSubstr("ReplaceHTTPHeader: output area too small"));
}

// The room found from the length alone holds for heads of nothing but the shortest
// lines that grow, with the longest client address and the longer line end added.
TEST_F(HttpRequest, RoomFromLengthHolds)
{
    inet_pton(AF_INET, "255.255.255.255", &client_);
    for (const char* line :
         {"x-forwarded-for:\n", "X-Forwarded-For:\r\n", "content-length:\n", "Content-Length:\r\n"}) {
        for (int lines : {0, 1, 60}) {
            std::string head = "GET / HTTP/1.0\n";
            for (int i = 0; i < lines; i++) {
                head += line;
            }
            head += "\r\n";
            int h = (int)head.size();
            EXPECT_EQ(rewrite(head, SV_X_FORWARDED_FOR | SV_CONTENT_LENGTH, 0, h + icap_RequestHeadRoomMax(h)), 0)
                << lines << " of " << line;
        }
    }
}

// The rewriter appends at out + *out_len and advances it.
TEST_F(HttpRequest, AppendsAtOutputLength)
{
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    std::vector<char> area(100, '#');
    int n = 5;
    ASSERT_EQ(icap_DoReplaceHTTPRequestHeader(&evt_, area.data(), (int)area.size(), &n, head.c_str(), (int)head.size(),
                                              &client_),
              0);
    EXPECT_EQ(n, 5 + (int)head.size());
    EXPECT_EQ(std::string(area.data(), n), "#####" + head);
}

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
using namespace std::string_literals;

namespace {

const std::string kIcapHead = "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=60\r\n\r\n";

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(ZZ_FIXTURE_DIR) + "/c-icap/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string chunked(const std::string& data)
{
    char size[16];
    snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n0\r\n\r\n";
}

class HttpResponse : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        icap_servers_reset();
        s_.result_kind = 2;
        s_.icap_status = 200;
        s_.events = &w_;
        w_.socket = &s_;
    }
    void TearDown() override
    {
        icap_servers_reset();
        config_reset();
    }

    // Frames a whole reply (ICAP head, HTTP head, chunked body) in an exact receive
    // buffer as the receiver leaves it, then rewrites it into an output buffer of
    // exactly the capacity the completion step gives.
    int rewrite(const std::string& reply, int http_version)
    {
        rbuf_.assign(reply.begin(), reply.end());
        s_.rbuf = rbuf_.data();
        s_.readnext = s_.parsepos = static_cast<uint32_t>(rbuf_.size());
        char term[5];
        int icap_end = icap_FindEndString(s_.rbuf, static_cast<int>(rbuf_.size()), term);
        s_.icap_hdr_len = static_cast<uint32_t>(icap_end + strlen(term));
        int http_end =
            icap_FindEndString(s_.rbuf + s_.icap_hdr_len, static_cast<int>(rbuf_.size() - s_.icap_hdr_len), term);
        s_.http_hdr_len = static_cast<uint32_t>(http_end + strlen(term));
        EXPECT_GE(icap_end, 0);
        EXPECT_GE(http_end, 0);
        w_.http_version = http_version;
        int cap = static_cast<int>(s_.parsepos - s_.icap_hdr_len) +
                  icap_ResponseHeadRoom(s_.rbuf + s_.icap_hdr_len, static_cast<int>(s_.http_hdr_len));
        out_.assign(cap, '\xee');
        int len = -1;
        int code = icap_DoReplaceHTTPResponse(&s_, &w_, out_.data(), cap, &len);
        result_ = code == 0 ? std::string(out_.data(), len) : std::string();
        return code;
    }

    int rewrite_http(const std::string& http, int http_version) { return rewrite(kIcapHead + http, http_version); }

    TraceCapture cap_;
    icap_socket_t s_{};
    icap_event_t w_{};
    std::vector<char> rbuf_;
    std::vector<char> out_;
    std::string result_;
};

}  // namespace

TEST_F(HttpResponse, FormFollowsTheClientVersion)
{
    const std::string body = "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
    struct Case {
        std::string head;
        std::string body;
        int version;
        std::string expect;
        int version_after;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n", body, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/plain\r\n\r\nhelloabc", 2},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n", body, 1,
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/plain\r\n\r\nhelloabc", 1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n\r\n", body, 3,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 3},
        // An HTTP/1.0 response reaches an HTTP/1.1 client in the HTTP/1.0 form.
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", body, 3,
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nhelloabc", 2},
        {"HTTP/1.0 204 No Content\r\n\r\n", "", 2, "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n", 2},
        // Received Transfer-Encoding lines are kept only for HTTP/1.1.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", body, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhelloabc", 2},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", body, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhelloabc", 2},
        // Line ends of written lines: LF only after two bare LF.
        {"HTTP/1.1 200 OK\nX: y\n\n", body, 2, "HTTP/1.1 200 OK\nX: y\nContent-Length: 8\n\nhelloabc", 2},
        {"HTTP/1.1 200 OK\nX: y\r\n\n", body, 2, "HTTP/1.1 200 OK\nX: y\r\nContent-Length: 8\r\n\r\nhelloabc", 2},
        // A folded Content-Length goes with its continuation; other folds pass unchanged.
        {"HTTP/1.1 200 OK\r\nContent-length :\r\n 77\r\nX-A: 1\r\n\t2\r\n\r\n", body, 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nX-A: 1\r\n\t2\r\n\r\nhelloabc", 2},
        // Data that begins with blanks is copied from its first byte; extensions and
        // trailers are dropped; LF-only framing.
        {"HTTP/1.1 200 OK\r\n\r\n", "3;ext=1\r\n \tx\r\n2\n\nz\n0\r\nTrailer: t\r\n\r\n", 2,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n \tx\nz", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        ASSERT_EQ(rewrite_http(c.head + c.body, c.version), 0);
        EXPECT_EQ(result_, c.expect);
        EXPECT_EQ(w_.http_version, c.version_after);
    }
}

// An HTTP/1.1 client gets exactly one chunked, as the last coding: received codings
// other than chunked stay in their lines, and the added line comes after them.
TEST_F(HttpResponse, ChunkedOnceAndLast)
{
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    const std::string type = "Content-Type: text/html\r\n";
    const std::string te = "Transfer-Encoding: chunked\r\n";
    struct Case {
        std::string lines;   // received, between the status line and the type line
        std::string expect;  // sent there instead
    } cases[] = {
        {"Transfer-Encoding: chunked\r\n", ""},
        {"transfer-encoding :CHUNKED \r\n", ""},
        {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: gzip\r\n"},
        {"Transfer-Encoding: gzip, chunked\r\n", "Transfer-Encoding: gzip\r\n"},
        {"Transfer-Encoding: chunked , gzip\r\n", "Transfer-Encoding: gzip\r\n"},
        {"Transfer-Encoding: gzip,chunked,deflate\r\n", "Transfer-Encoding: gzip,deflate\r\n"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip\r\n"},
        {"Transfer-Encoding: chunked, chunked\r\n", ""},
        {"Transfer-Encoding: , chunked,\r\n", ""},  // nothing left but empty elements
        {"Transfer-Encoding: gzip,, chunked\r\n", "Transfer-Encoding: gzip\r\n"},
        {"Transfer-Encoding:chunked,\r\n gzip,chunked\r\n", "Transfer-Encoding:gzip\r\n"},
        {"Transfer-Encoding: x;p=\"a,chunked\", chunked\r\n", "Transfer-Encoding: x;p=\"a,chunked\"\r\n"},
        {"Transfer-Encoding: chunkedx\r\n", "Transfer-Encoding: chunkedx\r\n"},
        {"Transfer-Encoding: gzip,,\r\n", "Transfer-Encoding: gzip,,\r\n"},  // no chunked: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ASSERT_EQ(rewrite_http("HTTP/1.1 200 OK\r\n" + c.lines + type + "\r\n" + body, 3), 0);
        EXPECT_EQ(result_, "HTTP/1.1 200 OK\r\n" + c.expect + type + te + "\r\n" + body);
    }
}

// A message without a body is complete for every client: it gets Content-Length 0
// and no Transfer-Encoding, so an HTTP/1.1 client does not wait for a last chunk.
TEST_F(HttpResponse, NoBodyIsComplete)
{
    struct Case {
        std::string head;
        int version;
        std::string expect;
    } cases[] = {
        {"HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", 3,
         "HTTP/1.1 302 Found\r\nLocation: http://x/\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.1 302 Found\nContent-Length: 12\nTransfer-Encoding: gzip, chunked\nX: y\n\n", 3,
         "HTTP/1.1 302 Found\nContent-Length: 0\nX: y\n\n"},
        {"HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", 2,
         "HTTP/1.1 302 Found\r\nLocation: http://x/\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        ASSERT_EQ(rewrite_http(c.head, c.version), 0);
        EXPECT_EQ(result_, c.expect);
        EXPECT_EQ(w_.http_version, c.version);  // the client's version stays for the completion
    }
}

TEST_F(HttpResponse, ManyContentLengthLinesFitTheRoom)
{
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 10; i++) {
        head += "Content-Length:0\r\n";
    }
    head += "\r\n";
    std::string data(100000, 'd');
    ASSERT_EQ(rewrite_http(head + chunked(data), 2), 0);
    std::string expect = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 10; i++) {
        expect += "Content-Length: 100000\r\n";
    }
    EXPECT_EQ(result_, expect + "\r\n" + data);
    EXPECT_EQ(icap_ResponseHeadRoom(head.data(), static_cast<int>(head.size())), 30 + 10 * 24);
}

TEST_F(HttpResponse, HeadThatDoesNotFitFails)
{
    icap_event_t w{};
    w.http_version = 2;
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    int need = static_cast<int>(head.size()) + 19;  // plus "Content-Length: 8\r\n"
    for (int room : {need, need - 1, 0}) {
        SCOPED_TRACE(room);
        std::vector<char> out(room);
        int written = 0;
        int rc = icap_ReplaceHTTPheader(&w, out.data(), room, &written, head.data(), static_cast<int>(head.size()), 8);
        EXPECT_EQ(rc, room == need ? 0 : 6);
        EXPECT_EQ(written, room == need ? need : 0);
    }
}

TEST_F(HttpResponse, BrokenHeads)
{
    icap_event_t w{};
    w.http_version = 2;
    struct Case {
        std::string head;
        const char* trace;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n", "ReplaceHTTPheader: not found headerend\n"},
        {"HTTP/1.0 200 OK\r\nContent-Length: \0 5\r\n\r\n"s,
         "ReplaceHTTPheader: not found headerend(Content-Length)\n"},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: \0\r\n\r\n"s,
         "ReplaceHTTPheader: not found headerend(Transfer-Encoding)\n"},
        {"HTTP/1.0 200 OK\r\nConnection: \0\r\n\r\n"s, "ReplaceHTTPheader: FindNextLine error.(C,-1,"},
        {"HTTP/1.0 200 OK\r\nX: \0\r\n\r\n"s, "ReplaceHTTPheader: not found headerend\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        std::vector<char> in(c.head.begin(), c.head.end());
        std::vector<char> out(c.head.size() + 30);
        int written = 0;
        cap_.fresh();
        EXPECT_EQ(icap_ReplaceHTTPheader(&w, out.data(), static_cast<int>(out.size()), &written, in.data(),
                                         static_cast<int>(in.size()), 0),
                  6);
        EXPECT_THAT(cap_.fresh(), HasSubstr(c.trace));
    }
}

TEST_F(HttpResponse, ConnectionTokens)
{
    struct Case {
        const char* line;
        uint32_t bits;
    } cases[] = {
        {"Connection: close", 0x01},
        {"Connection:close", 0x01},
        {"connection: \tKeep-Alive", 0x02},
        {"Connection: foo, keep-alive", 0x00},  // not directly after the comma
        {"Connection: foo,keep-alive", 0x02},
        {"Connection: close,keep-alive", 0x03},
        {"Proxy-Connection: keep-alive", 0x02},
        {"Proxy-connection : close", 0x01},
        {"Connection: clos", 0x00},
        {"Connection: upgrade", 0x00},
        {"X-Connection: close", 0x00},
        {"Connection: foo,\r\n close", 0x00},     // the window starts at the line end
        {"Connection: foo,\r\n\tx,close", 0x01},  // commas on continuation lines count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        s_.http_connection = 0;
        std::string head = std::string("HTTP/1.1 200 OK\r\n") + c.line + "\r\n\r\n";
        ASSERT_EQ(rewrite_http(head + chunked("x"), 2), 0);
        EXPECT_EQ(s_.http_connection, c.bits);
        EXPECT_THAT(result_, HasSubstr(std::string(c.line) + "\r\n"));  // copied unchanged
    }
}

TEST_F(HttpResponse, ConnectionWindowStopsAtTheHeadEnd)
{
    icap_event_t w{};
    icap_socket_t s{};
    w.socket = &s;
    w.http_version = 3;
    // "close" right at the end of the head: the window holds only what is there.
    std::string text = "HTTP/1.1 200 OK\nConnection:x,close\n\n";
    std::vector<char> head(text.begin(), text.end());
    std::vector<char> out(head.size() + 40);
    int written = 0;
    ASSERT_EQ(icap_ReplaceHTTPheader(&w, out.data(), static_cast<int>(out.size()), &written, head.data(),
                                     static_cast<int>(head.size()), 0),
              0);
    EXPECT_EQ(s.http_connection, 0x01u);
}

TEST_F(HttpResponse, DatabaseUpdateMark)
{
    struct Case {
        const char* regex;
        int icap_status;
        int http_status;
        int select_sv;
        int servers;
        int dbupdate;
        const char* location;
        int code;
        bool mark;
    } cases[] = {
        {"dbupdate", 200, 302, 0, 2, 0, "http://f/block.cgi?cat=dbupdate", 0, true},
        {"dbupdate", 200, 302, 0, 2, 0, "http://f/block.cgi?cat=adult", 0, false},
        {"dbupdate", 200, 302, 0, 2, 0, "http://dbupdate/block.cgi?cat=x", 0, false},  // only after block.cgi
        {"^\\\\?cat=db", 200, 302, 0, 2, 0, "http://f/block.cgi?cat=db", 0, true},     // backslash runs collapse
        {"db\\\\.upd", 200, 302, 0, 2, 0, "http://f/block.cgi?db.upd", 0, true},
        {"dbupdate", 200, 301, 0, 2, 0, "http://f/block.cgi?cat=dbupdate", 0, false},  // not a 302
        {"dbupdate", 204, 302, 0, 2, 0, "http://f/block.cgi?cat=dbupdate", 0, false},  // not an ICAP 200
        {"dbupdate", 200, 302, 0, 1, 0, "http://f/block.cgi?cat=dbupdate", 0, false},  // one server, no setting
        {"dbupdate", 200, 302, 0, 1, 1, "http://f/block.cgi?cat=dbupdate", 0, true},
        {"dbupdate", 200, 302, 1, 1, 1, "http://f/block.cgi?cat=dbupdate", 0, true},
        {"dbupdate", 200, 302, 1, 0, 0, "http://f/block.cgi?cat=dbupdate", 0, false},
        {nullptr, 200, 302, 0, 2, 0, "http://f/block.cgi?cat=dbupdate", 0, false},
        {"(", 200, 302, 0, 2, 0, "http://f/block.cgi?cat=dbupdate", 6, false},
        {"(", 200, 302, 0, 2, 0, "http://f/other.cgi?cat=dbupdate", 0, false},  // never compiled
        {"dbupdate", 200, 302, 0, 2, 0, " \thttp://f/block.cgi?cat=dbupdate \t", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.regex ? c.regex : "(none)") + " " + c.location);
        config_reset();
        g_icap_dbupdate_regex = c.regex ? strdup(c.regex) : nullptr;
        if (c.select_sv == 0) {
            g_server_num = c.servers;
            g_dbupdate_cnt = c.dbupdate;
        } else {
            g_server2_num = c.servers;
            g_dbupdate_cnt2 = c.dbupdate;
        }
        w_.select_sv = c.select_sv;
        s_.icap_status = c.icap_status;
        s_.http_status = c.http_status;
        s_.flags = 0;
        cap_.fresh();
        std::string head = std::string("HTTP/1.1 302 Found\r\nLocation:") + c.location + "\r\n\r\n";
        ASSERT_EQ(rewrite_http(head, 2), c.code);
        EXPECT_EQ((s_.flags & SOCK_DBUPDATE) != 0, c.mark);
        if (c.code != 0) {
            EXPECT_THAT(cap_.fresh(), HasSubstr("Invalid regular expression ("));
        } else {
            EXPECT_THAT(result_, HasSubstr(std::string("Location:") + c.location + "\r\n"));
        }
        g_server_num = g_server2_num = 0;
    }
}

TEST_F(HttpResponse, BrokenChunks)
{
    struct Case {
        std::string body;
        const char* trace;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n", "ConvertHTTPBody: not found chunk-bodyend\n"},
        {"\r\n5\r\nhello\r\n0\r\n\r\n", "ConvertHTTPBody: null line cbSizeOfDataPart=0\n"},
        {"5\r\nhello\r\n\r\n", "ConvertHTTPBody: null line cbSizeOfDataPart=5\n"},
        {"ffffffff\r\nhello\r\n\r\n", "ConvertHTTPBody: chunk beyond body end"},
        {"a\r\nhello\r\n\r\n", "ConvertHTTPBody: chunk beyond body end"},
        {"ffffffffffffffffff\r\nx\r\n\r\n", "ConvertHTTPBody: chunk beyond body end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        cap_.fresh();
        EXPECT_EQ(rewrite_http("HTTP/1.1 200 OK\r\n\r\n" + c.body, 2), 6);
        EXPECT_THAT(cap_.fresh(), HasSubstr(c.trace));
    }
}

TEST_F(HttpResponse, ConvertBodyBounds)
{
    icap_event_t w{};
    w.http_version = 2;
    struct Case {
        std::string body;
        int code;
        std::string data;
    } cases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", 0, "abc"},
        {"3\r\nabc\n\n", 6, ""},             // a blank line where the next size is due
        {"5\r\nab\r\n\r\n", 0, "ab\r\n\r"},  // data then one byte: the body ends, no last chunk
        {"2\r\nab\r\n\r\n", 6, ""},          // then an empty chunk-size line
        {"\n\n", 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.body));
        std::vector<char> b(c.body.begin(), c.body.end());
        int n = 0;
        ASSERT_EQ(icap_ConvertHTTPBody(&w, &n, b.data(), static_cast<int>(b.size())), c.code);
        if (c.code == 0) {
            EXPECT_EQ(std::string(b.data(), n), c.data);
        }
    }
}

TEST_F(HttpResponse, OtherMessagesPassUnchanged)
{
    std::string reply = fixture("echo-post-200-echo.reply");
    s_.result_kind = 1;
    ASSERT_EQ(rewrite(reply, 2), 0);
    EXPECT_EQ(result_, reply.substr(reply.find("\r\n\r\n") + 4));  // body still chunked

    std::vector<char> small(10);
    int len = 0;
    EXPECT_EQ(icap_DoReplaceHTTPResponse(&s_, &w_, small.data(), 10, &len), 6);
}

TEST_F(HttpResponse, RealBlockPages)
{
    for (const char* name : {"url_check-blocked-403.reply", "virus_scan-eicar-403.reply"}) {
        SCOPED_TRACE(name);
        std::string reply = fixture(name);
        size_t icap_end = reply.find("\r\n\r\n") + 4;
        size_t http_end = reply.find("\r\n\r\n", icap_end) + 4;
        std::string head = reply.substr(icap_end, http_end - icap_end);
        std::string chunks = reply.substr(http_end);
        size_t size_end = chunks.find("\r\n");
        size_t size = std::stoul(chunks.substr(0, size_end), nullptr, 16);
        std::string data = chunks.substr(size_end + 2, size);
        ASSERT_EQ(data.substr(data.size() - 2), std::string(2, '\0'));

        // HTTP/1.0 client, and an HTTP/1.1 client of this HTTP/1.0 page: exact length.
        for (int version : {2, 3}) {
            s_.http_connection = 0;
            ASSERT_EQ(rewrite(reply, version), 0);
            std::string expect =
                head.substr(0, head.size() - 2) + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + data;
            EXPECT_EQ(result_, expect);
            EXPECT_EQ(w_.http_version, 2);
            EXPECT_EQ(s_.http_connection, 0x01u);  // Connection: close
        }

        // The same page as HTTP/1.1 for an HTTP/1.1 client stays chunked.
        std::string v11 = reply;
        v11.replace(icap_end, 8, "HTTP/1.1");
        ASSERT_EQ(rewrite(v11, 3), 0);
        std::string head11 = v11.substr(icap_end, http_end - icap_end);
        EXPECT_EQ(result_, head11.substr(0, head11.size() - 2) + "Transfer-Encoding: chunked\r\n\r\n" + chunks);
    }
}

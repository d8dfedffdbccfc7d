#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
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

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(ZZ_FIXTURE_DIR) + "/c-icap/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReplyHead : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        parse_init(g_request_max_header);
        memset(cTempBuff, 'X', (size_t)g_request_max_header);  // no zero to lean on
    }
    void TearDown() override
    {
        free(s_.category);
        parse_reset();
        config_reset();
    }

    // Puts the reply into an exactly sized receive buffer and parses its ICAP head.
    int parse(const std::string& reply)
    {
        rbuf_.assign(reply.begin(), reply.end());
        s_.rbuf = rbuf_.data();
        s_.readnext = static_cast<uint32_t>(rbuf_.size());
        s_.parsepos = 0;
        char term[5];
        int end = icap_FindEndString(s_.rbuf, static_cast<int>(s_.readnext), term);
        EXPECT_GE(end, 0) << "test reply without a head end";
        return end < 0 ? -100 : icap_DoParseReplyHeader(&s_, end);
    }

    // Parses a 200 reply carrying the given header lines.
    int headers(const std::string& lines) { return parse("ICAP/1.0 200 OK\r\n" + lines + "\r\n"); }

    TraceCapture cap_;
    icap_socket_t s_{};
    std::vector<char> rbuf_;
};

}  // namespace

TEST_F(ReplyHead, StatusLine)
{
    struct Case {
        std::string line;
        int code;
        int status;
        int kind;
        const char* trace;
    } cases[] = {
        {"ICAP/1.0 204 No Content", 0, 204, 1, nullptr},
        {"ICAP/1.0 200 OK", 0, 200, 0, nullptr},
        {"ICAP/1.0 500 Server Error", 0, 500, 3, nullptr},
        {"ICAP/1.0 \t 404 Not Found", 0, 404, 3, nullptr},
        {"ICAP/1.0", 6, 0, 0, "ParseResponseLine: no version\n"},
        {"ICAP/1.0 OK", 6, 0, 0, "ParseResponseLine: no status code\n"},
        {"ICAP/1.x 200 OK", 6, 0, 0, "ParseResponseLine: version err\n"},
        // The version is read from the first word only, never from what follows it.
        {"ICAP 1.0 204 No Content", 6, 0, 0, "ParseResponseLine: version err\n"},
        {"X 2041.0 OK", 6, 0, 0, "ParseResponseLine: version err\n"},
        {"", 6, 0, 0, "ParseResponseLine: no line end\n"},
        // The code is read within its line, a folded line joined, a NUL ends the text.
        {"ICAP/1.0 2\n5: x", 0, 200, 0, nullptr},
        {"ICAP/1.0\r\n 204 No Content", 0, 204, 1, nullptr},
        {std::string("ICAP/1.0 204\0 x", 15), 6, 0, 0, "ParseResponseLine: no line end\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        s_ = icap_socket_t{};
        cap_.fresh();
        EXPECT_EQ(parse(c.line + "\r\n\r\n"), c.code);
        EXPECT_EQ(s_.icap_status, c.status);
        EXPECT_EQ(s_.result_kind, c.kind);
        EXPECT_EQ(s_.icap_hdr_len, c.line.size() + 4);
        if (c.trace != nullptr) {
            EXPECT_THAT(cap_.fresh(), HasSubstr(c.trace));
        }
    }
}

TEST_F(ReplyHead, HeadEndMustBeAtTheGivenOffset)
{
    std::vector<char> b = {'I', 'C', 'A', 'P', '/', '1', '.', '0', ' ', '2', '0', '0', '\r', '\n', '\r'};
    s_.rbuf = b.data();
    s_.readnext = static_cast<uint32_t>(b.size());
    EXPECT_EQ(icap_DoParseReplyHeader(&s_, 12), 6);  // "\r\n\r" is no terminator
    EXPECT_THAT(cap_.fresh(), HasSubstr("ParseReplyHeader: no header end\n"));
}

TEST_F(ReplyHead, TerminatorKindsSetTheHeadLength)
{
    for (std::string term : {"\r\n\r\n", "\r\n\n", "\n\r\n", "\n\n"}) {
        SCOPED_TRACE(testing::PrintToString(term));
        s_ = icap_socket_t{};
        std::string eol = term.substr(0, term[0] == '\r' ? 2 : 1);
        std::string head = "ICAP/1.0 200 OK" + eol + "Connection: close" + term;
        ASSERT_EQ(parse(head + "HTTP"), 0);
        EXPECT_EQ(s_.icap_hdr_len, head.size());
        EXPECT_EQ(s_.connection, 1);
    }
}

TEST_F(ReplyHead, HeaderNameMatching)
{
    struct Case {
        const char* line;
        int connection;
    } cases[] = {
        {"connection : close", 1},                                   // any case, blanks before the colon
        {"CONNECTION:close", 1},        {"Connection\t: close", 0},  // a tab before the colon: not this header
        {"Connection-Extra: close", 0}, {"Connection:", 0},          // empty value: nothing to check
        {"Connection:  \t ", 0},        {"Connection: close \t", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        s_ = icap_socket_t{};
        EXPECT_EQ(headers(std::string(c.line) + "\r\n"), 0);
        EXPECT_EQ(s_.connection, c.connection);
    }
}

TEST_F(ReplyHead, EncapsulatedSections)
{
    struct Case {
        const char* value;
        int code;
        int req_hdr, has_req_hdr, req_body, has_req_body;
        int res_hdr, has_res_hdr, res_body, has_res_body;
        int opt_body, has_opt_body, null_body, has_null_body;
    } cases[] = {
        {"req-hdr=0, null-body=170", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 170, 1},
        {"res-hdr=0, res-body=233", 0, 0, 0, 0, 0, 0, 1, 233, 1, 0, 0, 0, 0},
        {"res-body=65535", 0, 0, 0, 0, 0, 0, 0, 65535, 1, 0, 0, 0, 0},
        {"res-body=65536", 0, 0, 0, 0, 0, 0, 0, 65536, 0, 0, 0, 0, 0},
        {"req-body=99999999999", 0, 0, 0, INT_MAX, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"req-hdr=0,req-body=412", 0, 0, 1, 412, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"opt-body=0", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
        {"null-body==7", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1},
        {"REQ-BODY=5", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // name must be lower case
        {"req-body", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},    // no separator, no number
        {"req-body=x", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"other=1, res-body=9", 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 0},
        {"res-hdr=0,, res-body=1", 6, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {"null-body=0,", 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        s_ = icap_socket_t{};
        cap_.fresh();
        EXPECT_EQ(headers(std::string("Encapsulated: ") + c.value + "\r\n"), c.code);
        EXPECT_EQ(s_.enc_req_hdr, c.req_hdr);
        EXPECT_EQ(s_.has_req_hdr, c.has_req_hdr);
        EXPECT_EQ(s_.enc_req_body, c.req_body);
        EXPECT_EQ(s_.has_req_body, c.has_req_body);
        EXPECT_EQ(s_.enc_res_hdr, c.res_hdr);
        EXPECT_EQ(s_.has_res_hdr, c.has_res_hdr);
        EXPECT_EQ(s_.enc_res_body, c.res_body);
        EXPECT_EQ(s_.has_res_body, c.has_res_body);
        EXPECT_EQ(s_.enc_opt_body, c.opt_body);
        EXPECT_EQ(s_.has_opt_body, c.has_opt_body);
        EXPECT_EQ(s_.enc_null_body, c.null_body);
        EXPECT_EQ(s_.has_null_body, c.has_null_body);
        if (c.code != 0) {
            EXPECT_THAT(cap_.fresh(), HasSubstr("EncapsulatedCheck(n: -1)\n"));
        }
    }
}

TEST_F(ReplyHead, TokenLists)
{
    struct Case {
        const char* line;
        int code;
        int connection;
        int methods;
        int flags;
        const char* trace;
    } cases[] = {
        {"Connection: keep-alive, close", 0, 1, 0, 0, nullptr},  // the last word wins
        {"Connection: close, Keep-Alive", 0, 2, 0, 0, nullptr},
        {"Connection: closed", 0, 1, 0, 0, nullptr},  // prefixes match
        {"Connection: upgrade", 0, 0, 0, 0, nullptr},
        {"Connection: close,", 6, 1, 0, 0, "ConnectionCheck(n: -1)\n"},
        {"Methods: REQMOD, RESPMOD", 0, 0, METHOD_REQMOD | METHOD_RESPMOD, 0, "MethodsCheck(not support: respmod)\n"},
        {"Methods: RESPMOD", 0, 0, METHOD_RESPMOD, 0, "MethodsCheck(not support: respmod)\n"},
        {"Methods: REQMOD, MODIFY", 0, 0, METHOD_REQMOD, 0, "MethodsCheck(unknown method: MODIFY)\n"},
        {"Methods: OPTIONS, rspmod", 0, 0, METHOD_OPTIONS | METHOD_RESPMOD, 0, "MethodsCheck(not support: rspmod)\n"},
        {"Methods: REQMOD,", 6, 0, METHOD_REQMOD, 0, "MethodsCheck(n: -1)\n"},
        {"Allow: 204, 206", 0, 0, 0, 0, "AllowCheck(not support: 206)\n"},
        {"Allow: , 204", 6, 0, 0, 0, "AllowCheck(n: -1)\n"},
        {"X-Include: X-Client-IP, X-NS-Categories-Name", 0, 0, 0, SOCK_XINCLUDE,
         "XIncludeCheck(unknown: X-Client-IP)\n"},
        {"X-Include: x-ns-categories-na", 0, 0, 0, SOCK_XINCLUDE, nullptr},
        {"X-Include: X-NS-Categories", 0, 0, 0, 0, "XIncludeCheck(unknown: X-NS-Categories)\n"},
        {"X-Include: a,  ,b", 6, 0, 0, 0, "XIncludeCheck(n: -1)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        s_ = icap_socket_t{};
        cap_.fresh();
        EXPECT_EQ(headers(std::string(c.line) + "\r\n"), c.code);
        EXPECT_EQ(s_.connection, c.connection);
        EXPECT_EQ(s_.methods, c.methods);
        EXPECT_EQ(s_.flags, c.flags);
        std::string traced = cap_.fresh();
        if (c.trace != nullptr) {
            EXPECT_THAT(traced, HasSubstr(c.trace));
        }
        if (c.trace == nullptr || strstr(c.trace, "unknown method") == nullptr) {
            EXPECT_THAT(traced, Not(HasSubstr("unknown method")));
        }
    }
}

TEST_F(ReplyHead, NumericValues)
{
    struct Case {
        int config_ttl;
        const char* line;
        int code;
        int ttl;
        int max_conn;
        const char* trace;
    } cases[] = {
        {60, "Options-TTL: 3600", 0, 70, -9, nullptr},
        {60, "Options-TTL: 60", 0, 70, -9, nullptr},
        {60, "Options-TTL: 30", 0, 30, -9, nullptr},
        {0, "Options-TTL: 3600", 0, 3600, -9, nullptr},
        {60, "Options-TTL: soon", 0, -9, -9, nullptr},
        {60, "Options-TTL: -5", 6, -9, -9, "OptionsTTLCheck(nValue: -5)\n"},
        {60, "Max-Connections: 0", 0, -9, 0, nullptr},
        {60, "Max-Connections: 25", 0, -9, 25, nullptr},
        {60, "Max-Connections: many", 0, -9, -9, nullptr},
        {60, "Max-Connections: -1", 6, -9, -9, "MaxConnectionsCheck(nValue: -1)\n"},
        {60, "Content-Length: 12", 0, -9, -9, nullptr},
        {60, "Content-Length: none", 0, -9, -9, nullptr},
        {60, "Content-Length: -3", 6, -9, -9, "ContentLengthCheck(nValue: -3)\n"},
        {60, "Transfer-Ignore: exe, com", 0, -9, -9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        s_ = icap_socket_t{};
        s_.options_ttl = -9;
        s_.max_connections = -9;
        g_options_ttl = c.config_ttl;
        cap_.fresh();
        EXPECT_EQ(headers(std::string(c.line) + "\r\n"), c.code);
        EXPECT_EQ(s_.options_ttl, c.ttl);
        EXPECT_EQ(s_.max_connections, c.max_conn);
        if (c.trace != nullptr) {
            EXPECT_THAT(cap_.fresh(), HasSubstr(c.trace));
        }
    }
}

TEST_F(ReplyHead, CategoryIsCutAndTheLaterHeaderWins)
{
    std::string long_value(500, 'c');
    ASSERT_EQ(headers("X-NS-Categories-Name: " + long_value + "\r\n"), 0);
    ASSERT_NE(s_.category, nullptr);
    EXPECT_EQ(std::string(s_.category), long_value.substr(0, 400));

    ASSERT_EQ(headers("X-NS-Categories-Name: news\r\nX-iFilter-Result:  adult \r\n"), 0);
    EXPECT_STREQ(s_.category, "adult");
}

TEST_F(ReplyHead, ErrorStopsAtThatHeader)
{
    EXPECT_EQ(headers("Connection: close\r\nOptions-TTL: -1\r\nMax-Connections: 5\r\n"), 6);
    EXPECT_EQ(s_.connection, 1);
    EXPECT_EQ(s_.max_connections, 0);
}

TEST_F(ReplyHead, LongestHeaderLine)
{
    int max = g_request_max_header - 1;
    std::string name = "X-Long: ";
    EXPECT_EQ(headers(name + std::string(max - name.size(), 'v') + "\r\n"), 0);
    cap_.fresh();
    EXPECT_EQ(headers(name + std::string(max + 1 - name.size(), 'v') + "\r\n"), 6);
    EXPECT_THAT(cap_.fresh(), HasSubstr("ParseReplyHeader: no line end\n"));
    // Folded lines count joined.
    std::string half(max / 2 + 2, 'w');
    EXPECT_EQ(headers(name + half + "\r\n " + half + "\r\n"), 6);
}

TEST_F(ReplyHead, RealServerHeads)
{
    struct Case {
        const char* name;
        int status;
        int kind;
        int connection;
    } cases[] = {
        {"options-echo.reply", 200, 0, 0},
        {"options-url_check.reply", 200, 0, 0},
        {"options-virus_scan.reply", 200, 0, 0},
        {"echo-get-204.reply", 204, 1, 2},
        {"echo-get-200-echo.reply", 200, 0, 2},
        {"echo-post-200-echo.reply", 200, 0, 2},
        {"url_check-allowed-204.reply", 204, 1, 2},
        {"url_check-blocked-403.reply", 200, 0, 2},
        {"url_check-blocked-connect-403.reply", 200, 0, 2},
        {"virus_scan-clean-204.reply", 204, 1, 2},
        {"virus_scan-eicar-403.reply", 200, 0, 2},
        {"unknown-service-404.reply", 404, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = fixture(c.name);
        ASSERT_FALSE(reply.empty());
        s_ = icap_socket_t{};
        cap_.fresh();
        ASSERT_EQ(parse(reply), 0);
        EXPECT_EQ(s_.icap_status, c.status);
        EXPECT_EQ(s_.result_kind, c.kind);
        EXPECT_EQ(s_.connection, c.connection);
        EXPECT_EQ(s_.icap_hdr_len, reply.find("\r\n\r\n") + 4);
        EXPECT_EQ(s_.parsepos, s_.icap_hdr_len - 2);  // at the empty line
        EXPECT_THAT(cap_.fresh(), Not(HasSubstr("n: -1")));
    }
}

TEST_F(ReplyHead, RealServerHeadValues)
{
    g_options_ttl = 60;
    ASSERT_EQ(parse(fixture("options-url_check.reply")), 0);
    EXPECT_EQ(s_.methods, METHOD_REQMOD);
    EXPECT_EQ(s_.options_ttl, 70);
    EXPECT_EQ(s_.has_null_body, 1);
    EXPECT_EQ(s_.enc_null_body, 0);
    EXPECT_EQ(s_.flags, 0);  // X-Include without X-NS-Categories-Name

    s_ = icap_socket_t{};
    ASSERT_EQ(parse(fixture("virus_scan-eicar-403.reply")), 0);  // folded X-Violations-Found
    EXPECT_EQ(s_.enc_res_hdr, 0);
    EXPECT_EQ(s_.has_res_hdr, 1);
    EXPECT_EQ(s_.enc_res_body, 108);
    EXPECT_EQ(s_.has_res_body, 1);

    s_ = icap_socket_t{};
    ASSERT_EQ(parse(fixture("echo-post-200-echo.reply")), 0);
    EXPECT_EQ(s_.enc_req_body, 173);
    EXPECT_EQ(s_.has_req_hdr, 1);
}

TEST_F(ReplyHead, StatusInfo)
{
    struct Case {
        std::string reply;
        int code;
        const char* text;
    } cases[] = {
        {"ICAP/1.0 404 Service not found\r\nConnection: close\r\n\r\n", 0, "404 Service not found"},
        {"ICAP/1.0 \t 500 Server Error\r\n\r\n", 0, "500 Server Error"},
        {"ICAP/1.0 503\n\n", 0, "503"},
        {"ICAP/1.0\r\n\r\n", 6, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        rbuf_.assign(c.reply.begin(), c.reply.end());
        s_ = icap_socket_t{};
        s_.rbuf = rbuf_.data();
        s_.icap_hdr_len = static_cast<uint32_t>(rbuf_.size());
        cap_.fresh();
        parse_out_t measured = parse_out_measure();
        ASSERT_EQ(icap_ParseStatusInfo(&s_, &measured), c.code);
        if (c.text != nullptr) {
            std::string text((size_t)measured.len, '\0');
            parse_out_t out = parse_out_area(text.data(), measured.len);
            ASSERT_EQ(icap_ParseStatusInfo(&s_, &out), 0);
            EXPECT_FALSE(out.failed);
            EXPECT_EQ(text, c.text);
        } else {
            EXPECT_THAT(cap_.fresh(), HasSubstr("ParseStatusInfo: no version\n"));
        }
    }
}

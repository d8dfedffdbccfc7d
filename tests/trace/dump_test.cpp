// Hex-dump line format and the masking of credentials in dumped copies.
#include <gtest/gtest.h>

#include <string>

#include "support/trace_capture.h"
#include "trace/dump.h"

namespace {

std::string dump_of(const std::string& data, const char* title = nullptr)
{
    TraceCapture cap;
    if (title != nullptr) {
        trace_dump(DEBUG, data.data(), static_cast<long>(data.size()), "%s", title);
    } else {
        trace_dump(DEBUG, data.data(), static_cast<long>(data.size()), nullptr);
    }
    return cap.text();
}

std::string masked(std::string text)
{
    trace_mask_credentials(text.data(), static_cast<long>(text.size()));
    return text;
}

}  // namespace

TEST(TraceDump, LineFormat)
{
    static const struct {
        std::string data;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"A", "    00000000: 41                                  | A\n"},
        {std::string("0123456789abcdef\x00\x01\x7f\xff", 20),
         "    00000000: 30313233 34353637 38396162 63646566 | 0123456789abcdef\n"
         "    00000010: 00017fff                            | ....\n"},
        {std::string("ICAP/1.0 200 OK\r\n", 17),
         "    00000000: 49434150 2f312e30 20323030 204f4b0d | ICAP/1.0 200 OK.\n"
         "    00000010: 0a                                  | .\n"},
        {std::string(32, ' '),
         "    00000000: 20202020 20202020 20202020 20202020 |                 \n"
         "    00000010: 20202020 20202020 20202020 20202020 |                 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(dump_of(c.data), c.expected);
    }
}

TEST(TraceDump, PrefixAndTitleComeFirst)
{
    TraceCapture cap;
    snprintf(g_timestr, sizeof g_timestr, "%s", "12:34:56.789: ");
    trace_dump(ICAPSV, "hi", 2, "<<< %s(%d)\n", "reply", 2);
    trace_dump(ICAPSV, "hi", 0, ">>> empty\n");
    trace_dump(ICAPSV, nullptr, -5, nullptr);
    EXPECT_EQ(cap.text(),
              "12:34:56.789: <<< reply(2)\n"
              "    00000000: 6869                                | hi\n"
              "12:34:56.789: >>> empty\n"
              "12:34:56.789: \n");
}

TEST(TraceDump, MasksCredentialsInTheCopyOnly)
{
    std::string request =
        "GET http://example.com/ HTTP/1.1\r\n"
        "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
        "Host: example.com\r\n\r\n";
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the point, the request as it was
    const std::string original = request;
    std::string out = dump_of(request);
    EXPECT_EQ(request, original);
    EXPECT_EQ(out.find("dXNl"), std::string::npos);
    // the character column shows the scheme and the stars
    std::string joined;
    for (size_t pos = 0; (pos = out.find("| ", pos)) != std::string::npos; pos += 2) {
        joined += out.substr(pos + 2, out.find('\n', pos) - pos - 2);
    }
    EXPECT_NE(joined.find("Proxy-Authorization: Basic ************..Host"), std::string::npos);
}

TEST(TraceDump, MaskingRules)
{
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"Proxy-Authorization: Basic dXNlcjpwYXNz\r\n", "Proxy-Authorization: Basic ************\r\n"},
        {"authorization:Bearer abc def\n", "authorization:Bearer *******\n"},
        {"PROXY-AUTHORIZATION :  Digest  x=1, y=2", "PROXY-AUTHORIZATION :  Digest  ********"},
        // a lone token is the credential itself
        {"Authorization: dXNlcjpwYXNz\r\n", "Authorization: ************\r\n"},
        // folded continuation lines of a credentials header
        {"Authorization: Basic\r\n dXNl\r\nHost: h\r\n", "Authorization: *****\r\n ****\r\nHost: h\r\n"},
        {"Authorization: Basic abc\r\n\tdef\r\n ghi\r\n", "Authorization: Basic ***\r\n\t***\r\n ***\r\n"},
        // a bare CR inside the value is masked too; the line-ending CR stays
        {"Authorization: Basic ab\rcd\r\n", "Authorization: Basic *****\r\n"},
        // only at the start of a line, only these headers
        {"X-Authorization: Basic abc\n", "X-Authorization: Basic abc\n"},
        {"Host: a Authorization: Basic abc\n", "Host: a Authorization: Basic abc\n"},
        {"Authorization-Info: nextnonce=1\n", "Authorization-Info: nextnonce=1\n"},
        {"Authorizatio", "Authorizatio"},
        {"Host: h\r\n abc\r\n", "Host: h\r\n abc\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(masked(c.in), c.out);
    }
}

TEST(TraceDump, MaskingIsBoundedByLengthNotNul)
{
    // NULs inside, and a header cut short by the given length
    std::string data("x\0\nAuthorization: Basic secret\nAuthorization: Basic tail", 56);
    std::string copy = data;
    trace_mask_credentials(copy.data(), 49);  // stops inside "Basic"
    // the cut-off "Bas" is all that is left of the value, so it is masked as a lone token
    EXPECT_EQ(copy, std::string("x\0\nAuthorization: Basic ******\nAuthorization: ***ic tail", 56));
    trace_mask_credentials(nullptr, 10);
    trace_mask_credentials(copy.data(), 0);
}

TEST(TraceDump, LargeDumpsAreMaskedThroughout)
{
    std::string data;
    while (data.size() < (size_t)100 * 1024) {
        data += "Proxy-Authorization: Basic c2VjcmV0\r\n";
    }
    std::string out = dump_of(data, ">>> big\n");
    EXPECT_EQ(out.find("c2Vj"), std::string::npos);
    size_t lines = 0;
    for (char ch : out) {
        lines += ch == '\n';
    }
    EXPECT_EQ(lines, 1 + (data.size() + 15) / 16);
}

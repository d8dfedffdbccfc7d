#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "parse/parse.h"

namespace {

// Exactly length bytes on the heap, so a read past the bound is an ASan error.
std::vector<char> exact(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

std::string fixture(const char* name)
{
    std::ifstream in(std::string(ZZ_FIXTURE_DIR) + "/c-icap/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Small line buffer of exactly g_request_max_header bytes.
class ScanLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        g_request_max_header = 64;
        parse_init(g_request_max_header);
        memset(cTempBuff, 'X', (size_t)g_request_max_header);  // no zero to lean on
    }
    void TearDown() override
    {
        parse_reset();
        config_reset();
    }
};

}  // namespace

TEST(ScanEndString, TerminatorKinds)
{
    struct Case {
        std::string text;
        int offset;
        const char* term;
    } cases[] = {
        {"abcd\r\n\r\n", 4, "\r\n\r\n"},
        {"abcd\n\n", 4, "\n\n"},
        {"abcd\n\r\n", 4, "\n\r\n"},
        {"abcd\r\n\n", 4, "\r\n\n"},  // CR LF LF, not the LF LF one byte later
        {"abcd\r\n", -1, nullptr},
        {"\n", -1, nullptr},  // an LF at offset 0 ends nothing
        {"\n\nrest", 0, "\n\n"},
        {"a\r\nb\n\r\n\r\n", 4, "\n\r\n"},  // the terminator that ends first wins
        {std::string("a\0\n\nb", 5), 2, "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> b = exact(c.text);
        char term[5] = "";
        ASSERT_EQ(icap_FindEndString(b.data(), static_cast<int>(b.size()), term), c.offset);
        if (c.term != nullptr) {
            EXPECT_STREQ(term, c.term);
        }
    }
}

// The terminator that ends a text, longest first; the only one of the three scanners
// that looks backwards, so every kind is tried at the very start of the buffer too.
TEST(ScanEndString, TerminatorBefore)
{
    struct Case {
        std::string text;
        int length;
    } cases[] = {
        {"x\r\n\r\n", 4}, {"\r\n\r\n", 4}, {"x\r\n\n", 3}, {"\r\n\n", 3}, {"x\n\r\n", 3}, {"\n\r\n", 3}, {"x\n\n", 2},
        {"\n\n", 2},      {"x\r\n", 0},    {"\n", 0},      {"", 0},       {"\n\n\r", 0},  {"\r\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        std::vector<char> b = exact(c.text);
        EXPECT_EQ(icap_TerminatorBefore(b.data(), static_cast<int>(b.size())), c.length);
    }
}

TEST(ScanEndString, EveryStrictPrefixOfARealHeadIsIncomplete)
{
    for (const char* name : {"url_check-blocked-403.reply", "virus_scan-eicar-403.reply", "options-url_check.reply",
                             "echo-get-204.reply"}) {
        SCOPED_TRACE(name);
        std::string reply = fixture(name);
        size_t end = reply.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        std::string head = reply.substr(0, end + 4);
        char term[5];
        for (size_t n = 0; n < head.size(); n++) {
            std::vector<char> b = exact(head.substr(0, n));
            ASSERT_EQ(icap_FindEndString(b.data(), static_cast<int>(n), term), -1) << n;
        }
        std::vector<char> b = exact(head);
        EXPECT_EQ(icap_FindEndString(b.data(), static_cast<int>(b.size()), term), static_cast<int>(end));
        EXPECT_STREQ(term, "\r\n\r\n");
    }
}

TEST(ScanFindString, BoundsAndRawBytes)
{
    struct Case {
        std::string text;
        int length;
        const char* pattern;
        int offset;
    } cases[] = {
        {"abcabd", 6, "abd", 3},   // a false start, then the match ending on the last byte
        {"abcabd", 5, "abd", -1},  // would cross the bound
        {"ab", 2, "abc", -1},
        {std::string("x\0y\0z", 5), 5, "z", 4},  // NUL bytes are ordinary bytes
        {"block.cgi?x", 11, "block.cgi", 0},
        {"", 0, "a", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        std::vector<char> b = exact(c.text);
        EXPECT_EQ(icap_FindString(b.data(), c.length, c.pattern), c.offset);
    }
}

TEST_F(ScanLine, FoldedLineIsJoinedByItsLastBlank)
{
    struct Case {
        std::string text;
        const char* line;
        int next;
    } cases[] = {
        {"A: b\r\n c\r\n\r\n", "A: b c", 10},
        {"A: b\r\n \t d\r\n\r\n", "A: b d", 12},
        {"A: b\n\tc\n\n", "A: b\tc", 8},
        {"X-V: 1\r\n\t-\r\n\tT\r\n\r\n", "X-V: 1\t-\tT", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> b = exact(c.text);
        int pos = 0;
        int n = icap_FindLineEnd(b.data(), &pos, static_cast<int>(b.size()), cTempBuff, g_request_max_header);
        EXPECT_EQ(n, static_cast<int>(strlen(c.line)));
        EXPECT_STREQ(cTempBuff, c.line);
        EXPECT_EQ(pos, c.next);
    }
}

TEST_F(ScanLine, EmptyMissingAndBrokenLines)
{
    struct Case {
        std::string text;
        int start;
        int result;
        int next;
    } cases[] = {
        {"\r\n", 0, 0, 2},
        {"\n", 0, 0, 1},
        {"ab\r\n", 4, -3, 4},                    // position at the bound
        {"abc", 0, -3, 0},                       // no line end
        {"ab\r", 0, -3, 0},                      // line end cut in half
        {std::string("a\0b\r\n", 5), 0, -3, 0},  // a NUL ends the text
        {"A: b\r\n ", 0, -3, 0},                 // continuation without its own line end
        {"\rx\n", 0, 2, 3},                      // a CR not directly before the LF is data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        std::vector<char> b = exact(c.text);
        int pos = c.start;
        EXPECT_EQ(icap_FindLineEnd(b.data(), &pos, static_cast<int>(b.size()), cTempBuff, g_request_max_header),
                  c.result);
        EXPECT_EQ(pos, c.next);
    }
}

TEST_F(ScanLine, EveryStrictPrefixOfALineIsIncomplete)
{
    std::string text = "Encapsulated: res-hdr=0,\r\n res-body=108\r\n";
    const char* joined = "Encapsulated: res-hdr=0, res-body=108";
    size_t first_end = text.find('\n') + 1;
    for (size_t n = 0; n < text.size(); n++) {
        std::vector<char> b = exact(text.substr(0, n));
        int pos = 0;
        int rc = icap_FindLineEnd(b.data(), &pos, static_cast<int>(n), cTempBuff, g_request_max_header);
        // A bound right after the first physical line cannot show the continuation.
        ASSERT_EQ(rc, n == first_end ? static_cast<int>(first_end) - 2 : -3) << n;
    }
    std::vector<char> b = exact(text);
    int pos = 0;
    EXPECT_EQ(icap_FindLineEnd(b.data(), &pos, static_cast<int>(b.size()), cTempBuff, g_request_max_header),
              static_cast<int>(strlen(joined)));
    EXPECT_STREQ(cTempBuff, joined);
    EXPECT_EQ(pos, static_cast<int>(text.size()));
}

TEST_F(ScanLine, LongestLineFitsTheBuffer)
{
    int max = g_request_max_header - 1;
    for (int len : {max, max + 1}) {
        std::vector<char> b = exact(std::string(len, 'a') + "\r\n");
        int pos = 0;
        EXPECT_EQ(icap_FindLineEnd(b.data(), &pos, static_cast<int>(b.size()), cTempBuff, g_request_max_header),
                  len == max ? max : -1);
    }
    // The limit counts the joined line, not each physical line.
    std::string half(max / 2 + 1, 'b');
    std::vector<char> b = exact(half + "\r\n " + half + "\r\n");
    int pos = 0;
    EXPECT_EQ(icap_FindLineEnd(b.data(), &pos, static_cast<int>(b.size()), cTempBuff, g_request_max_header), -1);
    EXPECT_EQ(pos, 0);
}

TEST(ScanNextLine, StepsOverHeaderLines)
{
    std::vector<char> b = exact("H: 1\r\nX: a\r\n\tb\r\n\r\n");
    const char* end = b.data() + b.size();
    const char* cur = b.data();
    ASSERT_EQ(icap_FindNextLine(&cur, end), 0);
    EXPECT_EQ(cur, b.data() + 6);
    ASSERT_EQ(icap_FindNextLine(&cur, end), 0);  // over the tab continuation
    EXPECT_EQ(cur, b.data() + 16);
    EXPECT_EQ(icap_FindNextLine(&cur, end), 0);  // the empty line
    EXPECT_EQ(cur, nullptr);
}

TEST(ScanNextLine, MissingLineEnds)
{
    for (const std::string& text :
         {std::string("H: 1"), std::string("H: 1\r\n\tb"), std::string("H: 1\r\n"), std::string("H\0: 1\r\n", 7)}) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::vector<char> b = exact(text);
        const char* end = b.data() + b.size();
        const char* cur = b.data();
        int rc = icap_FindNextLine(&cur, end);
        if (text == "H: 1\r\n") {
            // The last LF is found; the cursor then stands at the bound.
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(cur, end);
            rc = icap_FindNextLine(&cur, end);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cur, nullptr);
    }
}

TEST(ScanVersion, Codes)
{
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"HTTP/1.1", 3},    {"HTTP/1.0", 2}, {"HTTP/0.9", 1}, {"HTTP/2.0", 3},  {"ICAP/1.0 204 No", 2},
        {"HTTP/1. 200", 2}, {"HTTP/1", 0},   {"HTTP/0.8", 0}, {"HTTP/1.1x", 0}, {"HTTP/01.00\r", 2},
        {"HTTP/0.09\t", 1}, {"HTTP/.1", 0},  {"HTTP", 0},     {"", 0},          {"XXXX/1.0", 2},
        {"HTTP/1.10", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(icap_ParseVersion(c.text), c.code);
    }
}

TEST(ScanVersion, TokenEndsTheVersion)
{
    struct Case {
        const char* text;
        int length;
        int code;
    } cases[] = {
        {"HTTP/1.1 200", 8, 3}, {"HTTP/1.1x", 8, 3}, {"HTTP/1.", 7, 2},  {"HTTP/1.0\t204", 12, 2}, {"HTTP/1.0", 6, 0},
        {"ICAP 1.0", 4, 0},     {"H/ 201.1", 2, 0},  {"HTTP/1.0", 5, 0}, {"HTTP/1.0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // An exact copy without a NUL: the reader must stop at the length.
        std::vector<char> token(c.text, c.text + c.length);
        EXPECT_EQ(icap_ParseVersionToken(token.data(), c.length), c.code);
    }
}

TEST(ScanVersion, DigitRunsAreBounded)
{
    std::string zeros(510, '0');
    EXPECT_EQ(icap_ParseVersion(("HTTP/" + zeros + "1.0").c_str()), 2);   // 511 digits
    EXPECT_EQ(icap_ParseVersion(("HTTP/" + zeros + "01.0").c_str()), 0);  // 512 digits
    EXPECT_EQ(icap_ParseVersion(("HTTP/1." + zeros + "0").c_str()), 2);
    EXPECT_EQ(icap_ParseVersion(("HTTP/1." + zeros + "00").c_str()), 0);
    EXPECT_EQ(icap_ParseVersion(("HTTP/" + std::string(300, '9') + ".0").c_str()), 3);
}

TEST(ScanStatusCode, FirstThreeCharacters)
{
    struct Case {
        const char* text;
        int code;
    } cases[] = {{"204 No Content", 204}, {"abc", 0}, {"2x4", 204}, {"20", 200}, {"", 0}, {"9999", 999}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(icap_ParseStatusCode(c.text), c.code);
    }
}

TEST(ScanMethod, Codes)
{
    struct Case {
        std::string token;
        int code;
    } cases[] = {
        {"GET", 1},        {"CONNECT", 6},  {"UNLOCK", 19},  {"get", 22},       {"GE", 22},
        {"ICP_QUERY", 22}, {"FOO", 22},     {"HTTP/1.1", 0}, {"", 0},           {"GE\x7fT", 0},
        {"G T", 0},        {"\xc3\xa9", 0}, {"A\tB", 0},     {"PROPPATCH", 14}, {"GETX", 22},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.token));
        std::vector<char> b = exact(c.token);
        EXPECT_EQ(icap_ParseHTTPMethod(b.data(), static_cast<int>(b.size())), c.code);
    }
    // Every name of the table is found under its own code.
    for (int code = 1; code <= 19; code++) {
        SCOPED_TRACE(gs_apMethod[code]);
        std::vector<char> b = exact(gs_apMethod[code]);
        EXPECT_EQ(icap_ParseHTTPMethod(b.data(), static_cast<int>(b.size())), code);
    }
}

TEST(ScanGeten, BackslashRunsCollapse)
{
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"a\\\\b", "a\\b"}, {"a\\\\\\b", "a\\b"}, {"a\\b", "a\\b"}, {"\\d+\\\\.x", "\\d+\\.x"},
                 {"", ""},           {"\\\\", "\\"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> out(strlen(c.in) + 1);
        EXPECT_EQ(geten(c.in, out.data()), out.data());
        EXPECT_STREQ(out.data(), c.out);
    }
}

TEST(ScanHeader, NameBlanksColon)
{
    struct Case {
        std::string line;
        int value;  // offset of the character after ':', -1 no match
    } cases[] = {
        {"Content-Length: 5", 15},    {"content-LENGTH:5", 15},
        {"Content-Length   : 5", 18}, {"Content-Length\t: 5", -1},  // blanks only, no tab
        {"Content-Lengthy: 5", -1},   {"Content-Length", -1},       // the bound ends the name
        {"Content-Length  ", -1},     {"Content-Length:", 15},      // the colon is the last character
        {"Content-Lengt", -1},        {"X-Content-Length: 5", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        std::vector<char> b = exact(c.line);
        const char* v = icap_MatchHeader(b.data(), b.data() + b.size(), "Content-Length");
        EXPECT_EQ(v == nullptr ? -1 : static_cast<int>(v - b.data()), c.value);
    }
}

TEST(ScanHeader, Blanks)
{
    std::vector<char> b = exact(" \t \tx \t");
    EXPECT_EQ(icap_SkipBlanks(b.data(), b.data() + b.size()), b.data() + 4);
    EXPECT_EQ(icap_SkipBlanks(b.data() + 5, b.data() + b.size()), b.data() + b.size());
    EXPECT_EQ(icap_SkipBlanks(b.data(), b.data() + 2), b.data() + 2);  // never past the bound
    for (int c = 0; c < 256; c++) {
        EXPECT_EQ(icap_IsBlank(static_cast<char>(c)), c == ' ' || c == '\t') << c;
    }
}

TEST(ScanDecimal, DigitsAndSaturation)
{
    constexpr uint64_t kMax = UINT64_MAX;
    struct Case {
        const char* text;
        uint64_t max;
        int digits;
        uint64_t value;
    } cases[] = {
        {"", 100, 0, 0},
        {"x1", 100, 0, 0},
        {"+1", 100, 0, 0},  // no sign: the callers read it
        {"007x", 100, 3, 7},
        {"100", 100, 3, 100},      // max itself
        {"101", 100, 3, 100},      // one above: saturated
        {"1000000", 100, 7, 100},  // the whole run is read
        {"9", 8, 1, 8},            // a digit above max
        {"0000", 0, 4, 0},
        {"2147483647", 2147483647, 10, 2147483647},
        {"2147483648", 2147483647, 10, 2147483647},
        {"18446744073709551615", kMax, 20, kMax},
        {"18446744073709551616", kMax, 20, kMax},  // would wrap without the check
        {"99999999999999999999999", kMax, 23, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> b = exact(c.text);
        uint64_t v = 12345;
        EXPECT_EQ(icap_ReadDecimal(b.data(), static_cast<int>(b.size()), c.max, &v), c.digits);
        EXPECT_EQ(v, c.value);
    }
}

// Every strict prefix of a number reads as that prefix alone, never past the bound.
TEST(ScanDecimal, EveryPrefixIsBounded)
{
    std::string text = "4294967296";
    for (size_t n = 0; n <= text.size(); n++) {
        SCOPED_TRACE(n);
        std::vector<char> b(text.begin(), text.begin() + static_cast<long>(n));
        uint64_t v = 1;
        EXPECT_EQ(icap_ReadDecimal(b.data(), static_cast<int>(n), UINT64_MAX, &v), static_cast<int>(n));
        EXPECT_EQ(v, n == 0 ? 0 : std::stoull(text.substr(0, n)));
    }
}

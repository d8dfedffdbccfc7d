#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "parse/out.h"

namespace {

// The same appends into a writer: a short piece, a long formatted one, a number.
void write_all(parse_out_t* o, const std::string& long_word)
{
    parse_out_bytes(o, "ab", 2);
    parse_out_format(o, "[%s|%d]", long_word.c_str(), 7);
    parse_out_number(o, LLONG_MIN);
    parse_out_text(o, "\r\n");
}

std::string expected(const std::string& long_word)
{
    return "ab[" + long_word + "|7]" + std::to_string(LLONG_MIN) + "\r\n";
}

}  // namespace

// A measure gives the exact size; every area of that size or more takes the text
// whole, every smaller one refuses without writing past its end.
TEST(ParseOut, MeasureThenWriteAtEveryCapacity)
{
    for (size_t word : {size_t{3}, size_t{200}}) {  // formatted on the stack / in place
        std::string long_word(word, 'w');
        parse_out_t m = parse_out_measure();
        write_all(&m, long_word);
        ASSERT_FALSE(m.failed);
        std::string want = expected(long_word);
        ASSERT_EQ(m.len, static_cast<int>(want.size()));
        for (int cap = 0; cap <= m.len + 1; cap++) {
            SCOPED_TRACE(testing::Message() << "word " << word << " cap " << cap);
            std::vector<char> area(static_cast<size_t>(cap));  // exact: ASan sees an overrun
            parse_out_t o = parse_out_area(area.data(), cap);
            write_all(&o, long_word);
            EXPECT_EQ(o.failed, cap < m.len);
            EXPECT_LE(o.len, cap);
            if (cap >= m.len) {
                EXPECT_EQ(std::string(area.data(), static_cast<size_t>(o.len)), want);
            } else {
                // What was written is a prefix made of whole pieces.
                EXPECT_EQ(std::string(area.data(), static_cast<size_t>(o.len)), want.substr(0, o.len));
            }
        }
    }
}

TEST(ParseOut, RefusalIsSticky)
{
    char area[4];
    parse_out_t o = parse_out_area(area, sizeof area);
    EXPECT_EQ(parse_out_bytes(&o, "abc", 3), 0);
    EXPECT_EQ(parse_out_bytes(&o, "de", 2), -1);
    EXPECT_EQ(parse_out_bytes(&o, "d", 1), -1);  // would fit, but the text is already cut
    EXPECT_EQ(o.len, 3);
    EXPECT_EQ(parse_out_bytes(&o, "x", -1), -1);

    parse_out_t none = parse_out_area(nullptr, 10);  // no area is no room, not a measure
    EXPECT_EQ(parse_out_bytes(&none, "a", 1), -1);
    EXPECT_EQ(parse_out_bytes(&none, "", 0), -1);
    parse_out_t empty = parse_out_area(area, 0);
    EXPECT_EQ(parse_out_bytes(&empty, "", 0), 0);
    EXPECT_EQ(parse_out_number(&empty, 0), -1);
}

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64/base64.h"

TEST(Base64, EncodesLikeRfc4648)
{
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"WINNT://DOM/user", "V0lOTlQ6Ly9ET00vdXNlcg=="},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_STREQ(Base64_Encode(c.in), c.out);
        int len = -1;
        const char* back = Base64_Decode(c.out, &len);
        // padding decodes as zero bytes, so compare the text part and the group size
        EXPECT_EQ(std::string(back), c.in);
        EXPECT_EQ(len, static_cast<int>((strlen(c.out) / 4) * 3));
    }
}

TEST(Base64, NullInputGivesNullAndLeavesLengthAlone)
{
    EXPECT_EQ(Base64_Encode(nullptr), nullptr);
    int len = 77;
    EXPECT_EQ(Base64_Decode(nullptr, &len), nullptr);
    EXPECT_EQ(len, 77);
}

TEST(Base64, DecoderIsLenient)
{
    static const struct {
        const char* in;
        const char* out;
        int len;
    } cases[] = {
        {"Zm 9v\r\n", "foo", 3},  // blanks and line breaks skipped
        {"Zg==", "f\0\0", 3},     // '=' counts as a zero value
        {"Zg", "", 0},            // incomplete last group dropped
        {"Zm9vY", "foo", 3},
        {"Zm9v*!Ym\x80"
         "Fy",
         "foobar", 6},  // bytes outside the alphabet skipped
        {"====", "\0\0\0", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        int len = -1;
        const char* out = Base64_Decode(c.in, &len);
        ASSERT_EQ(len, c.len);
        EXPECT_EQ(memcmp(out, c.out, len), 0);
        EXPECT_EQ(out[len], '\0');
    }
}

TEST(Base64, EncoderStopsAt8188Characters)
{
    std::string in(7000, 'a');
    in[6140] = 'b';  // last byte that still fits
    in[6141] = 'c';  // first byte dropped
    const char* out = Base64_Encode(in.c_str());
    ASSERT_EQ(strlen(out), 8188u);
    int len = 0;
    std::string back(Base64_Decode(out, &len));
    EXPECT_EQ(len, 6141);
    EXPECT_EQ(back, in.substr(0, 6141));

    std::string fits(6141, 'x');
    EXPECT_EQ(strlen(Base64_Encode(fits.c_str())), 8188u);
    std::string two_over(6143, 'x');  // remainder bytes past the limit are dropped too
    EXPECT_EQ(strlen(Base64_Encode(two_over.c_str())), 8188u);
}

TEST(Base64, DecoderStopsAt8190Bytes)
{
    std::string in(12000, 'Q');
    int len = 0;
    const char* out = Base64_Decode(in.c_str(), &len);
    EXPECT_EQ(len, 8190);
    EXPECT_EQ(out[8190], '\0');
}

TEST(Base64, EachCallReusesItsOwnArea)
{
    char* first = Base64_Encode("foo");
    char* second = Base64_Encode("bar");
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "YmFy");
    int len = 0;
    char* d1 = Base64_Decode("Zm9v", &len);
    char* d2 = Base64_Decode("YmFy", &len);
    EXPECT_EQ(d1, d2);
    EXPECT_STREQ(d1, "bar");
    EXPECT_STREQ(second, "YmFy");  // decoding leaves the encoder's area alone
}

TEST(Base64, ReverseTableMarksOnlyTheAlphabetAndPadding)
{
    Base64_Initialize();
    EXPECT_EQ(gs_nBase64_init, 1);
    int valid = 0;
    for (int i = 0; i < 256; i++) {
        valid += gs_aBase64_Value[i] >= 0;
    }
    EXPECT_EQ(valid, 65);
    EXPECT_EQ(gs_aBase64_Value['+'], 62);
    EXPECT_EQ(gs_aBase64_Value['/'], 63);
    EXPECT_EQ(gs_aBase64_Value['='], 0);
}

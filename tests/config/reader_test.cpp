// Line splitting, dequoting, the decimal reader, and reading whole files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "config_fixture.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct AnalizeCase {
    const char* line;
    int rc;
    std::vector<std::string> values;
};

TEST(ConfigAnalize, SplitsAndDequotesLines)
{
    const AnalizeCase cases[] = {
        {"# comment\n", -1, {}},
        {"\n", -1, {}},
        {"", -1, {}},
        {" icap_log x\n", -1, {}},
        {"1abc x\n", -1, {}},
        {"icap_log\n", -2, {}},
        {"icap_log", -2, {}},
        {"icap_log  ", -2, {}},
        {"icap_log \n", 1, {""}},
        {"icap_log \t \r\n", 1, {""}},
        {"key a b c\n", 3, {"a", "b", "c"}},
        {"key a\t b  c \r\n", 3, {"a", "b", "c"}},
        {"key a \"b c\" d\n", 3, {"a", "b c", "d"}},
        {"key \"say \\\"hi\\\" now\"\n", 1, {"say \"hi\" now"}},
        {"key a\\ b\n", 1, {"a\\ b"}},
        {"key a\"b c\"d e\n", 2, {"a\"b c\"d", "e"}},
        {"key \"abc\"def\n", 1, {"abc"}},
        {"key \"open to the end\n", 1, {"open to the end"}},
        {"key \"open to the end\r\n", 1, {"open to the end"}},
        {"key a\\\n", 1, {"a\\\n"}},  // an escaped line end stays in the value
        {"key \"a\\\nb\"\n", 1, {"a\nb"}},
        {"key a\rb c\n", 1, {"a"}},  // a bare CR ends the line
        {"key a\\", 1, {"a\\"}},     // trailing backslash kept unquoted
        {"key \"a\\", 1, {"a"}},     // and dropped when quoted
        {"key a b", 2, {"a", "b"}},
    };
    for (const AnalizeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.line)));
        std::string copy = c.line;
        std::vector<char> buf(copy.begin(), copy.end());
        buf.push_back('\0');
        char* key = nullptr;
        char* values[CONFIG_MAX_VALUES + 1];
        int rc = config_analize(buf.data(), &key, values);
        ASSERT_EQ(rc, c.rc);
        if (rc < 0) {
            continue;
        }
        EXPECT_EQ(std::string(key), copy.substr(0, copy.find_first_of(" \t")));
        std::vector<std::string> got(values, values + rc);
        EXPECT_THAT(got, ElementsAreArray(c.values));
        EXPECT_EQ(values[rc], nullptr);
    }
}

TEST(ConfigAnalize, AcceptsAtMost256Values)
{
    for (int count : {256, 257}) {
        std::string line = "key";
        for (int i = 0; i < count; i++) {
            line += " v" + std::to_string(i);
        }
        line += "\n";
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        char* key = nullptr;
        char* values[CONFIG_MAX_VALUES + 1];
        int rc = config_analize(buf.data(), &key, values);
        if (count == 256) {
            ASSERT_EQ(rc, 256);
            EXPECT_STREQ(values[255], "v255");
            EXPECT_EQ(values[256], nullptr);
        } else {
            EXPECT_EQ(rc, -3);
        }
    }
}

TEST(ConfigDequote, RemovesOnlyLeadingQuoting)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"}, {"a\\\"b\"", "a\\\"b\""}, {"\"\"", ""}, {"\"a\\\\b\"", "a\\b"}, {"\"a\"b\"c\"", "a"},
        {"\"", ""},         {"\"x\\", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        config_dequote(buf.data());
        EXPECT_STREQ(buf.data(), c.out);
    }
}

TEST(ConfigAtoi, DigitsOnlyWrappingModulo2To32)
{
    const struct {
        const char* text;
        int rc;
        int value;
    } cases[] = {
        {"0012", 0, 12},       {"", 0, 0},           {"2147483647", 0, 2147483647},
        {"4294967295", 0, -1}, {"4294967296", 0, 0}, {"12 ", -1, 777},
        {"-1", -1, 777},       {"+1", -1, 777},      {"64KB", -1, 777},
        {" 1", -1, 777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int value = 777;
        EXPECT_EQ(config_atoi(c.text, &value), c.rc);
        EXPECT_EQ(value, c.value);
    }
}

unsigned g_sleeps;
int g_release_fd = -1;
unsigned g_release_after;

unsigned count_sleep(unsigned)
{
    g_sleeps++;
    if (g_release_fd >= 0 && g_sleeps == g_release_after) {
        flock(g_release_fd, LOCK_UN);
    }
    return 0;
}

class ConfigLoad : public ConfigTest {
protected:
    std::string path;

    void SetUp() override
    {
        ConfigTest::SetUp();
        path = cap.dir + "/zz.conf";
        g_sleeps = 0;
        g_release_fd = -1;
        g_config_sleep = count_sleep;
    }

    void write(const std::string& text)
    {
        FILE* fp = fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(text.data(), 1, text.size(), fp);
        fclose(fp);
    }

    // True when another open file description can take the lock right now.
    bool lock_is_free()
    {
        int fd = open(path.c_str(), O_RDONLY);
        bool free_now = flock(fd, LOCK_EX | LOCK_NB) == 0;
        close(fd);
        return free_now;
    }
};

TEST_F(ConfigLoad, UnreadablePathIsOpenError)
{
    // A directory opens and locks, but reading it fails: that is no end of file.
    for (const std::string& p : {cap.dir + "/absent.conf", cap.dir}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(config_load(p.c_str()), -1);
    }
    path = cap.dir;
    EXPECT_TRUE(lock_is_free());
}

TEST_F(ConfigLoad, SkipsNonKeyLinesAndRoutesPrefixesIgnoringCase)
{
    write(
        "# comment icap_max_event_num 1\n"
        "\n"
        "   icap_max_event_num 2\n"
        "9icap_max_event_num 3\n"
        "icap_max_event_num\n"
        "ICAP_Socket_Timer 1234\n"
        "Main_Used_Auth On\n"
        "AUTH_method radius\n"
        "other_key 1 2 3\n"
        "icap_event_timer 5");  // no line end at the end of the file
    EXPECT_EQ(config_load(path.c_str()), 0);
    EXPECT_EQ(g_max_event_num, 4000);
    EXPECT_EQ(g_socket_timer, 1234);
    EXPECT_EQ(g_main_used_auth, 1);
    EXPECT_EQ(g_auth_method, 2);
    EXPECT_EQ(g_event_timer, 5);
    EXPECT_THAT(cap.text(), Not(HasSubstr("other_key")));
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(g_sleeps, 0u);
}

TEST_F(ConfigLoad, RejectedLineStopsReading)
{
    write(
        "icap_max_event_num 10\n"
        "icap_socket_timer 1 2\n"
        "icap_max_event_num 20\n");
    EXPECT_EQ(config_load(path.c_str()), -4);
    EXPECT_EQ(g_max_event_num, 10);
    EXPECT_THAT(cap.text(), HasSubstr("icap_socket_timer bad parameter number\n"));
    EXPECT_TRUE(lock_is_free());
}

TEST_F(ConfigLoad, RemainderOfOverlongLineIsJudgedByItself)
{
    std::string first = "icap_log ";
    first.append(8191 - first.size(), 'x');  // fills the buffer exactly
    write(first + "icap_max_event_num 77\nicap_event_timer 3\n");
    EXPECT_EQ(config_load(path.c_str()), 0);
    EXPECT_EQ(g_max_event_num, 77);
    EXPECT_EQ(g_event_timer, 3);
}

TEST_F(ConfigLoad, WaitsThirtySecondsForForeignLockThenReadsAnyway)
{
    write("icap_max_event_num 55\n");
    int holder = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(config_load(path.c_str()), 0);
    EXPECT_EQ(g_sleeps, 30u);
    EXPECT_EQ(g_max_event_num, 55);
    close(holder);
}

TEST_F(ConfigLoad, TakesLockOnceItIsReleased)
{
    write("icap_max_event_num 56\n");
    int holder = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    g_release_fd = holder;
    g_release_after = 3;
    EXPECT_EQ(config_load(path.c_str()), 0);
    EXPECT_EQ(g_sleeps, 3u);
    EXPECT_EQ(g_max_event_num, 56);
    EXPECT_TRUE(lock_is_free());
    close(holder);
}

}  // namespace

// The key handler: every key's default and effect, units, limits and messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config_fixture.h"
#include "trace/trace.h"

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

using KeysTest = ConfigTest;

struct NumericKey {
    const char* line;
    std::function<long long()> get;
    long long def;
    long long set;
};

template <typename T>
std::function<long long()> read(const T& var)
{
    return [&var] { return static_cast<long long>(var); };
}

TEST_F(KeysTest, EveryScalarKeyHasItsDefaultAndTakesAValue)
{
    const NumericKey keys[] = {
        {"main_used_auth On", read(g_main_used_auth), 0, 1},
        {"main_used_ntlm on", read(g_main_used_ntlm), 0, 1},
        {"main_icap_body_fwd ON", read(g_main_icap_body_fwd), 0, 1},
        {"main_icap_body_fwd_size 2 KB", read(g_main_icap_body_fwd_size), 65535, 2048},
        {"main_icap_used_dummy on", read(g_main_icap_used_dummy), 0, 1},
        {"main_parse_max_size 1 MB", read(g_parse_max_size), 32768, 1048576},
        {"main_request_header_max_size 8192", read(g_request_max_header), 4096, 8192},
        {"main_used_icapfilter on", read(g_used_icap_filter), 0, 1},
        {"main_icap_connect_error on", read(g_icap_connect_error), 0, 1},
        {"main_icap_timeout_max 3", read(g_timeout_max), 8, 3},
        {"main_icap_dbupdate_cnt on", read(g_dbupdate_cnt), 0, 1},
        {"main_icap_restore_check_timer 30", read(g_restore_check_timer), 600, 30},
        {"main_used_virus on", read(g_used_icap_virus), 0, 1},
        {"main_icap_v_connect_error on", read(g_icap_connect_error2), 0, 1},
        {"main_icap_v_timeout_max 4294967295", read(g_timeout_max2), 8, 4294967295LL},
        {"main_icap_v_dbupdate_cnt on", read(g_dbupdate_cnt2), 0, 1},
        {"main_icap_v_restore_check_timer 31", read(g_restore_check_timer2), 600, 31},
        {"auth_method LDAP", read(g_auth_method), 0, 1},
        {"icap_sigpipe_mode 0", read(g_icap_sigpipe_mode), 1, 0},
        {"icap_max_socket_num 10", read(g_max_socket_num), 2000, 10},
        {"icap_max_event_num 11", read(g_max_event_num), 4000, 11},
        {"icap_event_timer 12", read(g_event_timer), 0, 12},
        {"icap_socket_timer 13", read(g_socket_timer), 15000, 13},
        {"icap_socket_v_timer 14", read(g_socket_timer2), 15000, 14},
        {"icap_options_retry_timer 15", read(g_options_retry_timer), 60, 15},
        {"icap_max_pipeline 16", read(g_max_pipeline), 0, 16},
        {"icap_default_ttl 17", read(g_default_ttl), 60, 17},
        {"icap_trace_mask cachesv", read(g_icap_trace_mask), 0, 0x40},
        {"icap_options_ttl 300", read(g_options_ttl), 60, 300},
        {"icap_send_client_ip on", read(g_icap_send_client_ip), 0, 1},
        {"icap_send_client_user on", read(g_icap_send_client_user), 0, 1},
        {"icap_client_user_encode on", read(g_icap_client_user_encode), 0, 1},
    };
    for (const NumericKey& k : keys) {
        SCOPED_TRACE(k.line);
        config_reset();
        EXPECT_EQ(k.get(), k.def);
        EXPECT_EQ(apply(k.line), 0);
        EXPECT_EQ(k.get(), k.set);
    }
    EXPECT_THAT(syslog_texts(), IsEmpty());

    // The values nobody configures, and the texts without a default.
    EXPECT_EQ(g_server_default_status, 16);
    EXPECT_EQ(g_max_connections, 200u);
    EXPECT_EQ(g_ICAP_IO_BUFSIZ, 32768);
    EXPECT_EQ(g_ldap_host, nullptr);
    EXPECT_EQ(g_radius_host, nullptr);
    EXPECT_EQ(g_icap_dbupdate_regex, nullptr);
}

TEST_F(KeysTest, SwitchIsOnOnlyForTheWordOn)
{
    for (const char* word : {"off", "yes", "1", "onn", "\"\""}) {
        SCOPED_TRACE(word);
        g_main_used_ntlm = 1;
        EXPECT_EQ(apply(std::string("main_used_ntlm ") + word), 0);
        EXPECT_EQ(g_main_used_ntlm, 0);
    }
}

// A header name is an HTTP token of at most 64 characters and none of the daemon's own
// lines; a rejected line keeps the name before it.
TEST_F(KeysTest, ClientHeaderNamesMustBeTokens)
{
    EXPECT_STREQ(g_icap_client_ip_header, "X-Client-IP");
    EXPECT_STREQ(g_icap_client_user_header, "X-Client-Username");
    const std::string longest(64, 'h');
    const struct {
        const char* value;
        bool ok;
    } cases[] = {
        {"X-Forwarded-Client", true},
        {"x_user!#$%&'*+.^`|~9", true},
        {longest.c_str(), true},
        {"\"\"", false},
        {"\"X Client\"", false},
        {"X-Client:IP", false},
        {"X-Client@IP", false},
        {"X-Client/IP", false},
        {"X-Clíent", false},
        {"encapsulated", false},
        {"Host", false},
        {"X-Authenticated-User", false},
        {"X-A X-B", false},  // two values
    };
    for (const char* key : {"icap_client_ip_header", "icap_client_user_header"}) {
        char* setting =
            std::string(key) == "icap_client_ip_header" ? g_icap_client_ip_header : g_icap_client_user_header;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " " + c.value);
            config_reset();
            std::string before = setting;
            EXPECT_EQ(apply(std::string(key) + " " + c.value), c.ok ? 0 : -1);
            if (c.ok) {
                EXPECT_STREQ(setting, c.value);
            } else {
                EXPECT_EQ(setting, before);
                EXPECT_THAT(cap.text(), HasSubstr(std::string(key) + " bad parameter"));
            }
        }
    }
    config_reset();
    EXPECT_EQ(apply("icap_client_ip_header " + longest + "h"), -1);
    EXPECT_THAT(cap.text(), HasSubstr("icap_client_ip_header bad parameter(not a header name)\n"));
}

TEST_F(KeysTest, EachLineIsTraced)
{
    EXPECT_EQ(apply("icap_log a b c"), 0);
    EXPECT_THAT(cap.text(), HasSubstr("config: icap_log 3\n"));
}

TEST(KeysUnits, MultiplierByPrefixIgnoringCase)
{
    const struct {
        const char* unit;
        int mult;
    } cases[] = {
        {"bytes", 1},      {"BYTESX", 1},      {"KB", 1024}, {"kbytes", 1024}, {"kB", 1024}, {"MB", 1048576},
        {"mbit", 1048576}, {"gb", 1073741824}, {"kilo", 1},  {"K", 1},         {"", 1},      {"TB", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(icap_config_Bytes_Units(c.unit), c.mult);
    }
}

TEST_F(KeysTest, SizeTakesUnitOnlyFromExactlyTwoValues)
{
    const struct {
        const char* values;
        int stored;
    } cases[] = {
        {"64 KB", 65536}, {"64 kbytes", 65536},  {"64 kilo", 64}, {"64 KB x", 64},
        {"64", 64},       {"3 GB", -1073741824}, {"4 GB", 0},  // the product wraps in 32 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        EXPECT_EQ(apply(std::string("main_icap_body_fwd_size ") + c.values), 0);
        EXPECT_EQ(g_main_icap_body_fwd_size, c.stored);
    }
}

TEST_F(KeysTest, SizeMinimumIsCheckedAfterTheUnitAndStoresFirst)
{
    const struct {
        const char* line;
        int rc;
        int* setting;
        int stored;
        const char* message;
    } cases[] = {
        {"main_request_header_max_size 512", 0, &g_request_max_header, 512, nullptr},
        {"main_request_header_max_size 511", -1, &g_request_max_header, 511,
         "[LV1]:Conf Err - g_request_max_header failed(min)\n"},
        {"main_request_header_max_size 0 GB", -1, &g_request_max_header, 0,
         "[LV1]:Conf Err - g_request_max_header failed(min)\n"},
        {"main_request_header_max_size 1 KB", 0, &g_request_max_header, 1024, nullptr},
        {"main_parse_max_size 511", -1, &g_parse_max_size, 511, "[LV1]:Conf Err - main_parse_max_size failed(min)\n"},
        {"main_parse_max_size 2 GB", -1, &g_parse_max_size, INT32_MIN,
         "[LV1]:Conf Err - main_parse_max_size failed(min)\n"},
        {"main_parse_max_size 512 bytes", 0, &g_parse_max_size, 512, nullptr},
        {"main_icap_body_fwd_size 0", 0, &g_main_icap_body_fwd_size, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        cap.syslog_lines.clear();
        EXPECT_EQ(apply(c.line), c.rc);
        EXPECT_EQ(*c.setting, c.stored);
        if (c.message != nullptr) {
            EXPECT_THAT(syslog_texts(), ElementsAre(c.message));
        } else {
            EXPECT_THAT(syslog_texts(), IsEmpty());
        }
    }
}

TEST_F(KeysTest, NonDecimalNumberIsReportedToSyslog)
{
    const char* keys[] = {
        "main_icap_body_fwd_size",         "main_parse_max_size",
        "main_request_header_max_size",    "main_icap_timeout_max",
        "main_icap_restore_check_timer",   "main_icap_v_timeout_max",
        "main_icap_v_restore_check_timer", "icap_sigpipe_mode",
    };
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        cap.syslog_lines.clear();
        cap.fresh();
        EXPECT_EQ(apply(std::string(key) + " 12x"), -1);
        EXPECT_THAT(syslog_texts(), ElementsAre("[LV1]:Conf Err - " + std::string(key) + " failed\n"));
        EXPECT_THAT(cap.fresh(), Not(HasSubstr("failed")));
    }
    config_reset();
    EXPECT_EQ(apply("icap_sigpipe_mode 2 extra"), 0);  // further values are ignored
    EXPECT_EQ(g_icap_sigpipe_mode, 2);
}

TEST_F(KeysTest, SingleValueNumbersRejectOtherCountsAndNonDecimals)
{
    const char* keys[] = {
        "icap_max_socket_num", "icap_max_event_num",  "icap_event_timer",
        "icap_socket_timer",   "icap_socket_v_timer", "icap_options_retry_timer",
        "icap_max_pipeline",   "icap_default_ttl",    "icap_options_ttl",
    };
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        std::string k = key;
        cap.fresh();
        EXPECT_EQ(apply(k + " 1 2"), -1);
        EXPECT_THAT(cap.fresh(), HasSubstr(k + " bad parameter number\n"));
        EXPECT_EQ(apply(k + " -5"), -1);
        EXPECT_THAT(cap.fresh(), HasSubstr(k + " bad parameter\n"));
    }
    EXPECT_THAT(syslog_texts(), IsEmpty());
    EXPECT_EQ(g_socket_timer, 15000);
}

TEST_F(KeysTest, OptionsTtlBelowElevenBecomesSixty)
{
    const int cases[][2] = {{5, 60}, {1, 60}, {10, 60}, {0, 0}, {11, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        EXPECT_EQ(apply("icap_options_ttl " + std::to_string(c[0])), 0);
        EXPECT_EQ(g_options_ttl, c[1]);
    }
}

TEST_F(KeysTest, TraceMaskWordsAddUp)
{
    EXPECT_EQ(apply("icap_trace_mask info Error"), 0);
    EXPECT_EQ(g_icap_trace_mask, 0x06u);
    EXPECT_EQ(apply("icap_trace_mask FATAL"), 0);
    EXPECT_EQ(g_icap_trace_mask, 0x07u);
    EXPECT_EQ(apply("icap_trace_mask fatal error info debug function icapsv cachesv"), 0);
    EXPECT_EQ(g_icap_trace_mask, 0x7fu);
}

TEST_F(KeysTest, TraceMaskRejectsEightWordsAndUnknownWords)
{
    cap.fresh();
    EXPECT_EQ(apply("icap_trace_mask info info info info info info info info"), -1);
    EXPECT_THAT(cap.fresh(), EndsWith("icap_trace_mask pn\n"));
    EXPECT_EQ(g_icap_trace_mask, 0u);

    EXPECT_EQ(apply("icap_trace_mask info bogus debug"), -1);
    EXPECT_THAT(cap.fresh(), HasSubstr("icap_trace_mask bad param: bogus\n"));
    EXPECT_EQ(g_icap_trace_mask, 0x04u);  // words before the bad one count
}

TEST_F(KeysTest, UnknownKeysAreAcceptedAndOnlyIcapOnesTraced)
{
    cap.fresh();
    EXPECT_EQ(apply("ICAP_Bogus 1"), 0);
    EXPECT_THAT(cap.fresh(), HasSubstr("unknown parameter(ICAP_Bogus)\n"));
    EXPECT_EQ(apply("main_bogus 1"), 0);
    EXPECT_EQ(apply("Auth_bogus 1"), 0);
    for (const char* key : {"icap_filterstate", "icap_filterconfig", "icap_log", "icap_log_level"}) {
        EXPECT_EQ(apply(std::string(key) + " x y"), 0);
    }
    EXPECT_THAT(cap.fresh(), Not(HasSubstr("unknown")));
    EXPECT_THAT(syslog_texts(), IsEmpty());
}

TEST_F(KeysTest, DummyTextsAreCutToTheirSize)
{
    EXPECT_STREQ(g_main_icap_dummy_user, "urennzhueaqt");
    EXPECT_STREQ(g_main_icap_dummy_dom, "ejvxdibcvgt");
    EXPECT_EQ(apply("main_icap_dummy_dom abcdefghijklmnopqrst"), 0);
    EXPECT_STREQ(g_main_icap_dummy_dom, "abcdefghijklmno");
    EXPECT_EQ(apply("main_icap_dummy_user abcdefghijklmnopqrstuvwxy"), 0);
    EXPECT_STREQ(g_main_icap_dummy_user, "abcdefghijklmnopqrst");
    EXPECT_EQ(apply("main_icap_dummy_user bob"), 0);
    EXPECT_STREQ(g_main_icap_dummy_user, "bob");
}

TEST_F(KeysTest, AuthHostsDependOnTheMethodAtTheirLine)
{
    const struct {
        std::vector<const char*> lines;
        const char* ldap;
        const char* radius;
    } cases[] = {
        {{"auth_radius_host 10.0.0.1", "auth_ldap_host dir"}, nullptr, nullptr},
        {{"auth_method ldap", "auth_radius_host 10.0.0.1", "auth_ldap_host dir"}, "dir", nullptr},
        {{"auth_method Radius", "auth_radius_host 010.000.000.001"}, nullptr, "10.0.0.1"},
        {{"auth_method radius", "auth_radius_host radius.example"}, nullptr, "radius.example"},
        {{"auth_method radius", "auth_radius_host 1.2.3"}, nullptr, "1.2.3"},
        {{"auth_method radius", "auth_radius_host 1.2.3.4.5"}, nullptr, "1.2.3.4.5"},
        {{"auth_method radius", "auth_radius_host 1.2.3.4x"}, nullptr, "1.2.3.4x"},
        {{"auth_method radius", "auth_radius_host 99999999999.0.0.1"}, nullptr, "99999999999.0.0.1"},
        {{"auth_method radius", "auth_radius_host a", "auth_radius_host b"}, nullptr, "b"},
        {{"auth_method radius", "auth_method kerberos", "auth_radius_host a"}, nullptr, "a"},
        {{"auth_method ldap", "auth_ldap_host a", "auth_ldap_host b"}, "b", nullptr},
    };
    for (const auto& c : cases) {
        config_reset();
        for (const char* line : c.lines) {
            SCOPED_TRACE(line);
            EXPECT_EQ(apply(line), 0);
        }
        EXPECT_STREQ(g_ldap_host, c.ldap);
        EXPECT_STREQ(g_radius_host, c.radius);
    }
}

TEST_F(KeysTest, DbupdateRegexTakesExactlyOneValue)
{
    cap.fresh();
    EXPECT_EQ(apply("icap_dbupdate_regex a b"), -1);
    EXPECT_THAT(cap.fresh(), HasSubstr("icap_dbupdate_regex bad parameter number\n"));
    EXPECT_EQ(g_icap_dbupdate_regex, nullptr);

    EXPECT_EQ(apply("icap_dbupdate_regex \"^http://update\\.example/.* x\""), 0);
    EXPECT_STREQ(g_icap_dbupdate_regex, "^http://update.example/.* x");
    std::string longer(300, 'r');
    EXPECT_EQ(apply("icap_dbupdate_regex " + longer), 0);
    EXPECT_EQ(std::string(g_icap_dbupdate_regex), longer);
}

}  // namespace

namespace {

TEST_F(KeysTest, StatusFileIsOnePathOffByDefault)
{
    EXPECT_EQ(g_icap_status_file, nullptr);
    struct {
        const char* line;
        int rc;
        const char* path;  // after the line, starting from /var/zz.prom
    } cases[] = {
        {"icap_status_file /run/zz/status.prom", 0, "/run/zz/status.prom"},
        {"icap_status_file OFF", 0, nullptr},
        {"icap_status_file a b", -1, "/var/zz.prom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        config_reset();
        ASSERT_EQ(apply("icap_status_file /var/zz.prom"), 0);
        EXPECT_EQ(apply(c.line), c.rc);
        EXPECT_STREQ(g_icap_status_file, c.path);
    }
    config_reset();
    EXPECT_EQ(g_icap_status_file, nullptr);
}

}  // namespace

// Server lines: entry fields, group limits, address normalisation and rejections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "config_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using ServerLine = ConfigTest;

constexpr const char* FILTER_TAIL = " 1344 reqmod 10 0 1 off off 0 off off off";
constexpr const char* VIRUS_TAIL = " 1344 avscan 10 0 1 off off";

TEST_F(ServerLine, FilterLineFillsEveryField)
{
    ASSERT_EQ(apply("icap_servers 192.168.001.010 1344 \"req mod\" 50 1 3 off on 13 on ON on"), 0);
    ASSERT_EQ(g_server_num, 1);
    EXPECT_EQ(g_servers[1], nullptr);
    const icap_server_t* s = g_servers[0];
    EXPECT_STREQ(s->host, "192.168.1.10");
    EXPECT_EQ(s->port, 1344);
    EXPECT_STREQ(s->service, "req mod");
    EXPECT_EQ(s->max, 50);
    EXPECT_EQ(s->addr.sin_family, AF_INET);
    EXPECT_EQ(s->addr.sin_port, htons(1344));
    EXPECT_EQ(s->addr.sin_addr.s_addr, htonl(0xc0a8010a));
    EXPECT_EQ(s->sockets, nullptr);
    EXPECT_EQ(s->status, 16);
    EXPECT_EQ(s->options_time, 1);
    EXPECT_EQ(s->conn_num, 0);
    EXPECT_EQ(s->total, 1u);
    EXPECT_EQ(s->pipeline_limit, 1u);
    EXPECT_EQ(s->ttl, 60);
    EXPECT_EQ(s->methods, METHOD_OPTIONS);
    EXPECT_EQ(s->max_connections, 200u);
    EXPECT_EQ(s->sv_select, 1);
    EXPECT_EQ(s->weight, 3u);
    EXPECT_EQ(s->timeout_cnt, 0u);
    EXPECT_EQ(s->sv_index, 0);
    EXPECT_EQ(s->restore, RESTORE_IN_SERVICE);
    EXPECT_TRUE(sv_allow204(s));  // "off" means allowed for filter servers
    EXPECT_TRUE(sv_content_length(s));
    EXPECT_EQ(sv_auth_form(s), 5);  // 13 modulo 8
    EXPECT_TRUE(sv_x_forwarded_for(s));
    EXPECT_TRUE(sv_keep_connect_host(s));
    EXPECT_TRUE(sv_connect_index(s));
    EXPECT_EQ(s->flags & SV_XINCLUDE, 0);
}

TEST_F(ServerLine, VirusLineNeedsEightValuesAndIgnoresFilterFields)
{
    ASSERT_EQ(apply("icap_v_servers 10.0.0.2 1345 avscan 5 0 0 on off"), 0);
    ASSERT_EQ(apply("icap_v_servers 10.0.0.3 1345 avscan 5 0 0 off on 7 on on on extra"), 0);
    ASSERT_EQ(g_server2_num, 2);
    EXPECT_EQ(g_servers2[2], nullptr);
    EXPECT_EQ(g_server_num, 0);
    const icap_server_t* a = g_servers2[0];
    const icap_server_t* b = g_servers2[1];
    EXPECT_TRUE(sv_allow204(a));  // "on" means allowed for virus servers
    EXPECT_FALSE(sv_content_length(a));
    EXPECT_FALSE(sv_allow204(b));
    EXPECT_TRUE(sv_content_length(b));
    EXPECT_EQ(b->flags & ~(SV_CONTENT_LENGTH), 0);
    EXPECT_EQ(b->flags2, 0);
    EXPECT_EQ(a->sv_index, 1);
    EXPECT_EQ(b->sv_index, 2);
}

TEST_F(ServerLine, Allow204SenseDependsOnGroup)
{
    const struct {
        const char* key;
        const char* value;
        bool allowed;
    } cases[] = {
        {"icap_servers", "on", false}, {"icap_servers", "ON", false},  {"icap_servers", "off", true},
        {"icap_servers", "x", true},   {"icap_v_servers", "On", true}, {"icap_v_servers", "off", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        config_reset();
        std::string tail = std::string(" 1344 svc 1 0 1 ") + c.value + " off 0 off off off";
        ASSERT_EQ(apply(std::string(c.key) + " 10.0.0.1" + tail), 0);
        const icap_server_t* s = icap_group_servers(c.key[5] == 'v' ? 1 : 0)[0];
        EXPECT_EQ(sv_allow204(s) != 0, c.allowed);
    }
}

TEST_F(ServerLine, IndexOfVirusServersCountsFilterServersBeforeThem)
{
    ASSERT_EQ(apply(std::string("icap_servers 10.0.0.1") + FILTER_TAIL), 0);
    ASSERT_EQ(apply(std::string("icap_servers 10.0.0.2") + FILTER_TAIL), 0);
    ASSERT_EQ(apply(std::string("icap_v_servers 10.0.0.3") + VIRUS_TAIL), 0);
    ASSERT_EQ(apply(std::string("icap_v_servers 10.0.0.4") + VIRUS_TAIL), 0);
    ASSERT_EQ(apply(std::string("icap_servers 10.0.0.5") + FILTER_TAIL), 0);
    EXPECT_EQ(g_servers[1]->sv_index, 1);
    EXPECT_EQ(g_servers2[0]->sv_index, 3);
    EXPECT_EQ(g_servers2[1]->sv_index, 4);
    EXPECT_EQ(g_servers[2]->sv_index, 2);
}

TEST_F(ServerLine, TtlAndConnectionLimitAreTakenWhenTheLineIsRead)
{
    ASSERT_EQ(apply(std::string("icap_servers 10.0.0.1") + FILTER_TAIL), 0);
    ASSERT_EQ(apply("icap_default_ttl 30"), 0);
    g_max_connections = 7;
    ASSERT_EQ(apply(std::string("icap_v_servers 10.0.0.2") + VIRUS_TAIL), 0);
    EXPECT_EQ(g_servers[0]->ttl, 60);
    EXPECT_EQ(g_servers[0]->max_connections, 200u);
    EXPECT_EQ(g_servers2[0]->ttl, 30);
    EXPECT_EQ(g_servers2[0]->max_connections, 7u);
}

TEST_F(ServerLine, PortAndLimitAreTakenModulo65536)
{
    ASSERT_EQ(apply("icap_servers 10.0.0.1 65537 svc 70000 0 1 off off 0 off off off"), 0);
    EXPECT_EQ(g_servers[0]->port, 1);
    EXPECT_EQ(g_servers[0]->addr.sin_port, htons(1));
    EXPECT_EQ(g_servers[0]->max, 4464);
}

TEST_F(ServerLine, SeventeenthLineOfAGroupIsRejected)
{
    for (const char* key : {"icap_servers", "icap_v_servers"}) {
        SCOPED_TRACE(key);
        bool virus = key[5] == 'v';
        std::string tail = virus ? VIRUS_TAIL : FILTER_TAIL;
        for (int i = 0; i < MAX_SERVER; i++) {
            ASSERT_EQ(apply(std::string(key) + " 10.0.0." + std::to_string(i) + tail), 0);
        }
        cap.fresh();
        EXPECT_EQ(apply(std::string(key) + " 10.0.0.99" + tail), -1);
        EXPECT_THAT(cap.fresh(), HasSubstr(virus ? "MAX_SERVER limit(g_server2)\n" : "MAX_SERVER limit\n"));
        EXPECT_EQ(icap_group_num(virus), MAX_SERVER);
        EXPECT_EQ(icap_group_servers(virus)[MAX_SERVER], nullptr);
    }
}

TEST_F(ServerLine, ShortOrNonDecimalLinesAreRejected)
{
    const char* filter_lines[] = {
        "icap_servers 10.0.0.1 1344 svc 10 0 1 off off 0 off off",  // eleven values
        "icap_servers 10.0.0.1 13x4 svc 10 0 1 off off 0 off off off",
        "icap_servers 10.0.0.1 1344 svc -10 0 1 off off 0 off off off",
        "icap_servers 10.0.0.1 1344 svc 10 one 1 off off 0 off off off",
        "icap_servers 10.0.0.1 1344 svc 10 0 1.5 off off 0 off off off",
        "icap_servers 10.0.0.1 1344 svc 10 0 1 off off basic off off off",
    };
    for (const char* line : filter_lines) {
        SCOPED_TRACE(line);
        cap.fresh();
        EXPECT_EQ(apply(line), -1);
        EXPECT_THAT(cap.fresh(), HasSubstr("cap_servers bad parameter number\n"));
    }
    const char* virus_lines[] = {
        "icap_v_servers 10.0.0.1 1344 svc 10 0 1 off",  // seven values
        "icap_v_servers 10.0.0.1 1344 svc 10 0 w off off",
    };
    for (const char* line : virus_lines) {
        SCOPED_TRACE(line);
        cap.fresh();
        EXPECT_EQ(apply(line), -1);
        EXPECT_THAT(cap.fresh(), HasSubstr("cap_servers bad parameter number(g_server2)\n"));
    }
    EXPECT_EQ(g_server_num, 0);
    EXPECT_EQ(g_server2_num, 0);
    EXPECT_EQ(g_servers[0], nullptr);
}

// Digits and dots are read from their leading numbers as always, so every
// existing file means what it meant.
TEST_F(ServerLine, AddressIsNormalisedFromItsLeadingNumbers)
{
    const struct {
        const char* addr;
        const char* host;
    } cases[] = {
        {"010.000.000.001", "10.0.0.1"},
        {"10.1.2", "10.1.2.0"},
        {"1.2.3.4.5", "1.2.3.4"},
        {"10..2.3", "10.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        config_reset();
        ASSERT_EQ(apply(std::string("icap_servers ") + c.addr + FILTER_TAIL), 0);
        EXPECT_STREQ(g_servers[0]->host, c.host);
        in_addr want{};
        ASSERT_EQ(inet_aton(c.host, &want), 1);
        EXPECT_EQ(g_servers[0]->addr.sin_addr.s_addr, want.s_addr);
    }
}

// Anything else is an IPv6 address (short form; brackets where a URI carries it)
// or a host name kept as written and resolved later; what is neither is refused.
TEST_F(ServerLine, IPv6AddressesAndHostNames)
{
    const struct {
        const char* addr;
        const char* host;  // null: the line is refused
        const char* uri_host;
        int family;
    } cases[] = {
        {"::1", "::1", "[::1]", AF_INET6},
        {"2001:DB8:0:0:0:0:0:7", "2001:db8::7", "[2001:db8::7]", AF_INET6},
        {"icap.example", "icap.example", "icap.example", AF_UNSPEC},
        {"1.2.3.4x", "1.2.3.4x", "1.2.3.4x", AF_UNSPEC},
        {"localhost", "localhost", "localhost", AF_UNSPEC},
        {"2001:db8::7::1", nullptr, nullptr, 0},
        {"-icap.example", nullptr, nullptr, 0},
        {"icap..example", nullptr, nullptr, 0},
        {"icap_example", nullptr, nullptr, 0},
        {"icap-.example", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        config_reset();
        int rc = apply(std::string("icap_servers ") + c.addr + FILTER_TAIL);
        if (c.host == nullptr) {
            EXPECT_EQ(g_server_num, 0);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(g_server_num, 1);
        EXPECT_STREQ(g_servers[0]->host, c.host);
        EXPECT_STREQ(g_servers[0]->uri_host, c.uri_host);
        EXPECT_EQ(g_servers[0]->family, c.family);
        EXPECT_EQ(g_servers[0]->peer_num, c.family == AF_UNSPEC ? 0 : 1);
    }
}

TEST_F(ServerLine, InvalidAddressIsFatal)
{
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"icap_servers 300.1.1.1", "bad icap configuration: 300.1.1.1\n"},
        {"icap_v_servers 300.1.1.1", "bad icap configuration: 300.1.1.1(g_server2)\n"},
        {"icap_servers -1.2.3.4", "bad icap configuration: -1.2.3.4\n"},
        {"icap_servers 99999999999.1.1.1", "bad icap configuration: 99999.1.1.1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        cap.fresh();
        EXPECT_EQ(apply(std::string(c.line) + FILTER_TAIL), -1);
        EXPECT_THAT(cap.fresh(), HasSubstr(c.message));
    }
    EXPECT_EQ(g_server_num, 0);
    EXPECT_EQ(g_server2_num, 0);
}

TEST_F(ServerLine, ZeroWeightOnlyWithSelectionZero)
{
    const struct {
        const char* line;
        int rc;
        const char* message;
    } cases[] = {
        {"icap_servers 10.0.0.1 1344 svc 10 1 0 off off 0 off off off", -1,
         "bad icap configuration: weight(g_server)\n"},
        {"icap_v_servers 10.0.0.1 1344 svc 10 2 0 off off", -1, "bad icap configuration: weight(g_server2)\n"},
        {"icap_servers 10.0.0.1 1344 svc 10 0 0 off off 0 off off off", 0, nullptr},
        {"icap_v_servers 10.0.0.1 1344 svc 10 0 0 off off", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        cap.fresh();
        EXPECT_EQ(apply(c.line), c.rc);
        if (c.message != nullptr) {
            EXPECT_THAT(cap.fresh(), HasSubstr(c.message));
        } else {
            EXPECT_THAT(cap.fresh(), Not(HasSubstr("bad icap configuration")));
        }
    }
    EXPECT_EQ(g_server_num, 1);
    EXPECT_EQ(g_server2_num, 1);
    EXPECT_EQ(g_servers[0]->weight, 0u);
}

}  // namespace

// Option words after the values a line needs: the TLS ones are taken, anything else
// is ignored as before; an empty argument refuses the line.
TEST_F(ServerLine, TlsOptionWords)
{
    const struct {
        const char* words;
        bool added;
        uint8_t flags;
        const char* ca;
        const char* name;
    } cases[] = {
        {"", true, 0, nullptr, nullptr},
        {" tls", true, SV_TLS, nullptr, nullptr},
        {" tls tls_ca=/etc/ca.pem tls_name=icap.example", true, SV_TLS, "/etc/ca.pem", "icap.example"},
        {" tls tls_verify=off", true, SV_TLS | SV_TLS_NO_VERIFY, nullptr, nullptr},
        {" tls tls_verify=on", true, SV_TLS, nullptr, nullptr},
        {" TLS tlsx tls_ca", true, 0, nullptr, nullptr},  // unknown words: ignored
        {" tls tls_ca=", false, 0, nullptr, nullptr},
        {" tls tls_name=", false, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        config_reset();
        apply(std::string("icap_servers 127.0.0.1") + FILTER_TAIL + c.words);
        ASSERT_EQ(g_server_num, c.added ? 1 : 0);
        if (!c.added) {
            continue;
        }
        EXPECT_EQ(g_servers[0]->tls_flags, c.flags);
        EXPECT_STREQ(g_servers[0]->tls_ca, c.ca);
        EXPECT_STREQ(g_servers[0]->tls_name, c.name);
    }
    // A virus line takes its words after its eighth value.
    config_reset();
    ASSERT_EQ(apply("icap_v_servers 127.0.0.1 11344 avscan 10 0 1 off off tls"), 0);
    EXPECT_TRUE(sv_tls(g_servers2[0]));
}

// client_ip and client_user switch the headers on for one server, whatever the global
// keys say; the global keys switch them on for every server; client_user=... also
// chooses the encoding, over icap_client_user_encode.
TEST_F(ServerLine, ClientHeaderWords)
{
    const struct {
        const char* words;
        const char* keys;  // global lines applied before
        bool added, ip, user, base64;
    } cases[] = {
        {"", "", true, false, false, false},
        {" client_ip", "", true, true, false, false},
        {" client_user", "", true, false, true, false},
        {" client_user", "icap_client_user_encode on", true, false, true, true},
        {" client_user=base64", "", true, false, true, true},
        {" client_user=PLAIN", "icap_client_user_encode on", true, false, true, false},
        {" client_user=base64 client_user=plain", "", true, false, true, false},
        {" client_ip client_user=base64 tls", "", true, true, true, true},
        {"", "icap_send_client_ip on", true, true, false, false},
        {"", "icap_send_client_user on", true, false, true, false},
        {" client_user=", "", false, false, false, false},
        {" client_user=b64", "", false, false, false, false},
        {" Client_IP client_ipx", "", true, false, false, false},  // unknown words: ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keys) + " |" + c.words);
        config_reset();
        if (*c.keys != '\0') {
            ASSERT_EQ(apply(c.keys), 0);
        }
        int rc = apply(std::string("icap_servers 127.0.0.1") + FILTER_TAIL + c.words);
        ASSERT_EQ(g_server_num, c.added ? 1 : 0);
        if (!c.added) {
            EXPECT_EQ(rc, -1);
            EXPECT_THAT(cap.text(), HasSubstr("bad icap configuration: 127.0.0.1 option\n"));
            continue;
        }
        EXPECT_EQ(sv_client_ip(g_servers[0]), c.ip);
        EXPECT_EQ(sv_client_user(g_servers[0]), c.user);
        EXPECT_EQ(sv_client_user_base64(g_servers[0]), c.base64);
    }
    // A virus line takes them after its eighth value, and one word leaves other servers off.
    config_reset();
    ASSERT_EQ(apply(std::string("icap_v_servers 127.0.0.1") + VIRUS_TAIL + " client_ip"), 0);
    ASSERT_EQ(apply(std::string("icap_v_servers 127.0.0.2") + VIRUS_TAIL), 0);
    EXPECT_TRUE(sv_client_ip(g_servers2[0]));
    EXPECT_FALSE(sv_client_ip(g_servers2[1]));
}

// A client certificate and its key come together or not at all, tls or not; the
// line that names only one, or leaves a value empty, is refused and says which.
TEST_F(ServerLine, ClientCertificateWords)
{
    const struct {
        std::string line;
        const char* cert;  // null: the line is refused
        const char* key;
        const char* message;
    } cases[] = {
        {"icap_servers 127.0.0.1" + std::string(FILTER_TAIL) + " tls tls_cert=/etc/c.pem tls_key=/etc/c.key",
         "/etc/c.pem", "/etc/c.key", nullptr},
        {"icap_v_servers ::1" + std::string(VIRUS_TAIL) + " tls_key=/k tls_cert=/c", "/c", "/k", nullptr},
        {"icap_servers 127.0.0.1" + std::string(FILTER_TAIL) + " tls tls_cert=/etc/c.pem", nullptr, nullptr,
         "bad icap configuration: 127.0.0.1 tls_cert= without tls_key=\n"},
        {"icap_v_servers icap.example" + std::string(VIRUS_TAIL) + " tls_key=/etc/c.key", nullptr, nullptr,
         "bad icap configuration: icap.example tls_key= without tls_cert=(g_server2)\n"},
        {"icap_servers 127.0.0.1" + std::string(FILTER_TAIL) + " tls tls_cert= tls_key=/etc/c.key", nullptr, nullptr,
         "bad icap configuration: 127.0.0.1 option\n"},
        {"icap_servers 127.0.0.1" + std::string(FILTER_TAIL) + " tls tls_cert=/etc/c.pem tls_key=", nullptr, nullptr,
         "bad icap configuration: 127.0.0.1 option\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        config_reset();
        cap.fresh();
        bool virus = c.line.starts_with("icap_v_servers");
        EXPECT_EQ(apply(c.line), c.cert != nullptr ? 0 : -1);
        if (c.cert == nullptr) {
            EXPECT_EQ(virus ? g_server2_num : g_server_num, 0);
            EXPECT_THAT(cap.fresh(), HasSubstr(c.message));
            continue;
        }
        const icap_server_t* s = virus ? g_servers2[0] : g_servers[0];
        EXPECT_STREQ(s->tls_cert, c.cert);
        EXPECT_STREQ(s->tls_key, c.key);
    }
}

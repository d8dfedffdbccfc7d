// The gate's request mapping: what each proxy sends, turned into the head,
// client address and user of a request message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/gate_map.h"
#include "gate/gate_options.h"
#include "parent/parent_client.h"

namespace {

uint32_t addr(const char* text)
{
    uint32_t a = 0;
    EXPECT_TRUE(parent_parse_addr(text, &a)) << text;
    return a;
}

struct check_case_t {
    const char* name;
    std::string method;  // of the check request
    std::string target;
    std::vector<gate_header_t> headers;
    std::string want_head;  // "" for a refusal
    const char* want_why;
    const char* path = "/auth/caddy";  // the check's path; "prefix": under --path-prefix
    int want_rc = GATE_MAP_BAD;        // of a refusal
};

class GateMap : public ::testing::Test {
protected:
    gate_options_t options = gate_options_default();
    size_t line_max = 4095;

    int map(const check_case_t& c, gate_mapped_t* out, const char** why, const char* peer = "127.0.0.1")
    {
        gate_check_t check;
        check.proxy = std::string(c.path) == "prefix" ? gate_proxy_prefixed() : gate_proxy_for_path(c.path);
        EXPECT_NE(check.proxy, nullptr) << c.path;
        check.method = c.method;
        check.target = c.target;
        check.headers = c.headers.data();
        check.header_count = c.headers.size();
        check.peer = addr(peer);
        check.line_max = line_max;
        return gate_map_request(options, check, out, why);
    }

    void run(const std::vector<check_case_t>& cases)
    {
        for (const check_case_t& c : cases) {
            SCOPED_TRACE(c.name);
            gate_mapped_t out;
            const char* why = "";
            int rc = map(c, &out, &why);
            if (c.want_head.empty()) {
                EXPECT_EQ(rc, c.want_rc);
                EXPECT_STREQ(why, c.want_why);
            } else {
                ASSERT_EQ(rc, GATE_MAP_OK) << why;
                EXPECT_EQ(out.http_text, c.want_head);
            }
        }
    }
};

TEST_F(GateMap, EachProxysHeadersGiveTheOriginalRequest)
{
    options.path_prefix = "/ext";
    run({
        {"nginx auth_request",
         "GET",
         "/auth/nginx",
         {{"Host", "shop.example"},
          {"X-Forwarded-Host", "shop.example"},
          {"X-Forwarded-Port", "443"},
          {"X-Original-URI", "/cart?id=7"},
          {"X-Original-Method", "POST"},
          {"X-Forwarded-Proto", "https"},
          {"User-Agent", "ua"},
          {"Cookie", "c=1"},
          {"Authorization", "Basic eDp5"}},
         "POST https://shop.example/cart?id=7 HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: ua\r\n\r\n",
         "",
         "/auth/nginx"},
        {"nginx: a port the scheme does not imply is part of the URL",
         "GET",
         "/auth/nginx",
         {{"X-Forwarded-Host", "shop.example"},
          {"X-Forwarded-Port", "8000"},
          {"X-Original-URI", "/"},
          {"X-Original-Method", "GET"},
          {"X-Forwarded-Proto", "http"}},
         "GET http://shop.example:8000/ HTTP/1.1\r\nHost: shop.example:8000\r\n\r\n",
         "",
         "/auth/nginx"},
        {"Caddy forward_auth",
         "GET",
         "/auth/caddy",
         {{"Host", "a.example:8443"},
          {"X-Forwarded-Method", "PUT"},
          {"X-Forwarded-Uri", "/f"},
          {"X-Forwarded-Proto", "http"},
          {"X-Forwarded-Host", "a.example:8443"},
          {"Accept", "*/*"},
          {"Referer", "http://r.example/"}},
         "PUT http://a.example:8443/f HTTP/1.1\r\nHost: a.example:8443\r\nAccept: */*\r\nReferer: "
         "http://r.example/\r\n\r\n",
         ""},
        {"Caddy, HTTP/1.0 without Host: the host Caddy names in the check",
         "GET",
         "/auth/caddy",
         {{"Host", "127.0.0.1:8089"},
          {"X-Forwarded-Host", ""},
          {"X-Forwarded-Method", "GET"},
          {"X-Forwarded-Uri", "/ten"}},
         "GET http://127.0.0.1:8089/ten HTTP/1.1\r\nHost: 127.0.0.1:8089\r\n\r\n",
         ""},
        {"Traefik ForwardAuth",
         "GET",
         "/auth/traefik",
         {{"X-Forwarded-Method", "GET"}, {"X-Forwarded-Uri", "/t"}, {"X-Forwarded-Host", "t.example"}},
         "GET http://t.example/t HTTP/1.1\r\nHost: t.example\r\n\r\n",
         "",
         "/auth/traefik"},
        {"Envoy: the original path after the prefix, the method of the check",
         "DELETE",
         "/ext/items/3?x",
         {{"Host", "api.example"}},
         "DELETE http://api.example/items/3?x HTTP/1.1\r\nHost: api.example\r\n\r\n",
         "",
         "prefix"},
        {"the prefix alone is the root",
         "GET",
         "/ext",
         {{"Host", "h.example"}},
         "GET http://h.example/ HTTP/1.1\r\nHost: h.example\r\n\r\n",
         "",
         "prefix"},
        {"raw UTF-8 in the path is percent-encoded",
         "GET",
         "/auth/caddy",
         {{"X-Forwarded-Host", "h.example"}, {"X-Forwarded-Method", "GET"}, {"X-Forwarded-Uri", "/caf\xc3\xa9"}},
         "GET http://h.example/caf%C3%A9 HTTP/1.1\r\nHost: h.example\r\n\r\n",
         ""},
    });
}

// A client's header of another proxy's set names nothing: Caddy copies the
// client's headers into its check, nginx passes those it does not set.
TEST_F(GateMap, OnlyTheProxysOwnHeadersAreBelieved)
{
    options.path_prefix = "/ext";
    const std::vector<gate_header_t> caddy = {{"Host", "a.example"},         {"X-Forwarded-Host", "a.example"},
                                              {"X-Forwarded-Method", "GET"}, {"X-Forwarded-Uri", "/secret"},
                                              {"X-Original-URI", "/public"}, {"X-Original-Method", "HEAD"}};
    const std::vector<gate_header_t> nginx = {{"Host", "a.example"},          {"X-Forwarded-Host", "a.example"},
                                              {"X-Original-URI", "/secret"},  {"X-Original-Method", "GET"},
                                              {"X-Forwarded-Uri", "/public"}, {"X-Forwarded-Method", "HEAD"}};
    const std::string want = "GET http://a.example/secret HTTP/1.1\r\nHost: a.example\r\n\r\n";
    run({
        {"Caddy: the client's X-Original-* ignored", "GET", "/auth/caddy", caddy, want, ""},
        {"nginx: the client's X-Forwarded-Uri and -Method ignored", "GET", "/auth/nginx", nginx, want, "",
         "/auth/nginx"},
        {"Traefik: the client's X-Original-* ignored", "GET", "/auth/traefik", caddy, want, "", "/auth/traefik"},
        {"Envoy: only the check's own method and target", "GET", "/ext/secret", caddy,
         "GET http://a.example/secret HTTP/1.1\r\nHost: a.example\r\n\r\n", "", "prefix"},
        {"nginx without its X-Original-URI: no fallback",
         "GET",
         "/auth/nginx",
         {{"X-Forwarded-Host", "a"}, {"X-Original-Method", "GET"}, {"X-Forwarded-Uri", "/public"}},
         "",
         "no URI",
         "/auth/nginx"},
        {"Caddy without X-Forwarded-Uri: no fallback",
         "GET",
         "/auth/caddy",
         {{"X-Forwarded-Host", "a"}, {"X-Forwarded-Method", "GET"}, {"X-Original-URI", "/public"}},
         "",
         "no URI"},
        {"nginx without X-Forwarded-Host: not the check's Host",
         "GET",
         "/auth/nginx",
         {{"Host", "ok.example"}, {"X-Original-URI", "/"}, {"X-Original-Method", "GET"}},
         "",
         "no host",
         "/auth/nginx"},
        {"Traefik without X-Forwarded-Host: not the check's Host",
         "GET",
         "/auth/traefik",
         {{"Host", "ok.example"}, {"X-Forwarded-Uri", "/"}, {"X-Forwarded-Method", "GET"}},
         "",
         "no host",
         "/auth/traefik"},
        {"a repeated header of the proxy: one came from elsewhere",
         "GET",
         "/auth/caddy",
         {{"X-Forwarded-Host", "a"},
          {"X-Forwarded-Method", "GET"},
          {"X-Forwarded-Uri", "/"},
          {"X-Forwarded-Uri", "/public"}},
         "",
         "a header of the proxy is repeated"},
    });
}

TEST_F(GateMap, MalformedFieldsAreRefused)
{
    const std::string long_uri = "/" + std::string(9000, 'x');  // the cases hold views of it
    const std::string line_uri = "/" + std::string(4200, 'y');
    auto caddy = [](std::string_view host, std::string_view uri, std::string_view method = "GET") {
        return std::vector<gate_header_t>{
            {"X-Forwarded-Host", host}, {"X-Forwarded-Uri", uri}, {"X-Forwarded-Method", method}};
    };
    run({
        {"no host", "GET", "/auth/caddy", caddy("", "/a"), "", "no host"},
        {"host with a slash", "GET", "/auth/caddy", caddy("a.example/evil", "/"), "", "bad host"},
        {"a host list: the router and the check could read different hosts", "GET", "/auth/caddy",
         caddy("ok.example, blocked.example", "/"), "", "bad host"},
        {"header injection in the host", "GET", "/auth/caddy", caddy("a.example\r\nX: y", "/"), "", "bad host"},
        {"URI without a slash", "GET", "/auth/caddy", caddy("a", "http://x/"), "", "bad URI"},
        {"control byte in the URI", "GET", "/auth/caddy", caddy("a", "/a\x01"), "", "bad URI"},
        {"bad method", "GET", "/auth/caddy", caddy("a", "/", "G ET"), "", "bad method"},
        {"bad port",
         "GET",
         "/auth/nginx",
         {{"X-Forwarded-Host", "a"},
          {"X-Original-URI", "/"},
          {"X-Original-Method", "GET"},
          {"X-Forwarded-Port", "80a"}},
         "",
         "bad port",
         "/auth/nginx"},
        {"URL over --max-url-bytes: 414", "GET", "/auth/caddy", caddy("a", long_uri), "", "URL too long", "/auth/caddy",
         GATE_MAP_TOO_LONG},
        {"request line over the daemon's line: 414", "GET", "/auth/caddy", caddy("a", line_uri), "", "URL too long",
         "/auth/caddy", GATE_MAP_TOO_LONG},
    });
    line_max = 8191;  // a configuration that raised main_request_header_max_size
    gate_mapped_t out;
    const char* why = "";
    check_case_t fits{"", "GET", "/auth/caddy", caddy("a", line_uri), "", ""};
    EXPECT_EQ(map(fits, &out, &why), GATE_MAP_OK) << why;
}

TEST_F(GateMap, CopiedHeadersAreTheConfiguredOnesAndClean)
{
    options.copy_headers = {"Cookie", "Host", "X-Multi", "X-Long"};
    const std::string with_nul("bad\0value", 9);  // the case holds a view of it
    const std::string over_line(4095 - 6, 'v');   // "X-Long: " + this is one byte over the daemon's line
    check_case_t c{"",
                   "GET",
                   "/auth/caddy",
                   {{"X-Forwarded-Host", "h"},
                    {"X-Forwarded-Method", "GET"},
                    {"X-Forwarded-Uri", "/"},
                    {"Cookie", "a=1"},
                    {"X-Multi", "1"},
                    {"X-Multi", "2"},
                    {"X-Multi", with_nul},
                    {"X-Long", over_line}},
                   "",
                   ""};
    gate_mapped_t out;
    const char* why = "";
    ASSERT_EQ(map(c, &out, &why), GATE_MAP_OK);
    EXPECT_EQ(out.http_text, "GET http://h/ HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nX-Multi: 1\r\nX-Multi: 2\r\n\r\n");
}

TEST_F(GateMap, ClientAddressTrustsOnlyConfiguredProxies)
{
    options.trusted_proxies = {addr("127.0.0.1"), addr("10.0.0.2")};
    struct addr_case_t {
        const char* name;
        const char* peer;
        std::vector<gate_header_t> headers;
        const char* want;  // "0.0.0.0": unknown
    };
    const std::vector<addr_case_t> cases = {
        {"trusted peer, one entry", "127.0.0.1", {{"X-Forwarded-For", "192.0.2.1"}}, "192.0.2.1"},
        {"trusted hops are skipped from the right",
         "127.0.0.1",
         {{"X-Forwarded-For", "192.0.2.1, 198.51.100.9, 10.0.0.2"}},
         "198.51.100.9"},
        {"several headers: the last is nearest",
         "127.0.0.1",
         {{"X-Forwarded-For", "192.0.2.1"}, {"X-Forwarded-For", "198.51.100.3"}},
         "198.51.100.3"},
        {"untrusted peer: its own address, the header ignored",
         "203.0.113.5",
         {{"X-Forwarded-For", "192.0.2.1"}},
         "203.0.113.5"},
        {"no header: the peer", "127.0.0.1", {}, "127.0.0.1"},
        {"IPv6 client: unknown", "127.0.0.1", {{"X-Forwarded-For", "2001:db8::1"}}, "0.0.0.0"},
        {"garbage: unknown", "127.0.0.1", {{"X-Forwarded-For", "evil"}}, "0.0.0.0"},
        {"only trusted entries: the leftmost", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.2, 127.0.0.1"}}, "10.0.0.2"},
    };
    for (const addr_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        gate_check_t check;
        check.headers = c.headers.data();
        check.header_count = c.headers.size();
        check.peer = addr(c.peer);
        EXPECT_EQ(gate_client_addr(options, check), addr(c.want));
    }
}

TEST_F(GateMap, UserFromBasicOrTheConfiguredHeader)
{
    EXPECT_EQ(gate_basic_user("Basic YWxpY2U6c2VjcmV0"), "alice");
    EXPECT_EQ(gate_basic_user("basic   YWxpY2U6c2VjcmV0  "), "alice");
    EXPECT_EQ(gate_basic_user("Bearer abc"), "");
    EXPECT_EQ(gate_basic_user("Basic"), "");
    EXPECT_EQ(gate_basic_user("Basic " + std::string(2000, 'Q')), "");

    check_case_t c{"",
                   "GET",
                   "/auth/caddy",
                   {{"X-Forwarded-Host", "h"},
                    {"X-Forwarded-Method", "GET"},
                    {"X-Forwarded-Uri", "/"},
                    {"Authorization", "Basic YWxpY2U6c2VjcmV0"},
                    {"Remote-User", "bob"}},
                   "",
                   ""};
    gate_mapped_t out;
    const char* why = "";
    ASSERT_EQ(map(c, &out, &why), GATE_MAP_OK);
    EXPECT_EQ(out.username, "alice");
    options.user_header = "Remote-User";
    ASSERT_EQ(map(c, &out, &why), GATE_MAP_OK);
    EXPECT_EQ(out.username, "bob");
    // Traefik's example neither sets nor clears it: a client could name anyone.
    c.path = "/auth/traefik";
    ASSERT_EQ(map(c, &out, &why), GATE_MAP_OK);
    EXPECT_EQ(out.username, "");
    c.path = "/auth/caddy";
    c.headers[4].value = "x\ny";
    EXPECT_EQ(map(c, &out, &why), GATE_MAP_BAD);
}

// The HTTP layer keeps only what the mapping reads.
TEST_F(GateMap, ReadsNamesWhatTheMappingUses)
{
    options.user_header = "Remote-User";
    for (const char* name : {"host", "X-Original-URI", "x-forwarded-uri", "X-Forwarded-Port", "X-Forwarded-For",
                             "Authorization", "Remote-User", "User-Agent", "Referer"}) {
        EXPECT_TRUE(gate_map_reads(options, name)) << name;
    }
    for (const char* name : {"Cookie", "X-Other", "Content-Type", ""}) {
        EXPECT_FALSE(gate_map_reads(options, name)) << name;
    }
}

TEST(GateOptions, CommandLineTableAndDefaults)
{
    struct opt_case_t {
        std::vector<std::string> args;
        int rc;
    };
    const std::vector<opt_case_t> cases = {
        {{"c.conf"}, 0},
        {{"--listen", "127.0.0.1:0", "--kind", "0", "--on-error", "allow", "c.conf"}, 0},
        {{"--listen", "unix:/tmp/g.sock", "c.conf"}, 0},
        {{"--kind", "1", "c.conf"}, 2},
        {{"--listen", "localhost:80", "c.conf"}, 2},
        {{"--deadline-ms", "0", "c.conf"}, 2},
        {{"--copy-header", "Bad Name", "c.conf"}, 2},
        {{"--trust-proxy", "::1", "c.conf"}, 2},
        {{"--max-in-flight", "70000", "c.conf"}, 2},
        {{"--deadline-ms"}, 2},
        {{}, 2},
        {{"a.conf", "b.conf"}, 2},
        {{"--what", "c.conf"}, 2},
    };
    for (const opt_case_t& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("zeb-zudid-gate")};
        std::string joined;
        for (const std::string& a : c.args) {
            argv.push_back(const_cast<char*>(a.c_str()));
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        gate_options_t o = gate_options_default();
        testing::internal::CaptureStderr();
        EXPECT_EQ(gate_options_parse((int)argv.size(), argv.data(), &o), c.rc);
        testing::internal::GetCapturedStderr();
    }
    gate_options_t o = gate_options_default();
    EXPECT_EQ(o.kind, 2);
    EXPECT_FALSE(o.on_error_allow);
    EXPECT_EQ(o.deadline_ms, 0);  // from the daemon's configuration
    EXPECT_EQ(o.copy_headers, (std::vector<std::string>{"User-Agent", "Accept", "Accept-Language", "Referer"}));
}

// Without --deadline-ms the deadline is the daemon's longest wait plus 1 s,
// capped below nginx's 60 s proxy_read_timeout; with it, as given.
TEST(GateOptions, DeadlineFollowsTheDaemonsConfiguration)
{
    gate_daemon_conf_t example;
    std::string why;
    ASSERT_EQ(gate_read_daemon_conf(ZZ_SOURCE_DIR "/examples/gate/zeb-zudid.conf", &example, &why), 0) << why;
    gate_daemon_conf_t two_filters;  // the daemon's default timers, 15 s
    two_filters.filter_in_use = true;
    two_filters.filter_servers = 2;
    two_filters.virus_servers = 1;
    gate_daemon_conf_t with_virus = two_filters;
    with_virus.virus_in_use = true;
    gate_daemon_conf_t short_virus = with_virus;
    short_virus.filter_servers = 1;
    short_virus.socket_timer_ms = 3000;
    short_virus.socket_v_timer_ms = 5000;
    gate_daemon_conf_t at_cap = example;
    at_cap.socket_timer_ms = 27000;

    struct deadline_case_t {
        const char* name;
        const gate_daemon_conf_t* conf;
        int kind;
        int given;  // --deadline-ms, 0 when not given
        int longest, deadline;
    };
    const deadline_case_t cases[] = {
        {"the gate's example: 3 s + one server x 3 s", &example, 2, 0, 6000, 7000},
        {"default timers, two filter servers", &two_filters, 2, 0, 45000, 46000},
        {"kind 0, virus group not in use", &two_filters, 0, 0, 45000, 46000},
        {"kind 0 with a virus server: 2 x 3 s + 2 x 5 s", &short_virus, 0, 0, 16000, 17000},
        {"kind 2 does not wait for the virus group", &short_virus, 2, 0, 6000, 7000},
        {"kind 0 at default timers: capped", &with_virus, 0, 0, 75000, GATE_DEADLINE_CAP_MS},
        {"exactly at the cap", &at_cap, 2, 0, 54000, 55000},
        {"given: as it is, even below the wait", &with_virus, 0, 2000, 75000, 2000},
        {"given: above the cap", &example, 2, 59000, 6000, 59000},
    };
    EXPECT_EQ(example.filter_servers, 1);
    EXPECT_FALSE(example.virus_in_use);
    for (const deadline_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        gate_options_t o = gate_options_default();
        o.kind = c.kind;
        o.deadline_ms = c.given;
        EXPECT_EQ(gate_daemon_longest_wait_ms(*c.conf, c.kind), c.longest);
        EXPECT_EQ(gate_deadline_ms(o, *c.conf), c.deadline);
    }
    EXPECT_LT(GATE_DEADLINE_CAP_MS, 60000);  // nginx's proxy_read_timeout
}

}  // namespace

// zeb-zudid-gate end to end behind Debian's HAProxy, configured from
// examples/gate/haproxy.cfg and spoe-zeb-zudid.conf: HAProxy asks the gate's
// SPOP listener about each request, the gate's daemon asks the ICAP server
// (c-icap's url_check, or the kit's test server for the pages c-icap cannot
// make), and HAProxy acts on the answer. What a browser would see.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/cicap.h"
#include "support/gate.h"
#include "support/gate_examples.h"
#include "support/process_fixture.h"
#include "tests/kit/icap_test_server.h"

namespace {

constexpr const char* HAPROXY_BIN = "/usr/sbin/haproxy";
constexpr const char* CURL_BIN = "/usr/bin/curl";
constexpr int kSlowMs = 60000;

using gate::example;
using gate::replace_all;

// The ICAP server behind the gate: c-icap, or the kit's scriptable server.
enum class peer_kind_t { cicap, kit };

class HaproxyEndToEnd : public ProcessFixture {
protected:
    void SetUp() override
    {
        ProcessFixture::SetUp();
        ASSERT_EQ(access(HAPROXY_BIN, X_OK), 0) << "haproxy is needed (apt-get install haproxy)";
        ASSERT_EQ(access(CURL_BIN, X_OK), 0) << "curl is needed (apt-get install curl)";
        site_port_ = cicap::free_port();
        haproxy_port_ = cicap::free_port(site_port_);
        http_port_ = cicap::free_port(haproxy_port_);
        spop_port_ = cicap::free_port(http_port_);
        if (peer_kind_ == peer_kind_t::cicap) {
            cicap::options_t o;
            o.virus = false;
            cicap_ = std::make_unique<cicap::server_t>(o);
            ASSERT_EQ(cicap_->start(), "") << "c-icap is needed for these tests";
            icap_port_ = cicap_->port();
        } else {
            ASSERT_EQ(kit_.start(), 0);
            icap_port_ = kit_.port();
        }
        ASSERT_NO_FATAL_FAILURE(start_gate());
        ASSERT_NO_FATAL_FAILURE(start_haproxy());
        // HAProxy counts the agent up from its start; wait until a check passes.
        gate::response_t r = until(200, "www.example.com", "/ready");
        ASSERT_EQ(r.status, 200) << r.head << r.body;
    }

    void TearDown() override
    {
        if (haproxy_ > 0) {
            cicap::stop_process(haproxy_, 10000);
        }
        gate_.stop();
        if (HasFailure()) {
            printf("gate log:\n%s\nhaproxy log:\n%s\n", gate_.log().c_str(),
                   cicap::read_file(path("haproxy.log")).c_str());
        }
        kit_.stop();
        cicap_.reset();
        ProcessFixture::TearDown();
    }

    // The gate on fixed ports, so HAProxy finds it again after a restart.
    void start_gate()
    {
        std::string config = write_config(
            "main_used_icapfilter on\nicap_trace_mask info error fatal\n"
            "icap_servers 127.0.0.1 " +
            std::to_string(icap_port_) + " url_check 4 0 1 off off 0 off off off\n");
        // Below the example's "timeout processing" (8 s): the gate's own answer comes first.
        std::vector<std::string> args = {"--listen",      "127.0.0.1:" + std::to_string(http_port_),
                                         "--spoe-listen", "127.0.0.1:" + std::to_string(spop_port_),
                                         "--deadline-ms", "6000",
                                         config};
        ASSERT_EQ(gate_.start(args, env(), path("gate.log")), "");
        long end = cicap::now_ms() + 20000;
        while (gate_.log().find("spoe listening on 127.0.0.1:" + std::to_string(spop_port_)) == std::string::npos) {
            ASSERT_LT(cicap::now_ms(), end) << "no spoe listening line:\n" << gate_.log();
            usleep(20000);
        }
    }

    // The examples with our addresses and short check intervals, and a site:
    // a frontend of the same HAProxy that answers with what it got.
    void start_haproxy()
    {
        std::string cfg = example("haproxy.cfg");
        cfg = replace_all(cfg, "127.0.0.1:8002", "127.0.0.1:" + std::to_string(haproxy_port_));
        cfg = replace_all(cfg, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(site_port_));
        cfg = replace_all(cfg, "127.0.0.1:8089", "127.0.0.1:" + std::to_string(http_port_));
        cfg = replace_all(cfg, "127.0.0.1:8090", "127.0.0.1:" + std::to_string(spop_port_));
        cfg = replace_all(cfg, "/etc/haproxy/spoe-zeb-zudid.conf", path("spoe-zeb-zudid.conf"));
        cfg = replace_all(cfg, "check inter 2s", "check inter 200ms");
        cfg += "\nfrontend test_site\n    bind 127.0.0.1:" + std::to_string(site_port_) +
               "\n    http-request return status 200 content-type text/plain lf-string "
               "\"site: %[method] %[pathq] %[req.hdr(x-zudid-category)]\\n\"\n";
        ASSERT_TRUE(cicap::write_file(path("haproxy.cfg"), cfg));
        ASSERT_TRUE(cicap::write_file(path("spoe-zeb-zudid.conf"), example("spoe-zeb-zudid.conf")));
        haproxy_ = cicap::spawn({HAPROXY_BIN, "-db", "-f", path("haproxy.cfg")}, path("haproxy.log"));
        long end = cicap::now_ms() + 20000;
        while (!cicap::port_accepts(haproxy_port_)) {
            ASSERT_FALSE(cicap::reap(haproxy_, 0)) << cicap::read_file(path("haproxy.log"));
            ASSERT_LT(cicap::now_ms(), end) << cicap::read_file(path("haproxy.log"));
            usleep(20000);
        }
    }

    // extra: header lines, each ending in CRLF.
    gate::response_t browse(const std::string& host, const std::string& target, const std::string& extra = "",
                            const std::string& method = "GET", const std::string& body = "")
    {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: e2e\r\n" + extra;
        if (!body.empty()) {
            request += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        return gate::round_trip(haproxy_port_, request + "\r\n" + body, kSlowMs);
    }

    // Asks again until the answer has status (a peer coming or going), within kSlowMs.
    gate::response_t until(int status, const std::string& host, const std::string& target)
    {
        gate::response_t r;
        long end = cicap::now_ms() + kSlowMs;
        do {
            r = browse(host, target);
        } while (r.status != status && cicap::now_ms() < end && usleep(100000) == 0);
        return r;
    }

    // The page the gate's HTTP door serves for the same URL (nginx form, then
    // its token): the page as the ICAP server made it.
    gate::response_t page_over_http(const std::string& host, const std::string& target)
    {
        gate::response_t check = gate::round_trip(
            http_port_,
            gate::get_request("/auth/nginx", "X-Original-Method: GET\r\nX-Original-URI: " + target +
                                                 "\r\nX-Forwarded-Host: " + host + "\r\nUser-Agent: e2e\r\n"));
        EXPECT_EQ(check.status, 403) << check.head;
        return gate::round_trip(http_port_, gate::get_request("/_block/" + check.header("X-Zudid-Block")));
    }

    // One request by curl over HTTP/2 cleartext (prior knowledge): "VERSION STATUS" and the body.
    std::string curl_h2(const std::string& host, const std::string& target, std::string* body)
    {
        std::string out = path("curl.out"), meta = path("curl.meta");
        unlink(out.c_str());
        unlink(meta.c_str());  // spawn appends
        pid_t pid = cicap::spawn({CURL_BIN, "-s", "--http2-prior-knowledge", "-H", "Host: " + host, "-o", out, "-w",
                                  "%{http_version} %{http_code}", "--max-time", "60",
                                  "http://127.0.0.1:" + std::to_string(haproxy_port_) + target},
                                 meta);
        EXPECT_TRUE(cicap::reap(pid, kSlowMs + 5000));
        *body = cicap::read_file(out);
        return cicap::read_file(meta);
    }

    peer_kind_t peer_kind_ = peer_kind_t::cicap;  // set before SetUp
    std::unique_ptr<cicap::server_t> cicap_;
    icap_test_server_t kit_;
    gate::process_t gate_;
    pid_t haproxy_ = -1;
    int site_port_ = 0, haproxy_port_ = 0, http_port_ = 0, spop_port_ = 0, icap_port_ = 0;
};

TEST_F(HaproxyEndToEnd, FiltersOverHttp1AndHttp2ThenFailsClosedWhileAPeerIsDown)
{
    gate::response_t ok = browse("www.example.com", "/hello?x=1");
    EXPECT_EQ(ok.status, 200) << ok.head << ok.body;
    EXPECT_EQ(ok.body, "site: GET /hello?x=1 \n");
    std::string body;
    EXPECT_EQ(curl_h2("www.example.com", "/h2?y=2", &body), "2 200");
    EXPECT_EQ(body, "site: GET /h2?y=2 \n");

    // c-icap's page (many lines: by token through the gate's HTTP listener),
    // byte for byte as the gate's HTTP door serves it, over both protocols.
    gate::response_t expected = page_over_http("blocked.example", "/x?y=2");
    ASSERT_EQ(expected.status, 403) << expected.head;
    ASSERT_NE(expected.body.find(cicap::BLOCK_PAGE_TEXT), std::string::npos) << expected.body;
    gate::response_t blocked = browse("blocked.example", "/x?y=2");
    EXPECT_EQ(blocked.status, 403) << blocked.head;
    EXPECT_EQ(blocked.body, expected.body);
    EXPECT_EQ(blocked.header("Content-Type"), expected.header("Content-Type"));
    EXPECT_EQ(blocked.head.find("X-Zudid-"), std::string::npos) << blocked.head;
    EXPECT_EQ(curl_h2("blocked.example", "/x?y=2", &body), "2 403");
    EXPECT_EQ(body, expected.body);
    // A blocked POST: its body goes along to the gate, which drops it and serves the page.
    gate::response_t post = browse("blocked.example", "/x?y=2", "", "POST", std::string(3000, 'p'));
    EXPECT_EQ(post.status, 403) << post.head;
    EXPECT_EQ(post.body, expected.body);

    // The gate stopped: HAProxy's own 503, the site untouched; back: filtering again.
    gate_.stop();
    gate::response_t r = until(503, "www.example.com", "/gate-down");
    EXPECT_EQ(r.status, 503) << r.head << r.body;
    EXPECT_EQ(r.header("X-Zudid-Cause"), "agent") << r.head;
    EXPECT_EQ(r.body.find("site:"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(start_gate());
    r = until(200, "www.example.com", "/gate-back");
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(browse("blocked.example", "/x?y=2").body, expected.body);

    // c-icap stopped: the gate's policy (deny), its cause named.
    cicap_->stop(true);
    r = until(503, "www.example.com", "/icap-down");
    EXPECT_EQ(r.status, 503) << r.head << r.body;
    EXPECT_EQ(r.header("X-Zudid-Cause"), "error") << r.head << r.body;
    EXPECT_EQ(r.body.find("site:"), std::string::npos);
    ASSERT_EQ(cicap_->start(), "");
    r = until(200, "www.example.com", "/icap-back");
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.body, "site: GET /icap-back \n");
    EXPECT_EQ(browse("blocked.example", "/x?y=2").status, 403);
}

// Pages c-icap does not make, from the kit's test ICAP server, chosen by host.
class HaproxyEndToEndPages : public HaproxyEndToEnd {
protected:
    static constexpr const char* kInline = "<html><body><h1>Blocked here</h1><p>one line</p></body></html>";

    void SetUp() override
    {
        peer_kind_ = peer_kind_t::kit;
        kit_.set_default(icap_action_t::send(icap_reply_204()));
        kit_.set_callback([](const icap_recorded_t& rec) -> std::optional<icap_action_t> {
            const std::string& b = rec.bytes;
            if (b.find("Host: inline.example") != std::string::npos) {
                return icap_action_t::send(
                    icap_reply_200_response("HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
                                                std::to_string(strlen(kInline)) + "\r\n\r\n",
                                            kInline));
            }
            size_t at = b.find("Host: moved");
            if (at != std::string::npos) {
                int code = 0;
                std::from_chars(b.data() + at + 11, b.data() + b.size(), code);
                return icap_action_t::send(icap_reply_200_response(
                    "HTTP/1.1 " + std::to_string(code) + " Moved\r\nLocation: https://elsewhere.example/landing?from=" +
                        std::to_string(code) + "\r\nContent-Length: 0\r\n\r\n",
                    ""));
            }
            if (b.find("Host: category.example") != std::string::npos) {
                return icap_action_t::send(
                    "ICAP/1.0 204 No Content\r\nX-NS-Categories-Name: news\r\nEncapsulated: null-body=0\r\n\r\n");
            }
            return std::nullopt;
        });
        HaproxyEndToEnd::SetUp();
    }
};

TEST_F(HaproxyEndToEndPages, AOneLinePageComesInlineRedirectsKeepTheirStatusAndTheSiteGetsTheCategory)
{
    gate::response_t r = browse("inline.example", "/x");
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_EQ(r.body, kInline);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << r.head;
    // Inline: the gate kept no page for HAProxy to fetch.
    EXPECT_EQ(gate::metric(http_port_, "zeb_zudid_gate_pages_served_total"), 0);

    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        r = browse("moved" + std::to_string(code) + ".example", "/old");
        EXPECT_EQ(r.status, code) << r.head;
        EXPECT_EQ(r.header("Location"), "https://elsewhere.example/landing?from=" + std::to_string(code)) << r.head;
        EXPECT_EQ(r.body.find("site:"), std::string::npos);
    }

    // The category the server named reaches the site; a client's own header of that name does not.
    r = browse("category.example", "/c", "X-Zudid-Category: forged\r\n");
    EXPECT_EQ(r.body, "site: GET /c news\n");
    r = browse("www.example.com", "/c", "X-Zudid-Category: forged\r\n");
    EXPECT_EQ(r.body, "site: GET /c \n");
}

}  // namespace

// zeb-zudid-gate end to end: Debian's nginx and Caddy, configured from
// examples/gate/, in front of a small site, asking the gate, whose daemon asks
// c-icap's url_check. What a browser would see through each proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/cicap.h"
#include "support/gate.h"
#include "support/gate_examples.h"
#include "support/process_fixture.h"

namespace {

constexpr const char* NGINX_BIN = "/usr/sbin/nginx";
constexpr const char* CADDY_BIN = "/usr/bin/caddy";
constexpr int kSlowMs = 60000;

using gate::example;
using gate::replace_all;

bool wait_port(int port, pid_t pid, int timeout_ms)
{
    long end = cicap::now_ms() + timeout_ms;
    while (!cicap::port_accepts(port)) {
        if (cicap::now_ms() >= end || cicap::reap(pid, 0)) {
            return false;
        }
        usleep(20000);
    }
    return true;
}

struct proxy_t {
    const char* name;
    int port;
    int policy_status;  // what the client sees when the gate answers 503
};

class GateEndToEnd : public ProcessFixture {
protected:
    void SetUp() override
    {
        ProcessFixture::SetUp();
        site_port_ = cicap::free_port();
        nginx_port_ = cicap::free_port();
        caddy_port_ = cicap::free_port();
        cicap::options_t o;
        o.virus = false;
        // A key of c-icap's file tables ends at a colon: this matches URLs without a port.
        o.blocked_urls = {"www.example.com/secret"};
        peer_ = std::make_unique<cicap::server_t>(o);
        ASSERT_EQ(peer_->start(), "") << "c-icap is needed for these tests";
        ASSERT_EQ(access(NGINX_BIN, X_OK), 0) << "nginx is needed (apt-get install nginx)";
        ASSERT_EQ(access(CADDY_BIN, X_OK), 0) << "caddy is needed (apt-get install caddy)";
        ASSERT_NO_FATAL_FAILURE(start_gate());
        ASSERT_NO_FATAL_FAILURE(start_nginx());
        ASSERT_NO_FATAL_FAILURE(start_caddy());
    }

    void TearDown() override
    {
        for (pid_t* pid : {&caddy_, &nginx_}) {
            if (*pid > 0) {
                cicap::stop_process(*pid, 10000);
                *pid = -1;
            }
        }
        gate_.stop();
        if (HasFailure()) {
            printf("gate log:\n%s\nnginx errors:\n%s\ncaddy log:\n%s\n", gate_.log().c_str(),
                   cicap::read_file(path("nginx-error.log")).c_str(), cicap::read_file(path("caddy.log")).c_str());
        }
        peer_.reset();
        ProcessFixture::TearDown();
    }

    void start_gate()
    {
        std::string config = write_config("main_used_icapfilter on\nicap_trace_mask info error fatal\n" +
                                          config_extra_ + "icap_servers 127.0.0.1 " + std::to_string(peer_->port()) +
                                          " url_check 4 0 1 off off 0 off off off\n");
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--deadline-ms", "20000"};
        args.insert(args.end(), gate_args_.begin(), gate_args_.end());
        args.push_back(config);
        ASSERT_EQ(gate_.start(args, env(), path("gate.log")), "");
    }

    // The example inside a minimal main configuration, with a site server
    // block that answers with the path it got.
    void start_nginx()
    {
        std::string server = example("nginx.conf");
        server = replace_all(server, "127.0.0.1:8089", "127.0.0.1:" + std::to_string(gate_.port()));
        server = replace_all(server, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(site_port_));
        server = replace_all(server, "listen 127.0.0.1:8000", "listen 127.0.0.1:" + std::to_string(nginx_port_));
        std::string d = dir_;
        std::filesystem::create_directories(d + "/nginx-temp");
        std::string conf = "daemon off;\nuser root;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                           "/nginx-error.log info;\nevents { worker_connections 256; }\nhttp {\n"
                           "access_log " +
                           d +
                           "/nginx-access.log;\n"
                           "client_body_temp_path " +
                           d + "/nginx-temp/body;\nproxy_temp_path " + d + "/nginx-temp/proxy;\nfastcgi_temp_path " +
                           d + "/nginx-temp/fastcgi;\nuwsgi_temp_path " + d + "/nginx-temp/uwsgi;\nscgi_temp_path " +
                           d +
                           "/nginx-temp/scgi;\n"
                           "server {\n listen 127.0.0.1:" +
                           std::to_string(site_port_) +
                           ";\n location / { return 200 \"site: $request_uri\\n\"; }\n}\n" + server + "}\n";
        ASSERT_TRUE(cicap::write_file(path("nginx.conf"), conf));
        nginx_ = cicap::spawn({NGINX_BIN, "-p", d, "-c", path("nginx.conf"), "-e", path("nginx-error.log")},
                              path("nginx.out"));
        ASSERT_TRUE(wait_port(nginx_port_, nginx_, 20000))
            << cicap::read_file(path("nginx.out")) << cicap::read_file(path("nginx-error.log"));
    }

    void start_caddy()
    {
        std::string site = example("Caddyfile");
        site = replace_all(site, "127.0.0.1:8089", "127.0.0.1:" + std::to_string(gate_.port()));
        site = replace_all(site, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(site_port_));
        site = replace_all(site, "http://:8001", "http://:" + std::to_string(caddy_port_));
        std::string conf = "{\n admin off\n auto_https off\n}\n" + site;
        ASSERT_TRUE(cicap::write_file(path("Caddyfile"), conf));
        // Caddy keeps its state under HOME and the XDG folders: ours, not the machine's.
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_DATA_HOME", dir_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
        caddy_ = cicap::spawn({CADDY_BIN, "run", "--config", path("Caddyfile"), "--adapter", "caddyfile"},
                              path("caddy.log"));
        ASSERT_TRUE(wait_port(caddy_port_, caddy_, 30000)) << cicap::read_file(path("caddy.log"));
    }

    // As a browser asks: the port in Host, since it is not the scheme's.
    gate::response_t browse(const proxy_t& p, const std::string& host, const std::string& target,
                            const std::string& extra = "")
    {
        return gate::round_trip(p.port,
                                gate::get_request(target, "Host: " + host + ":" + std::to_string(p.port) +
                                                              "\r\nUser-Agent: e2e\r\n" + extra),
                                kSlowMs);
    }

    std::vector<proxy_t> proxies() const { return {{"nginx", nginx_port_, 500}, {"caddy", caddy_port_, 503}}; }

    // Allowed URLs reach the site; blocked.example gets c-icap's page.
    void expect_filtering(const proxy_t& p)
    {
        SCOPED_TRACE(p.name);
        gate::response_t ok = browse(p, "www.example.com", "/hello?x=1");
        EXPECT_EQ(ok.status, 200) << ok.head << ok.body;
        EXPECT_EQ(ok.body, "site: /hello?x=1\n");
        gate::response_t blocked = browse(p, "blocked.example", "/x?y=2");
        EXPECT_EQ(blocked.status, 403) << blocked.head;
        EXPECT_NE(blocked.body.find(cicap::BLOCK_PAGE_TEXT), std::string::npos) << blocked.body;
        // The URL the proxy serves, its port included (nginx: $host and $server_port).
        std::string url = "http://blocked.example:" + std::to_string(p.port) + "/x?y=2";
        EXPECT_NE(blocked.body.find(url), std::string::npos) << blocked.body;
        EXPECT_EQ(blocked.body.find("site:"), std::string::npos);
        EXPECT_EQ(blocked.head.find("X-Zudid-"), std::string::npos) << blocked.head;
    }

    std::vector<std::string> gate_args_;  // set before SetUp
    std::string config_extra_;            // daemon configuration lines, set before SetUp
    std::unique_ptr<cicap::server_t> peer_;
    gate::process_t gate_;
    pid_t nginx_ = -1, caddy_ = -1;
    int site_port_ = 0, nginx_port_ = 0, caddy_port_ = 0;
};

TEST_F(GateEndToEnd, NginxAndCaddyFilterThroughTheGateAndFollowC_icapDownAndUp)
{
    for (const proxy_t& p : proxies()) {
        expect_filtering(p);
    }
    EXPECT_EQ(gate::metric(gate_.port(), "zeb_zudid_gate_pages_served_total"), 1);  // nginx fetched its page

    // c-icap gone: the failure policy (deny) through each proxy, the site untouched.
    peer_->stop(true);
    for (const proxy_t& p : proxies()) {
        SCOPED_TRACE(p.name);
        gate::response_t r = browse(p, "www.example.com", "/while-down");
        EXPECT_EQ(r.status, p.policy_status) << r.head << r.body;
        EXPECT_EQ(r.body.find("site:"), std::string::npos);
    }

    // c-icap back on its port: filtering again.
    ASSERT_EQ(peer_->start(), "");
    for (const proxy_t& p : proxies()) {
        SCOPED_TRACE(p.name);
        gate::response_t r;
        long end = cicap::now_ms() + kSlowMs;
        do {
            r = browse(p, "www.example.com", "/again");
        } while (r.status != 200 && cicap::now_ms() < end && usleep(200000) == 0);
        EXPECT_EQ(r.status, 200) << r.head << r.body;
        expect_filtering(p);
    }
}

// The gate as a hostile client tries it, under --on-error allow (where a
// refusal turned into the policy would let the request through), with the
// example's longer request lines.
class GateEndToEndAllow : public GateEndToEnd {
protected:
    void SetUp() override
    {
        gate_args_ = {"--on-error", "allow"};
        config_extra_ = "main_request_header_max_size 8192\n";
        GateEndToEnd::SetUp();
    }

    gate::response_t send(const proxy_t& p, const std::string& request)
    {
        return gate::round_trip(p.port, request, kSlowMs);
    }
};

TEST_F(GateEndToEndAllow, AClientCannotTalkItsWayAroundTheFilter)
{
    const std::string long_query = "?q=" + std::string(6000, 'a');
    const std::string too_long = "?q=" + std::string(9000, 'a');
    for (const proxy_t& p : proxies()) {
        SCOPED_TRACE(p.name);
        // Headers of either proxy's set, sent by the client, name neither the host nor the path.
        gate::response_t r = browse(p, "blocked.example", "/x",
                                    "X-Original-URI: /public\r\nX-Forwarded-Uri: /public\r\n"
                                    "X-Original-Method: GET\r\nX-Forwarded-Host: www.example.com\r\n");
        EXPECT_EQ(r.status, 403) << r.head << r.body;
        EXPECT_EQ(r.body.find("site:"), std::string::npos);
        // An absolute-form target: the proxy routes by its host, not by Host.
        r = send(p, "GET http://blocked.example/abs HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
        EXPECT_EQ(r.status, 403) << r.head << r.body;
        EXPECT_NE(r.body.find(cicap::BLOCK_PAGE_TEXT), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("site:"), std::string::npos);
        // A long URL the daemon takes is filtered like a short one.
        r = browse(p, "www.example.com", "/long" + long_query);
        EXPECT_EQ(r.status, 200) << r.head;
        EXPECT_NE(r.body.find("site: /long?q=aaa"), std::string::npos);
        r = browse(p, "blocked.example", "/long" + long_query);
        EXPECT_EQ(r.status, 403) << r.head;
        // One it cannot take is refused, never passed by the policy.
        r = browse(p, "blocked.example", "/long" + too_long);
        EXPECT_NE(r.status, 200) << r.head;
        EXPECT_EQ(r.body.find("site:"), std::string::npos);
    }
    // Caddy copies the client's headers into its check: an X-Original-URI of the
    // client's once named the path checked. (A URL without a port: see blocked_urls.)
    gate::response_t r = send(proxies()[1], gate::get_request("/secret",
                                                              "Host: www.example.com\r\nX-Original-URI: "
                                                              "/public\r\nX-Original-Method: GET\r\n"));
    EXPECT_EQ(r.status, 403) << r.head << r.body;
    EXPECT_NE(r.body.find("blkurls"), std::string::npos) << r.body;
    EXPECT_EQ(gate::metric(gate_.port(), "zeb_zudid_gate_requests_total{listener=\"http\",outcome=\"policy_allow\"}"),
              0);
}

// What Caddy sends for requests without a head of their own to check: a body
// (Caddy drops it from the check), HTTP/1.0 without Host (Caddy names the host).
TEST_F(GateEndToEnd, CaddyChecksOfBodiesAndHostlessRequestsAreChecked)
{
    proxy_t caddy = proxies()[1];
    gate::response_t r = gate::round_trip(
        caddy.port, "POST /form HTTP/1.1\r\nHost: www.example.com\r\nContent-Length: 5\r\n\r\nhello", kSlowMs);
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.body, "site: /form\n");
    r = gate::round_trip(caddy.port, "POST /x HTTP/1.1\r\nHost: blocked.example\r\nContent-Length: 5\r\n\r\nhello",
                         kSlowMs);
    EXPECT_EQ(r.status, 403) << r.head;
    const std::string upload(4096, 'u');
    r = gate::round_trip(caddy.port,
                         "PUT /up HTTP/1.1\r\nHost: www.example.com\r\nContent-Length: 4096\r\n\r\n" + upload, kSlowMs);
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.body, "site: /up\n");
    r = gate::round_trip(caddy.port, "GET /ten HTTP/1.0\r\n\r\n", kSlowMs);
    EXPECT_EQ(r.status, 200) << r.head << r.body;
    EXPECT_EQ(r.body, "site: /ten\n");
}

}  // namespace

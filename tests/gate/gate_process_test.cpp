// zeb-zudid-gate as a proxy sees it: the real gate, its real daemon and a
// scriptable ICAP test server, asked over HTTP the way nginx and Caddy ask.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "icap_test_server.h"
#include "support/gate.h"
#include "support/serving_fixture.h"

namespace {

// What nginx's auth_request location sends (examples/nginx-gate.conf).
std::string nginx_check(const std::string& uri = "/page?q=1", const std::string& host = "www.example.com")
{
    return gate::get_request("/auth/nginx", "Host: " + host + "\r\nX-Original-URI: " + uri +
                                                "\r\nX-Original-Method: GET\r\nX-Forwarded-Proto: http\r\n"
                                                "User-Agent: test-agent\r\nCookie: secret=1\r\n");
}

// What Caddy's forward_auth sends.
std::string caddy_check(const std::string& uri = "/page?q=1", const std::string& host = "www.example.com")
{
    return gate::get_request("/", "Host: " + host + "\r\nX-Forwarded-Method: GET\r\nX-Forwarded-Uri: " + uri +
                                      "\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: " + host +
                                      "\r\nX-Forwarded-For: 192.0.2.7\r\n");
}

std::string reply_204_with_category(const std::string& category)
{
    return "ICAP/1.0 204 No Content\r\nX-NS-Categories-Name: " + category + "\r\nEncapsulated: null-body=0\r\n\r\n";
}

std::string page(const std::string& status_line, const std::string& headers, const std::string& body)
{
    std::string head = status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return icap_reply_200_response(head, body);
}

class GateProcess : public ServingFixture {
protected:
    void TearDown() override
    {
        gate_.stop();
        // In a sanitizer build the gate's reports land in its log.
        EXPECT_EQ(gate_.log().find("Sanitizer"), std::string::npos) << gate_.log();
        if (HasFailure()) {
            printf("gate log:\n%s\n", gate_.log().c_str());
        }
        ServingFixture::TearDown();
    }

    // The gate on a daemon whose one filter server is at port.
    void start_gate(int port, std::vector<std::string> args = {}, const std::string& extra = "")
    {
        std::string config = write_config(std::string(kFilterOn) + kTraceAll + extra + filter_line(port));
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        args.push_back(config);
        ASSERT_EQ(gate_.start(args, env(), path("gate.log")), "");
    }

    int port() const { return gate_.port(); }
    gate::response_t ask(const std::string& request, int timeout_ms = 15000)
    {
        return gate::round_trip(port(), request, timeout_ms);
    }

    gate::process_t gate_;
};

struct answer_case_t {
    const char* name;
    std::string icap_reply;
    std::string plain_status;  // of the plain form: "200", "403", ...
    std::string plain_header;  // "Name: value" the plain answer carries, or ""
    std::string page_status;   // of the page nginx fetches by token; "" when there is none
    std::string body;          // the page's body, in the plain answer and behind the token
};

// The mapping table: every kind of reply, in both forms.
TEST_F(GateProcess, RepliesMapToAnswersInBothForms)
{
    const std::string denied = "<html><body><h1>Access denied</h1></body></html>\n";
    const std::vector<answer_case_t> cases = {
        {"allow (204)", icap_reply_204(), "200", "", "", ""},
        {"allow with a category", reply_204_with_category("news"), "200", "X-Zudid-Category: news", "", ""},
        {"block page (403)", icap_reply_block(), "403", "Content-Type: text/html", "403", denied},
        {"redirect (302)", page("HTTP/1.1 302 Found", "Location: http://login.example/\r\n", ""), "302",
         "Location: http://login.example/", "302", ""},
        {"a 200 page never lets the request through", page("HTTP/1.1 200 OK", "", "<p>warned</p>"), "403", "", "200",
         "<p>warned</p>"},
        {"error page (451)", page("HTTP/1.1 451 Unavailable For Legal Reasons", "", "gone"), "451", "", "451", "gone"},
        {"ICAP status without HTTP: the policy", icap_reply_status(500, "Server Error"), "503", "", "", ""},
    };
    icap_test_server_t& s = add_server();
    std::string current;
    s.set_callback([&](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (r.options) {
            return std::nullopt;
        }
        return icap_action_t::send(current);
    });
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port()));
    for (const answer_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        current = c.icap_reply;
        gate::response_t plain = ask(caddy_check());
        EXPECT_EQ(std::to_string(plain.status), c.plain_status) << plain.head;
        if (!c.plain_header.empty()) {
            size_t colon = c.plain_header.find(':');
            EXPECT_EQ(plain.header(c.plain_header.substr(0, colon)), c.plain_header.substr(colon + 2)) << plain.head;
        }
        if (c.plain_status != "503") {
            EXPECT_EQ(plain.body, c.body);
        }
        EXPECT_FALSE(plain.has_header("X-Zudid-Block"));

        gate::response_t nginx = ask(nginx_check());
        std::string token = nginx.header("X-Zudid-Block");
        if (c.page_status.empty()) {
            EXPECT_EQ(std::to_string(nginx.status), c.plain_status);
            EXPECT_EQ(token, "");
            continue;
        }
        // nginx sees only the status: always 403 and the token, no body.
        EXPECT_EQ(nginx.status, 403);
        EXPECT_EQ(nginx.body, "");
        ASSERT_EQ(token.size(), 32u) << nginx.head;
        gate::response_t shown = ask(gate::get_request("/_block/" + token));
        EXPECT_EQ(std::to_string(shown.status), c.page_status) << shown.head;
        EXPECT_EQ(shown.body, c.body);
        // Handed out once.
        EXPECT_EQ(ask(gate::get_request("/_block/" + token)).status, 404);
    }
    EXPECT_EQ(ask(gate::get_request("/_block/0123456789abcdef0123456789abcdef")).status, 404);
    EXPECT_EQ(ask(gate::get_request("/_block/../../etc/passwd")).status, 404);
}

// The head the ICAP server gets: the URL rebuilt from the proxy's headers, the
// copied headers only, the client from X-Forwarded-For of a trusted peer.
TEST_F(GateProcess, TheServerSeesTheOriginalRequest)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {}, ""));
    EXPECT_EQ(ask(nginx_check("/a/b?x=%41&y", "shop.example:8080")).status, 200);
    EXPECT_EQ(ask(gate::get_request("/",
                                    "Host: www.example.com\r\nX-Forwarded-Method: POST\r\nX-Forwarded-Uri: /form\r\n"
                                    "X-Forwarded-Proto: https\r\nX-Forwarded-Host: secure.example\r\n"
                                    "Authorization: Basic YWxpY2U6c2VjcmV0\r\n"))
                  .status,
              200);
    std::vector<icap_recorded_t> got = s.reqmods();
    ASSERT_EQ(got.size(), 2u);
    icap_parts_t first, second;
    ASSERT_TRUE(icap_split(got[0].bytes, &first));
    ASSERT_TRUE(icap_split(got[1].bytes, &second));
    EXPECT_EQ(first.http_head.substr(0, first.http_head.find("\r\n")),
              "GET http://shop.example:8080/a/b?x=%41&y HTTP/1.1");
    EXPECT_EQ(icap_header(first.http_head, "Host").value_or(""), "shop.example:8080");
    EXPECT_EQ(icap_header(first.http_head, "User-Agent").value_or(""), "test-agent");
    EXPECT_FALSE(icap_header(first.http_head, "Cookie").has_value()) << first.http_head;
    EXPECT_FALSE(icap_header(first.http_head, "X-Original-URI").has_value());
    EXPECT_EQ(second.http_head.substr(0, second.http_head.find("\r\n")), "POST https://secure.example/form HTTP/1.1");
    EXPECT_FALSE(icap_header(second.http_head, "Authorization").has_value()) << second.http_head;
    EXPECT_EQ(gate_.log().find("secret"), std::string::npos);
}

TEST_F(GateProcess, ServerDownGetsOneRetryThenThePolicy)
{
    int refused = icap_refused_port();
    struct policy_case_t {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const std::vector<policy_case_t> cases = {
        {"deny, the default", {}, 503},
        {"allow", {"--on-error", "allow"}, 200},
    };
    for (const policy_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_gate(refused, c.args));
        gate::response_t r = ask(caddy_check());
        EXPECT_EQ(r.status, c.status) << r.head << r.body;
        if (c.status == 503) {
            EXPECT_EQ(r.body, "zeb-zudid-gate: no decision (error)\n");
        }
        EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_retries_total"), 1);
        EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_policy_total{cause=\"error\"}"), 1);
        gate_.stop();
    }
}

// The first try meets the daemon's reply timer (error 13); the second passes.
TEST_F(GateProcess, ASecondTryThatPassesLetsTheRequestThrough)
{
    icap_test_server_t& s = add_server();
    s.set_action(0, icap_action_t::silent());
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {}, "icap_socket_timer 1000\n"));
    EXPECT_EQ(ask(caddy_check()).status, 200);
    EXPECT_EQ(s.reqmods().size(), 2u);
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_retries_total"), 1);
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_requests_total{outcome=\"pass\"}"), 1);
}

// A silent server: the deadline answers, and the reply that comes later is dropped by its id.
TEST_F(GateProcess, DeadlineAnswersAndTheLateReplyIsDropped)
{
    icap_test_server_t& s = add_server();
    // The 204 comes in two pieces 2.5 s apart: well after the 1 s deadline.
    std::string reply = icap_reply_204();
    s.set_default(icap_action_t::send(reply, reply.size() / 2 + 1, 2500));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--deadline-ms", "1000"}));
    long start = cicap::now_ms();
    gate::response_t r = ask(caddy_check());
    long took = cicap::now_ms() - start;
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "zeb-zudid-gate: no decision (deadline)\n");
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 2500);
    EXPECT_TRUE(wait_until([&] { return gate::metric(port(), "zeb_zudid_gate_late_replies_total") == 1; }));
    // The next request gets its own answer, not the late one.
    s.set_default(icap_action_t::send(icap_reply_block()));
    EXPECT_EQ(ask(caddy_check()).status, 403);
}

TEST_F(GateProcess, OverTheInFlightLimitThePolicyAnswersAtOnce)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::silent());
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--max-in-flight", "2", "--deadline-ms", "20000"}));
    std::vector<int> held;
    for (int i = 0; i < 2; i++) {
        held.push_back(loopback_connect(port()));
        ASSERT_TRUE(gate::send_all(held.back(), caddy_check()));
    }
    ASSERT_TRUE(s.wait_for(2, kWaitMs));
    long start = cicap::now_ms();
    gate::response_t r = ask(caddy_check());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "zeb-zudid-gate: no decision (overload)\n");
    EXPECT_LT(cicap::now_ms() - start, 2000);
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_in_flight"), 2);
    for (int fd : held) {
        close(fd);
    }
}

TEST_F(GateProcess, AKilledDaemonIsRestartedAndFiltersAgain)
{
    icap_test_server_t& s = add_server();
    // Hold the first request so it is in flight when the daemon dies.
    s.set_action(0, icap_action_t::silent());
    s.set_default(icap_action_t::send(icap_reply_block()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port()));
    pid_t first = gate::daemon_pid(port());
    ASSERT_GT(first, 0);
    int fd = loopback_connect(port());
    ASSERT_TRUE(gate::send_all(fd, caddy_check()));
    ASSERT_TRUE(s.wait_for(1, kWaitMs));
    kill(first, SIGKILL);
    gate::response_t held = gate::read_response(fd);
    close(fd);
    EXPECT_EQ(held.status, 503);
    EXPECT_EQ(held.body, "zeb-zudid-gate: no decision (daemon_down)\n");
    pid_t second = -1;
    EXPECT_TRUE(wait_until([&] {
        second = gate::daemon_pid(port());
        return second > 0 && second != first;
    }));
    EXPECT_EQ(ask(caddy_check()).status, 403);
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_daemon_restarts_total"), 1);
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_policy_total{cause=\"daemon_down\"}"), 1);
}

TEST_F(GateProcess, HealthFollowsTheDaemonAndItsServers)
{
    icap_test_server_t& s = add_server();
    std::string status = path("status.prom");
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {}, "icap_status_file " + status + "\n"));
    gate::response_t h;
    EXPECT_TRUE(wait_until([&] {
        h = ask(gate::get_request("/healthz"));
        return h.status == 200;
    })) << h.body;
    EXPECT_NE(h.body.find("filter: 1 of 1 servers in service"), std::string::npos) << h.body;
    gate::response_t m = ask(gate::get_request("/metrics"));
    EXPECT_EQ(m.status, 200);
    for (const char* sample : {"zeb_zudid_gate_requests_total{outcome=\"pass\"}", "zeb_zudid_gate_in_flight",
                               "zeb_zudid_gate_request_duration_seconds_bucket{le=\"+Inf\"}",
                               "zeb_zudid_gate_daemon_restarts_total", "zeb_zudid_gate_daemon_up 1"}) {
        EXPECT_NE(m.body.find(sample), std::string::npos) << sample;
    }
}

// Bad input gets a clear answer and costs the daemon nothing.
TEST_F(GateProcess, BadInputIsRefusedWithAClearAnswer)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--max-header-bytes", "2048", "--client-timeout", "1"}));
    struct bad_case_t {
        const char* name;
        std::string request;
        int status;
        const char* body;
    };
    const std::vector<bad_case_t> cases = {
        {"no host", "GET / HTTP/1.1\r\nX-Forwarded-Uri: /a\r\n\r\n", 400, "zeb-zudid-gate: bad request: no host\n"},
        {"space in the URI", gate::get_request("/", "Host: a.example\r\nX-Forwarded-Uri: /a b\r\n"), 400,
         "zeb-zudid-gate: bad request: bad URI\n"},
        {"user name too long",
         gate::get_request("/", "Host: a.example\r\nAuthorization: Basic " +
                                    std::string("YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE6eA==") +
                                    "\r\n"),
         400, "zeb-zudid-gate: bad request: bad or too long user name\n"},
        {"a body", "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\n\r\nhello", 413,
         "zeb-zudid-gate: request bodies are not checked\n"},
        {"headers over the limit",
         gate::get_request("/", "Host: a.example\r\nX-Big: " + std::string(4000, 'x') + "\r\n"), 431,
         "zeb-zudid-gate: request head too large\n"},
        {"not HTTP", "HELLO\r\n\r\n", 400, "zeb-zudid-gate: bad request: not an HTTP/1.x request head\n"},
    };
    for (const bad_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        gate::response_t r = ask(c.request);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.body != nullptr) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    EXPECT_EQ(s.reqmods().size(), 0u);
    // A client that stops in the middle of its head is closed after --client-timeout.
    int fd = loopback_connect(port());
    ASSERT_TRUE(gate::send_all(fd, "GET / HTTP/1.1\r\nHost: a.ex"));
    bool closed = false;
    long start = cicap::now_ms();
    gate::read_response(fd, 10000, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(cicap::now_ms() - start, 5000);
    // And the gate still serves.
    EXPECT_EQ(ask(caddy_check()).status, 200);
}

// Keep-alive with pipelined checks, and a client that shuts its side after
// its last check: every check is answered, in order.
TEST_F(GateProcess, PipelinedChecksAndAHalfClosedClientAreAnswered)
{
    icap_test_server_t& s = add_server();
    s.set_callback([](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (r.options) {
            return std::nullopt;
        }
        bool blocked = r.bytes.find("blocked.example") != std::string::npos;
        return icap_action_t::send(blocked ? icap_reply_block() : icap_reply_204());
    });
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port()));
    int fd = loopback_connect(port());
    ASSERT_TRUE(gate::send_all(fd, caddy_check("/1") + caddy_check("/2", "blocked.example") + caddy_check("/3")));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(gate::read_response(fd).status, 200);
    EXPECT_EQ(gate::read_response(fd).status, 403);
    EXPECT_EQ(gate::read_response(fd).status, 200);
    bool closed = false;
    gate::read_response(fd, 5000, &closed);
    EXPECT_TRUE(closed);
    close(fd);
}

TEST_F(GateProcess, ServesOnAUnixSocket)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_block()));
    std::string sock = path("gate.sock");
    std::string config = write_config(std::string(kFilterOn) + kTraceAll + filter_line(s.port()));
    ASSERT_EQ(gate_.start({"--listen", "unix:" + sock, config}, env(), path("gate.log")), "");
    int fd = gate::connect_unix(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(gate::send_all(fd, caddy_check()));
    gate::response_t r = gate::read_response(fd);
    close(fd);
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(gate_.stop());
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
}

TEST_F(GateProcess, ARefusedStartUpEndsTheGateWithTheReason)
{
    std::string config = write_config("icap_servers 127.0.0.1 1 reqmod bad line\n");
    std::string why = gate_.start({"--listen", "127.0.0.1:0", config}, env(), path("gate.log"), 20000);
    EXPECT_NE(why.find("exited at start-up"), std::string::npos) << why;
    EXPECT_NE(why.find("zeb-zudid-checkconf"), std::string::npos) << why;
}

}  // namespace

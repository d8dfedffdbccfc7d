// zeb-zudid-gate as a proxy sees it: the real gate, its real daemon and a
// scriptable ICAP test server, asked over HTTP the way nginx and Caddy ask.
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <optional>
#include <string>
#include <vector>

#include "support/gate.h"
#include "support/gate_fixture.h"
#include "tests/kit/icap_test_server.h"

namespace {

// What nginx's auth_request location sends (examples/gate/nginx.conf).
std::string nginx_check(const std::string& uri = "/page?q=1", const std::string& host = "www.example.com")
{
    return gate::get_request("/auth/nginx", "Host: " + host + "\r\nX-Forwarded-Host: " + host +
                                                "\r\nX-Original-URI: " + uri +
                                                "\r\nX-Original-Method: GET\r\nX-Forwarded-Proto: http\r\n"
                                                "User-Agent: test-agent\r\nCookie: secret=1\r\n");
}

// What Caddy's forward_auth sends, with extra header lines of the client's.
std::string caddy_check(const std::string& uri = "/page?q=1", const std::string& host = "www.example.com",
                        const std::string& extra = "")
{
    return gate::get_request("/auth/caddy", "Host: " + host + "\r\nX-Forwarded-Method: GET\r\nX-Forwarded-Uri: " + uri +
                                                "\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: " + host +
                                                "\r\nX-Forwarded-For: 192.0.2.7\r\n" + extra);
}

std::string reply_204_with_category(const std::string& category)
{
    return "ICAP/1.0 204 No Content\r\nX-NS-Categories-Name: " + category + "\r\nEncapsulated: null-body=0\r\n\r\n";
}

class GateProcess : public GateFixture {};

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
    std::string current;
    icap_test_server_t& s = add_replying_server(&current);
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
    EXPECT_EQ(ask(gate::get_request("/auth/caddy",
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
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_requests_total{listener=\"http\",outcome=\"pass\"}"), 1);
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
    for (const char* sample :
         {"zeb_zudid_gate_requests_total{listener=\"http\",outcome=\"pass\"}", "zeb_zudid_gate_in_flight",
          "zeb_zudid_gate_request_duration_seconds_bucket{listener=\"http\",le=\"+Inf\"}",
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
        {"no host", "GET /auth/caddy HTTP/1.1\r\nX-Forwarded-Uri: /a\r\nX-Forwarded-Method: GET\r\n\r\n", 400,
         "zeb-zudid-gate: bad request: no host\n"},
        {"space in the URI", caddy_check("/a b"), 400, "zeb-zudid-gate: bad request: bad URI\n"},
        {"user name too long",
         caddy_check("/", "a.example",
                     "Authorization: Basic " +
                         std::string("YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE6eA==") + "\r\n"),
         400, "zeb-zudid-gate: bad request: bad or too long user name\n"},
        {"a body", "POST /auth/caddy HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\n\r\nhello", 413,
         "zeb-zudid-gate: request bodies are not checked\n"},
        {"headers over the limit", caddy_check("/", "a.example", "X-Big: " + std::string(4000, 'x') + "\r\n"), 431,
         "zeb-zudid-gate: request head too large\n"},
        {"a path of no proxy", gate::get_request("/", "Host: a.example\r\nX-Forwarded-Uri: /a\r\n"), 404,
         "zeb-zudid-gate: no such path; checks go to /auth/nginx, /auth/caddy or /auth/traefik (Envoy: under "
         "--path-prefix)\n"},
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
    ASSERT_TRUE(gate::send_all(fd, "GET /auth/caddy HTTP/1.1\r\nHost: a.ex"));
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

// A client's own header never names the checked request: the server sees the
// URL the proxy routes, and blocks it.
TEST_F(GateProcess, OnlyTheProxysHeadersNameTheCheckedRequest)
{
    icap_test_server_t& s = add_server();
    s.set_callback([](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (r.options) {
            return std::nullopt;
        }
        bool secret = r.bytes.find("/secret") != std::string::npos;
        return icap_action_t::send(secret ? icap_reply_block() : icap_reply_204());
    });
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--user-header", "Remote-User"}));
    // Caddy copies the client's headers into its check and sets its X-Forwarded-*.
    EXPECT_EQ(
        ask(caddy_check("/secret", "www.example.com", "X-Original-URI: /public\r\nX-Original-Method: GET\r\n")).status,
        403);
    // nginx passes the client's headers it does not set itself.
    EXPECT_EQ(ask(gate::get_request("/auth/nginx",
                                    "Host: www.example.com\r\nX-Forwarded-Host: www.example.com\r\n"
                                    "X-Original-URI: /secret\r\nX-Original-Method: GET\r\n"
                                    "X-Forwarded-Uri: /public\r\nX-Forwarded-Method: GET\r\n"))
                  .status,
              403);
    // Traefik's example does not set the user header: a client's is not believed.
    EXPECT_EQ(ask(gate::get_request("/auth/traefik",
                                    "X-Forwarded-Host: www.example.com\r\nX-Forwarded-Uri: /ok\r\n"
                                    "X-Forwarded-Method: GET\r\nRemote-User: admin\r\n"))
                  .status,
              200);
    // The old catch-all path could not know whose headers to believe.
    EXPECT_EQ(ask(gate::get_request("/", "Host: www.example.com\r\nX-Original-URI: /public\r\n")).status, 404);
    std::vector<icap_recorded_t> got = s.reqmods();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].bytes.find("admin"), std::string::npos);
}

// A URL the daemon cannot take is refused whatever --on-error says: under
// "allow" the failure policy would let a blocked host through.
TEST_F(GateProcess, AUrlTooLongIsRefusedNeverAllowed)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_block()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--on-error", "allow"}));
    const std::string query = "/?q=" + std::string(4100, 'a');
    for (const std::string& check : {caddy_check(query, "blocked.example"), nginx_check(query, "blocked.example")}) {
        gate::response_t r = ask(check);
        EXPECT_EQ(r.status, 414) << r.head;
        EXPECT_EQ(r.body, "zeb-zudid-gate: URL too long\n");
    }
    EXPECT_EQ(s.reqmods().size(), 0u);
    // A daemon configured for longer lines takes the same URL.
    gate_.stop();
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--on-error", "allow"}, "main_request_header_max_size 8192\n"));
    EXPECT_EQ(ask(caddy_check(query, "blocked.example")).status, 403);
}

// What nginx and Caddy accept and pass on, the gate accepts: many headers,
// long cookies. Over the bound, still 431.
TEST_F(GateProcess, HeadsTheProxiesAcceptAreAccepted)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port()));
    std::string many;
    for (int i = 0; i < 150; i++) {
        many += "X-Header-" + std::to_string(i) + ": v\r\n";
    }
    std::string cookies;
    for (int i = 0; i < 3; i++) {
        cookies += "Cookie: c" + std::to_string(i) + "=" + std::string(7000, 'c') + "\r\n";
    }
    EXPECT_EQ(ask(caddy_check("/", "a.example", many)).status, 200);
    EXPECT_EQ(ask(nginx_check().substr(0, nginx_check().size() - 2) + cookies + "\r\n").status, 200);
    // Caddy's own limit is 1 MiB of head.
    std::string big = "X-Big: " + std::string(900 << 10, 'b') + "\r\n";
    EXPECT_EQ(ask(caddy_check("/", "a.example", big), 30000).status, 200);
    std::string over = "X-Big: " + std::string(1200 << 10, 'b') + "\r\n";
    EXPECT_EQ(ask(caddy_check("/", "a.example", over), 30000).status, 431);
}

// One framing: whatever Transfer-Encoding says, and a Content-Length that is
// no plain decimal, the bytes after the head are never read as a request.
TEST_F(GateProcess, AnyTransferEncodingOrOddLengthIs413AndCloses)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port()));
    const std::string smuggled = caddy_check("/hidden", "blocked.example");
    for (const std::string& framing :
         {std::string("Transfer-Encoding: identity\r\n"), std::string("transfer-encoding: chunked\r\n"),
          std::string("Transfer-Encoding: gzip\r\nTransfer-Encoding: identity\r\n"),
          std::string("Content-Length: +0\r\n"), std::string("Content-Length: 0x0\r\n"),
          std::string("Content-Length: 0, 0\r\n")}) {
        SCOPED_TRACE(framing);
        int fd = loopback_connect(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(gate::send_all(fd, caddy_check("/", "a.example", framing) + smuggled));
        bool closed = false;
        gate::response_t r = gate::read_response(fd, 15000, &closed);
        EXPECT_EQ(r.status, 413) << r.head;
        gate::response_t after = gate::read_response(fd, 5000, &closed);
        EXPECT_EQ(after.status, 0) << after.head;
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_EQ(s.reqmods().size(), 0u);
}

// A head must be complete within --head-timeout of its first byte: a byte a
// second is no longer a way to hold a connection for ever.
TEST_F(GateProcess, ASlowHeadGets408)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--head-timeout", "2", "--client-timeout", "30"}));
    int fd = loopback_connect(port());
    ASSERT_GE(fd, 0);
    const std::string check = caddy_check();
    long start = cicap::now_ms();
    std::string got;
    for (size_t i = 0; i < check.size() - 1 && cicap::now_ms() - start < 20000; i++) {
        if (!gate::send_all(fd, check.substr(i, 1))) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 250) > 0) {
            break;  // the gate answered
        }
    }
    gate::response_t r = gate::read_response(fd, 10000);
    bool closed = false;
    gate::read_response(fd, 5000, &closed);  // waits for the close that follows the answer
    close(fd);
    EXPECT_EQ(r.status, 408) << r.head;
    EXPECT_TRUE(closed);
    EXPECT_GE(cicap::now_ms() - start, 1500);
    EXPECT_EQ(ask(caddy_check()).status, 200);
}

// Connections over --max-connections are told so, not reset.
TEST_F(GateProcess, ConnectionsOverTheCapGet503)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port(), {"--max-connections", "2"}));
    int held[2];
    for (int& fd : held) {
        fd = loopback_connect(port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(gate::send_all(fd, caddy_check()));
        EXPECT_EQ(gate::read_response(fd).status, 200);  // accepted and counted
    }
    for (int i = 0; i < 3; i++) {
        int fd = loopback_connect(port());
        ASSERT_GE(fd, 0);
        gate::send_all(fd, caddy_check());
        bool closed = false;
        gate::response_t r = gate::read_response(fd, 15000, &closed);
        close(fd);
        EXPECT_EQ(r.status, 503) << r.head;
        EXPECT_EQ(r.body.substr(0, 37), "zeb-zudid-gate: too many connections\n");
    }
    for (int fd : held) {
        close(fd);
    }
}

// Only GET uses up a block page; HEAD looks without using it; nothing else is served.
TEST_F(GateProcess, BlockPagesAreFetchedWithGetOnly)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_block()));
    ASSERT_NO_FATAL_FAILURE(start_gate(s.port()));
    std::string token = ask(nginx_check()).header("X-Zudid-Block");
    ASSERT_EQ(token.size(), 32u);
    int fd = loopback_connect(port());
    ASSERT_TRUE(gate::send_all(fd, "HEAD /_block/" + token + " HTTP/1.1\r\nHost: g\r\n\r\n"));
    bool closed = false;
    gate::response_t head = gate::read_response(fd, 15000, &closed, true);
    close(fd);
    EXPECT_EQ(head.status, 403);
    EXPECT_EQ(head.body, "");
    gate::response_t post = ask("POST /_block/" + token + " HTTP/1.1\r\nHost: g\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.header("Allow"), "GET, HEAD");
    gate::response_t shown = ask(gate::get_request("/_block/" + token));
    EXPECT_EQ(shown.status, 403);
    EXPECT_NE(shown.body.find("Access denied"), std::string::npos);
    EXPECT_EQ(ask(gate::get_request("/_block/" + token)).status, 404);
}

TEST_F(GateProcess, ARefusedStartUpEndsTheGateWithTheReason)
{
    std::string config = write_config("icap_servers 127.0.0.1 1 reqmod bad line\n");
    std::string why = gate_.start({"--listen", "127.0.0.1:0", config}, env(), path("gate.log"), 20000);
    EXPECT_NE(why.find("exited at start-up"), std::string::npos) << why;
    EXPECT_NE(why.find("zeb-zudid-checkconf"), std::string::npos) << why;
}

}  // namespace

// zeb-zudid-gate as HAProxy's SPOE agent: the real gate and its real daemon
// with a scriptable ICAP test server, spoken to over SPOP as HAProxy does.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/gate.h"
#include "support/gate_fixture.h"
#include "support/spop_client.h"
#include "tests/kit/icap_test_server.h"

namespace {

class GateSpop : public GateFixture {
protected:
    void start_spop(int icap_port, std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--spoe-listen", "127.0.0.1:0"});
        ASSERT_NO_FATAL_FAILURE(start_gate(icap_port, args));
        std::string log;
        ASSERT_TRUE(wait_until([&] {
            log = gate_.log();
            return spop::listen_port(log) > 0;
        })) << log;
        spop_port_ = spop::listen_port(log);
    }

    // One NOTIFY on a fresh connection; its ACK.
    spop::frame_t ask_spop(const spop::request_t& r = {})
    {
        spop::client_t c(spop_port_);
        spop::frame_t hello = c.handshake();
        EXPECT_EQ(hello.type, SPOP_AGENT_HELLO);
        c.send(spop::notify(1, 1, r));
        return c.read();
    }

    int spop_port_ = 0;
};

struct ack_case_t {
    const char* name;
    std::string icap_reply;
    std::map<std::string, std::string> vars;  // "TOKEN": a 32-digit token
    std::string page_body;                    // behind the token, when there is one
};

TEST_F(GateSpop, RepliesBecomeTheAcksVariables)
{
    const std::string small = "<html><body>Access denied</body></html>";
    const std::string multi = "<html>\n<body>Access denied</body>\n</html>\n";
    const std::string large(9000, 'x');
    const std::vector<ack_case_t> cases = {
        {"allow (204)", icap_reply_204(), {{"verdict", "allow"}}, ""},
        {"allow with a category",
         "ICAP/1.0 204 No Content\r\nX-NS-Categories-Name: news\r\nEncapsulated: null-body=0\r\n\r\n",
         {{"verdict", "allow"}, {"category", "news"}},
         ""},
        {"one-line html page inline",
         page("HTTP/1.1 403 Forbidden", "Content-Type: text/HTML; charset=utf-8\r\n", small),
         {{"verdict", "block"}, {"status", "403"}, {"page", small}},
         ""},
        {"multi-line page by token",
         page("HTTP/1.1 403 Forbidden", "Content-Type: text/html\r\n", multi),
         {{"verdict", "block"}, {"status", "403"}, {"token", "TOKEN"}},
         multi},
        {"page over --spoe-page-max by token",
         page("HTTP/1.1 403 Forbidden", "Content-Type: text/html\r\n", large),
         {{"verdict", "block"}, {"status", "403"}, {"token", "TOKEN"}},
         large},
        {"plain text by token",
         page("HTTP/1.1 403 Forbidden", "Content-Type: text/plain\r\n", "no"),
         {{"verdict", "block"}, {"status", "403"}, {"token", "TOKEN"}},
         "no"},
        {"a 200 page is a block",
         page("HTTP/1.1 200 OK", "Content-Type: text/html\r\n", small),
         {{"verdict", "block"}, {"status", "403"}, {"page", small}},
         ""},
        {"error page keeps its status",
         page("HTTP/1.1 451 Unavailable", "Content-Type: text/html\r\n", "gone"),
         {{"verdict", "block"}, {"status", "451"}, {"token", "TOKEN"}},
         "gone"},
        {"redirect",
         page("HTTP/1.1 302 Found", "Location: http://login.example/?a=1\r\n", ""),
         {{"verdict", "redirect"}, {"status", "302"}, {"location", "http://login.example/?a=1"}},
         ""},
        {"ICAP status: the policy",
         icap_reply_status(500, "Server Error"),
         {{"verdict", "nodecision"}, {"status", "503"}, {"cause", "icap_status"}},
         ""},
    };
    std::string current;
    icap_test_server_t& s = add_replying_server(&current);
    ASSERT_NO_FATAL_FAILURE(start_spop(s.port()));
    for (const ack_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        current = c.icap_reply;
        spop::frame_t ack = ask_spop();
        ASSERT_EQ(ack.type, SPOP_ACK);
        EXPECT_EQ(ack.stream, 1u);
        EXPECT_EQ(ack.id, 1u);
        std::map<std::string, std::string> want = c.vars;
        if (want.count("token") != 0) {
            ASSERT_EQ(ack.vars["token"].size(), 32u);
            want["token"] = ack.vars["token"];
        }
        EXPECT_EQ(ack.vars, want);
        if (!c.page_body.empty()) {
            gate::response_t shown = ask(gate::get_request("/_block/" + ack.vars["token"]));
            EXPECT_EQ(std::to_string(shown.status), c.vars.at("status"));
            EXPECT_EQ(shown.body, c.page_body);
        }
    }
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_requests_total{listener=\"spop\",outcome=\"block\"}"), 7);
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_requests_total{listener=\"spop\",outcome=\"pass\"}"), 2);
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_requests_total{listener=\"http\",outcome=\"block\"}"), 0);
}

// What the ICAP server sees is the request HAProxy named, as the HTTP door builds it.
TEST_F(GateSpop, TheServerSeesTheRequestOfTheArguments)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_spop(s.port(), {"--max-url-bytes", "100"}));
    spop::request_t r;
    r.method = "POST";
    r.host = "shop.example:8443";
    r.path = "/cart?item=1";
    r.ssl = true;
    r.user = "alice";
    EXPECT_EQ(ask_spop(r).vars.at("verdict"), "allow");
    std::vector<icap_recorded_t> got = s.reqmods();
    ASSERT_EQ(got.size(), 1u);
    icap_parts_t parts;
    ASSERT_TRUE(icap_split(got[0].bytes, &parts));
    EXPECT_EQ(parts.http_head.substr(0, parts.http_head.find("\r\n")),
              "POST https://shop.example:8443/cart?item=1 HTTP/1.1");
    EXPECT_EQ(icap_header(parts.http_head, "Host").value_or(""), "shop.example:8443");

    // Refused for what the client sent: never let through, never at the daemon.
    struct bad_t {
        const char* name;
        spop::request_t r;
        std::string status;
    };
    std::vector<bad_t> bad(4);
    bad[0] = {"URL too long", {}, "414"};
    bad[0].r.path = "/" + std::string(200, 'a');
    bad[1] = {"space in the path", {}, "400"};
    bad[1].r.path = "/a b";
    bad[2] = {"bad host", {}, "400"};
    bad[2].r.host = "a/b";
    bad[3] = {"no method", {}, "400"};
    bad[3].r.method = "";
    for (const bad_t& b : bad) {
        SCOPED_TRACE(b.name);
        spop::frame_t ack = ask_spop(b.r);
        EXPECT_EQ(ack.vars, (std::map<std::string, std::string>{
                                {"verdict", "nodecision"}, {"cause", "bad_request"}, {"status", b.status}}));
    }
    EXPECT_EQ(s.reqmods().size(), 1u);
}

// Pipelined NOTIFYs on one connection: each ACK as its reply comes, matched by ids.
TEST_F(GateSpop, PipelinedNotifiesAreAnsweredAsRepliesCome)
{
    icap_test_server_t& s = add_server();
    std::string slow = icap_reply_204();
    s.set_callback([&](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (r.options) {
            return std::nullopt;
        }
        if (r.bytes.find("/slow") != std::string::npos) {
            return icap_action_t::send(slow, slow.size() / 2, 1500);
        }
        return icap_action_t::send(icap_reply_block());
    });
    ASSERT_NO_FATAL_FAILURE(start_spop(s.port()));
    spop::client_t c(spop_port_);
    ASSERT_EQ(c.handshake().type, SPOP_AGENT_HELLO);
    spop::request_t first, second;
    first.path = "/slow";
    second.path = "/fast";
    ASSERT_TRUE(c.send(spop::notify(300, 7, first) + spop::notify(301, 2, second)));
    spop::frame_t a = c.read(), b = c.read();
    EXPECT_EQ(a.stream, 301u);
    EXPECT_EQ(a.id, 2u);
    EXPECT_EQ(a.vars["verdict"], "block");
    EXPECT_EQ(b.stream, 300u);
    EXPECT_EQ(b.id, 7u);
    EXPECT_EQ(b.vars["verdict"], "allow");
    // A NOTIFY of another message: an empty ACK at once.
    ASSERT_TRUE(c.send(spop::notify(302, 1, first, "other-message")));
    spop::frame_t other = c.read();
    EXPECT_EQ(other.type, SPOP_ACK);
    EXPECT_EQ(other.stream, 302u);
    EXPECT_TRUE(other.vars.empty());
    // HAProxy's DISCONNECT: ours with status 0, then the close.
    ASSERT_TRUE(c.send(
        spop::frame(SPOP_HAPROXY_DISCONNECT, 0, 0,
                    spop::name("status-code") + "\x03" + spop::varint(0) + spop::name("message") + spop::str("bye"))));
    spop::frame_t bye = c.read();
    EXPECT_EQ(bye.type, SPOP_AGENT_DISCONNECT);
    EXPECT_EQ(bye.items["status-code"], "0");
    EXPECT_TRUE(c.closed());
}

TEST_F(GateSpop, HandshakesAndBadFrames)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_spop(s.port()));
    {
        spop::client_t c(spop_port_);
        c.send(spop::hello(false, 4096));
        spop::frame_t h = c.read();
        ASSERT_EQ(h.type, SPOP_AGENT_HELLO);
        EXPECT_EQ(h.items, (std::map<std::string, std::string>{
                               {"version", "2.0"}, {"max-frame-size", "4096"}, {"capabilities", "pipelining"}}));
        // Over the negotiated size: refused from its length alone.
        c.send(std::string("\x00\x00\x10\x01", 4));
        spop::frame_t bye = c.read();
        EXPECT_EQ(bye.type, SPOP_AGENT_DISCONNECT);
        EXPECT_EQ(bye.items["status-code"], "3");
        EXPECT_TRUE(c.closed());
    }
    {
        spop::client_t c(spop_port_);
        c.send(spop::hello(true));
        EXPECT_EQ(c.read().type, SPOP_AGENT_HELLO);
        EXPECT_TRUE(c.closed());  // a health check: answered and closed
    }
    struct bad_t {
        const char* name;
        std::string bytes;
        std::string status;
    };
    const std::vector<bad_t> bad = {
        {"NOTIFY before HELLO", spop::notify(1, 1, {}), "4"},
        {"garbage", std::string("GET / HTTP/1.1\r\n\r\n"), "3"},
        {"no version in the HELLO", spop::frame(SPOP_HAPROXY_HELLO, 0, 0, spop::name("capabilities") + spop::str("")),
         "5"},
        {"only version 1",
         spop::frame(SPOP_HAPROXY_HELLO, 0, 0,
                     spop::name("supported-versions") + spop::str("1.0") + spop::name("max-frame-size") + "\x03" +
                         spop::varint(16380) + spop::name("capabilities") + spop::str("")),
         "8"},
        {"a fragment after the HELLO", spop::hello() + spop::frame(SPOP_NOTIFY, 1, 1, "x", 0), "10"},
        {"a malformed NOTIFY",
         spop::hello() + spop::frame(SPOP_NOTIFY, 1, 1,
                                     "\x05"
                                     "check"),
         "4"},
    };
    for (const bad_t& b : bad) {
        SCOPED_TRACE(b.name);
        spop::client_t c(spop_port_);
        c.send(b.bytes);
        spop::frame_t f = c.read();
        if (f.type == SPOP_AGENT_HELLO) {
            f = c.read();
        }
        EXPECT_EQ(f.type, SPOP_AGENT_DISCONNECT);
        EXPECT_EQ(f.items["status-code"], b.status);
        EXPECT_TRUE(c.closed());
    }
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_spop_disconnects_total{status=\"4\"}"), 2);
    EXPECT_EQ(ask_spop().vars["verdict"], "allow");
    EXPECT_TRUE(wait_until([&] { return gate::metric(port(), "zeb_zudid_gate_spop_connections") == 0; }));
}

// HAProxy gone with checks out: their answers are dropped, and the gate goes on.
TEST_F(GateSpop, AConnectionClosedWithChecksPending)
{
    icap_test_server_t& s = add_server();
    std::string slow = icap_reply_204();
    s.set_action(0, icap_action_t::send(slow, slow.size() / 2, 1000));
    s.set_action(1, icap_action_t::send(slow, slow.size() / 2, 1000));
    s.set_default(icap_action_t::send(icap_reply_204()));
    ASSERT_NO_FATAL_FAILURE(start_spop(s.port()));
    {
        spop::client_t c(spop_port_);
        ASSERT_EQ(c.handshake().type, SPOP_AGENT_HELLO);
        c.send(spop::notify(1, 1, {}) + spop::notify(2, 1, {}));
        ASSERT_TRUE(s.wait_for(2, kWaitMs));
        c.drop();
    }
    EXPECT_TRUE(wait_until([&] {
        return gate::metric(port(), "zeb_zudid_gate_requests_total{listener=\"spop\",outcome=\"pass\"}") == 2;
    }));
    EXPECT_EQ(ask_spop().vars["verdict"], "allow");
    EXPECT_EQ(ask(gate::get_request("/healthz")).status, 200);
}

// The daemon dies with a check out: the policy answers, by --on-error.
TEST_F(GateSpop, DaemonDownAnswersByThePolicy)
{
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "--on-error allow" : "--on-error deny");
        icap_test_server_t& s = add_server();
        s.set_default(icap_action_t::silent());
        std::vector<std::string> args = {"--deadline-ms", "30000"};
        if (allow) {
            args.insert(args.end(), {"--on-error", "allow"});
        }
        ASSERT_NO_FATAL_FAILURE(start_spop(s.port(), args));
        pid_t daemon = gate::daemon_pid(port());
        ASSERT_GT(daemon, 0);
        spop::client_t c(spop_port_);
        ASSERT_EQ(c.handshake().type, SPOP_AGENT_HELLO);
        c.send(spop::notify(5, 1, {}));
        ASSERT_TRUE(s.wait_for(1, kWaitMs));
        kill(daemon, SIGKILL);
        spop::frame_t ack = c.read();
        std::map<std::string, std::string> want = {{"verdict", "allow"}, {"cause", "daemon_down"}};
        if (!allow) {
            want = {{"verdict", "nodecision"}, {"cause", "daemon_down"}, {"status", "503"}};
        }
        EXPECT_EQ(ack.vars, want);
        // A URL too long is refused whatever the policy says.
        spop::request_t r;
        r.path = "/" + std::string(9000, 'a');
        c.send(spop::notify(6, 1, r));
        EXPECT_EQ(c.read().vars["verdict"], "nodecision");
        gate_.stop();
    }
}

// Whether the peer ends the connection within a generous deadline: its FIN may
// come a moment after the answer's last byte.
bool peer_closes(int fd)
{
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 15000) > 0 && recv(fd, &c, 1, 0) == 0;
}

// A block page fetched by HAProxy's rewritten request: GET serves it; a blocked
// POST's body is taken and dropped, the answer intact and the close clean.
TEST_F(GateSpop, TokenPagesServeARequestWithABody)
{
    const std::string body = "<html>\n<p>blocked</p>\n</html>\n";
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(page("HTTP/1.1 403 Forbidden", "Content-Type: text/html\r\n", body)));
    ASSERT_NO_FATAL_FAILURE(start_spop(s.port()));
    std::string token = ask_spop().vars["token"];
    ASSERT_EQ(token.size(), 32u);
    int fd = loopback_connect(port());
    std::string upload((size_t)256 * 1024, 'u');
    std::string post = "POST /_block/" + token +
                       " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n";
    ASSERT_TRUE(gate::send_all(fd, post));
    bool closed = false;
    gate::send_all(fd, upload);
    gate::response_t r = gate::read_response(fd, 15000, &closed);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(closed || peer_closes(fd));
    close(fd);

    // As HAProxy sends it: the method set to GET, the body still there.
    token = ask_spop().vars["token"];
    fd = loopback_connect(port());
    ASSERT_TRUE(
        gate::send_all(fd, "GET /_block/" + token + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    gate::send_all(fd, "40000\r\n" + upload + "\r\n0\r\n\r\n");
    r = gate::read_response(fd, 15000, &closed);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(closed || peer_closes(fd));
    close(fd);
    // Other paths keep their 413.
    EXPECT_EQ(ask("GET /auth/caddy HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc").status, 413);
}

}  // namespace

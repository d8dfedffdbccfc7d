// zeb-zudid-gate's /healthz and /metrics as a monitor reads them: the real gate
// and daemon in front of a test ICAP server that is stopped and started again.
// A lone server never leaves service in the status file, so only the checks'
// answers can tell that nothing is being decided.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "support/gate.h"
#include "support/gate_fixture.h"
#include "tests/kit/icap_test_server.h"

namespace {

class GateHealthProcess : public GateFixture {
protected:
    gate::response_t health() { return ask(gate::get_request("/healthz")); }
    // One check the way nginx's auth_request sends it; its answer does not matter here.
    void check()
    {
        ask(gate::get_request("/auth/nginx",
                              "Host: gate.internal\r\nX-Original-URI: /a\r\nX-Original-Method: GET\r\n"
                              "X-Forwarded-Host: www.example.com\r\nX-Forwarded-Proto: http\r\n"));
    }
};

TEST_F(GateHealthProcess, PolicyAnswersMakeItUnhealthyUntilChecksPassAgain)
{
    icap_test_server_t& s = add_server();
    s.set_default(icap_action_t::send(icap_reply_204()));
    int icap_port = s.port();
    std::string config = write_config(std::string(kFilterOn) + kTraceAll + "icap_status_file " + path("status.prom") +
                                      "\n" + filter_line(icap_port));
    ASSERT_EQ(gate_.start({"--listen", "127.0.0.1:0", config}, env(), path("gate.log")), "");
    gate::response_t h;
    ASSERT_TRUE(wait_until([&] {
        h = health();
        return h.status == 200;
    })) << h.body;

    // Stopped: every check gets the policy, and the server stays in service.
    s.stop();
    EXPECT_TRUE(wait_until(
        [&] {
            check();
            h = health();
            return h.status == 503;
        },
        3 * kWaitMs))
        << h.body;
    EXPECT_NE(h.body.find("daemon: up\nfilter: 1 of 1 servers in service\n"), std::string::npos) << h.body;
    // Every check answered in the window got the policy, for the one cause.
    size_t at = h.body.find("\nchecks: ");
    ASSERT_NE(at, std::string::npos) << h.body;
    long n = 0;
    std::from_chars(h.body.data() + at + 9, h.body.data() + h.body.size(), n);
    std::string all = std::to_string(n);
    EXPECT_NE(h.body.find("\nchecks: " + all + " of " + all +
                          " answered by the failure policy in the last 10 s (error " + all + "), above 50%\npid: "),
              std::string::npos)
        << h.body;
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_healthy"), 0);

    ASSERT_EQ(s.start(icap_port), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            check();
            h = health();
            return h.status == 200;
        },
        3 * kWaitMs))
        << h.body;
    EXPECT_NE(h.body.find("filter: 1 of 1 servers in service\nchecks: "), std::string::npos) << h.body;
    EXPECT_EQ(gate::metric(port(), "zeb_zudid_gate_healthy"), 1);
}

}  // namespace

// Servers where they really are: a host name resolved without blocking the loop,
// an IPv6 address, and a name that does not resolve at first.
#include <fstream>
#include <memory>
#include <string>

#include "support/serving_fixture.h"

class Where : public ServingFixture {
protected:
    std::string line_for(const std::string& host, int port)
    {
        return "icap_servers " + host + " " + std::to_string(port) + " reqmod 4 0 1 off off 0 off off off\n";
    }
};

// localhost (from the system's resolver) and ::1 reach the test server; the host
// stands in the request line and Host: as written, an IPv6 address in brackets.
TEST_F(Where, LocalhostAndIPv6Loopback)
{
    struct {
        const char* host;
        bool ipv6;
        const char* uri;
    } cases[] = {{"localhost", false, "localhost"}, {"::1", true, "[::1]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        servers_.push_back(std::make_unique<icap_test_server_t>());
        icap_test_server_t& s = *servers_.back();
        s.set_options(icap_action_t::send(options_reply()));
        if (s.start(0, c.ipv6) != 0) {
            printf("skipped %s: this machine has no IPv6 loopback\n", c.host);
            servers_.clear();
            continue;
        }
        ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + line_for(c.host, s.port()), 1));
        parent_reply_t r = serve(parent_build_request(http_request(1, kGet)));
        EXPECT_EQ(r.head.icap_status, 204);
        ASSERT_EQ(s.reqmods().size(), 1u);
        std::string port = std::to_string(s.port());
        EXPECT_EQ(s.reqmods()[0].bytes.rfind(std::string("REQMOD icap://") + c.uri + ":" + port +
                                                 "/reqmod ICAP/1.0\r\nHost: " + c.uri + ":" + port + "\r\n",
                                             0),
                  0u)
            << parent_escape(s.reqmods()[0].bytes);
        EXPECT_EQ(finish(), 0);
        servers_.clear();
    }
}

// A name that does not resolve is a connect failure of its server, never a failed
// start-up: the other server serves, and once the name resolves the restore check
// brings its server back.
TEST_F(Where, NameThatDoesNotResolveYet)
{
    icap_test_server_t& named = add_server();
    icap_test_server_t& other = add_server();
    std::string hosts = path("hosts");
    std::ofstream(hosts) << "# nothing yet\n";
    std::string config = std::string(kTraceAll) + kFilterOn +
                         "main_icap_connect_error on\nmain_icap_restore_check_timer 2\n" +
                         line_for("icap-a.test", named.port()) + filter_line(other.port());
    std::vector<std::string> e = env();
    e.push_back("ZEB_ZUDID_HOSTS=" + hosts);
    daemon_ = std::make_unique<parent_client_t>();
    ASSERT_EQ(daemon_->spawn(daemon_path(), {write_config(config)}, e), PARENT_OK);
    std::string text;
    ASSERT_EQ(daemon().read_confirm(&text, kWaitMs), PARENT_OK) << "start-up refused: " << text;
    for (uint32_t id = 1; id <= 4; id++) {
        EXPECT_EQ(serve(parent_build_request(http_request(id, kGet))).head.icap_status, 204);
    }
    EXPECT_EQ(named.reqmods().size(), 0u);
    std::string down = "Down:server skip(icap-a.test:" + std::to_string(named.port()) + ")";
    EXPECT_NE(mail_log().find(down), std::string::npos) << mail_log();
    EXPECT_TRUE(wait_trace("resolve(icap-a.test): Name or service not known\n")) << trace_text();

    std::ofstream(hosts) << "127.0.0.1 icap-a.test\n";
    std::string back = "Success:server restore(icap-a.test:" + std::to_string(named.port()) + ")";
    uint32_t id = 10;
    EXPECT_TRUE(wait_until([&] {
        serve(parent_build_request(http_request(id++, kGet)));
        return mail_log().find(back) != std::string::npos;
    })) << mail_log();
    EXPECT_GE(named.reqmods().size() + named.requests().size(), 1u);
    EXPECT_EQ(finish(), 0);
}

// Several addresses for one name are used in the order given; a failed connect
// moves the next attempt to the next address.
TEST_F(Where, FailedConnectMovesToTheNextAddress)
{
    icap_test_server_t& s = add_server();  // listens on 127.0.0.1 only
    std::string hosts = path("hosts");
    std::ofstream(hosts) << "127.0.0.2 multi.test\n127.0.0.1 multi.test\n";
    std::vector<std::string> e = env();
    e.push_back("ZEB_ZUDID_HOSTS=" + hosts);
    daemon_ = std::make_unique<parent_client_t>();
    ASSERT_EQ(daemon_->spawn(daemon_path(),
                             {write_config(std::string(kTraceAll) + kFilterOn + line_for("multi.test", s.port()))}, e),
              PARENT_OK);
    std::string text;
    ASSERT_EQ(daemon().read_confirm(&text, kWaitMs), PARENT_OK) << "start-up refused: " << text;
    int passed = 0;
    for (uint32_t id = 1; id <= 3 && passed == 0; id++) {
        passed += serve(parent_build_request(http_request(id, kGet))).head.icap_status == 204 ? 1 : 0;
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(s.reqmods().size(), 1u);
    EXPECT_EQ(finish(), 0);
}

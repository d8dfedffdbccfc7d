// The test ICAP server over TLS: the same script and recording as in plain text,
// and the handshake counters the daemon's TLS tests read.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/scripted_actions.h"
#include "support/tls_client.h"
#include "tests/kit/icap_test_server.h"
#include "tests/kit/test_ca.h"

namespace {

constexpr int kWaitMs = 10000;

using steady = std::chrono::steady_clock;

// Gives zero or a negative number once the deadline has passed, so callers compare with > 0.
int ms_left(steady::time_point deadline)
{
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
}

// A CA and a server certificate for localhost and 127.0.0.1 in a scratch folder.
class IcapTestServerTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/zz-tls-harness-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string err;
        ASSERT_TRUE(test_ca_make(dir_, "DNS:localhost,IP:127.0.0.1", 2, &ca_, &err)) << err;
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    test_ca_t ca_;
};

std::string reqmod(const std::string& host)
{
    // Without a body, null-body holds the size of the HTTP head: for a.example that is 34.
    std::string http = "GET http://" + host + "/ HTTP/1.1\r\n\r\n";
    return "REQMOD icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1:1344\r\nEncapsulated: req-hdr=0, "
           "null-body=" +
           std::to_string(http.size()) + "\r\n\r\n" + http;
}

TEST_F(IcapTestServerTls, ScriptedActionsAndRecordingWorkOverTls)
{
    icap_test_server_t s;
    script_each_action(s);
    ASSERT_EQ(s.start_tls(ca_.server_cert, ca_.server_key), 0);
    expect_each_action(
        [&](size_t want, int quiet_ms) {
            // Each scripted request makes its own handshake, which the counts at the end of the
            // test rely on.
            tls_client_t c(s.port(), ca_.ca_cert, "localhost");
            EXPECT_TRUE(c.connected());
            EXPECT_TRUE(c.send_all(reqmod("a.example")));
            std::string got;
            c.recv_upto(&got, want, kWaitMs);
            // Waits for one byte beyond the answer, so the result tells a closed connection from
            // one that stays open and quiet.
            int end = c.recv_upto(&got, want + 1, quiet_ms);
            return std::make_pair(got, end);
        },
        kWaitMs);
    // OPTIONS answered apart, and what came recorded byte for byte.
    tls_client_t c(s.port(), ca_.ca_cert, "localhost");
    // This is the sixth connection, after the five made by the scripted actions.
    ASSERT_TRUE(c.connected());
    std::string options = "OPTIONS icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1:1344\r\n\r\n";
    ASSERT_TRUE(c.send_all(options + reqmod("b.example")));
    std::string got;
    std::string want = icap_reply_options() + icap_reply_204();
    c.recv_upto(&got, want.size(), kWaitMs);
    EXPECT_EQ(got, want);
    // Six counts the REQMOD requests: five scripted ones and b.example. The OPTIONS request is
    // recorded too but not counted here, hence seven entries with the last two at 5 and 6.
    ASSERT_TRUE(s.wait_for(6, kWaitMs));
    std::vector<icap_recorded_t> all = s.requests();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[5].bytes, options);
    EXPECT_EQ(all[6].bytes, reqmod("b.example"));
    EXPECT_EQ(all[6].conn, 6);
    EXPECT_EQ(s.tls_handshakes(), 6);
    EXPECT_EQ(s.tls_failed(), 0);
}

TEST_F(IcapTestServerTls, CountsHandshakesResumptionsAndFailures)
{
    icap_test_server_t s;
    ASSERT_EQ(s.start_tls(ca_.server_cert, ca_.server_key), 0);
    // Declared outside the block because the session has to outlive the first client. The test
    // owns it and frees it after the second connection.
    SSL_SESSION* session = nullptr;
    {
        tls_client_t first(s.port(), ca_.ca_cert, "localhost");
        ASSERT_TRUE(first.connected());
        ASSERT_TRUE(first.send_all(reqmod("a.example")));
        std::string got;
        first.recv_upto(&got, icap_reply_204().size(), kWaitMs);
        // Reading the reply first matters: the client only processes a ticket that follows the
        // handshake while it reads, and without one the session could not be resumed.
        ASSERT_EQ(got, icap_reply_204());
        // TLS 1.3 tickets come after the handshake: read, then take the session.
        session = first.session();
        EXPECT_FALSE(first.resumed());
    }
    ASSERT_NE(session, nullptr);
    {
        tls_client_t again(s.port(), ca_.ca_cert, "localhost", session);
        ASSERT_TRUE(again.connected());
        EXPECT_TRUE(again.resumed());
        ASSERT_TRUE(again.send_all(reqmod("b.example")));
        // Waits until the server has recorded the second request, so its counters are read after
        // it has dealt with both connections.
        ASSERT_TRUE(s.wait_for(2, kWaitMs));
    }
    SSL_SESSION_free(session);
    // A resumed connection counts as a handshake as well, so the totals are two handshakes with
    // one resumption among them.
    EXPECT_EQ(s.tls_handshakes(), 2);
    EXPECT_EQ(s.tls_resumed(), 1);
    EXPECT_EQ(s.tls_server_name(), "localhost");

    // A client that trusts another CA gives up; the server counts the failure.
    {
        tls_client_t stranger(s.port(), "", "localhost");
        EXPECT_FALSE(stranger.connected());
    }
    auto deadline = steady::now() + std::chrono::milliseconds(kWaitMs);
    // The client can give up before the server has noticed, so the counter is polled every 10 ms
    // instead of being read once.
    while (s.tls_failed() < 1 && ms_left(deadline) > 0) {
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(s.tls_failed(), 1);
    // The failed attempt leaves this count at two; failures are counted apart.
    EXPECT_EQ(s.tls_handshakes(), 2);
    s.stop();
    EXPECT_EQ(s.connections_open(), 0);
}

TEST_F(IcapTestServerTls, UnloadableFilesRefuseToStart)
{
    icap_test_server_t s;
    EXPECT_EQ(s.start_tls(dir_ + "/missing.pem", ca_.server_key), -1);
    EXPECT_EQ(s.start_tls(ca_.ca_cert, ca_.server_key), -1);  // key of another certificate
    // Uses the same object after two failed starts, so a failed start must leave it able to start
    // again.
    EXPECT_EQ(s.start_tls(ca_.server_cert, ca_.server_key), 0);
}

}  // namespace

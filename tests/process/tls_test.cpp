// ICAP over TLS: the daemon verifies its servers, resumes their sessions on new
// connections, and treats a failed or stalled handshake as a failed connect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/serving_fixture.h"
#include "tests/kit/test_ca.h"

class Tls : public ServingFixture {
protected:
    void SetUp() override
    {
        ServingFixture::SetUp();
        std::string err;
        ASSERT_TRUE(test_ca_make(path("ca"), "DNS:localhost,IP:127.0.0.1", 30, &ca_, &err)) << err;
    }

    icap_test_server_t& add_tls_server()
    {
        servers_.push_back(std::make_unique<icap_test_server_t>());
        icap_test_server_t& s = *servers_.back();
        s.set_options(icap_action_t::send(options_reply()));
        EXPECT_EQ(s.start_tls(ca_.server_cert, ca_.server_key), 0);
        return s;
    }

    static std::string tls_line(int port, const std::string& words)
    {
        return "icap_servers 127.0.0.1 " + std::to_string(port) + " reqmod 4 0 1 off off 0 off off off " + words + "\n";
    }

    std::string port_text(const icap_test_server_t& s) const { return std::to_string(s.port()); }

    test_ca_t ca_;
};

// The request goes out byte for byte as over plain TCP; the certificate is checked for
// tls_name (sent as SNI) or, without one, for the line's address (no SNI). The server
// closes after each reply, so every request needs a new connection, which resumes the
// session of the one before.
TEST_F(Tls, ServesVerifiedAndResumesSessions)
{
    const struct {
        const char* words;
        const char* sni;
    } cases[] = {{"tls tls_name=localhost", "localhost"}, {"tls", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        icap_test_server_t& s = add_tls_server();
        s.set_default(icap_action_t::close_after(icap_reply_204()));
        ASSERT_NO_FATAL_FAILURE(start_serving(
            std::string(kTraceAll) + kFilterOn + tls_line(s.port(), std::string(c.words) + " tls_ca=" + ca_.ca_cert),
            1));
        for (uint32_t id = 1; id <= 3; id++) {
            EXPECT_EQ(serve(parent_build_request(http_request(id, kGet))).head.icap_status, 204);
        }
        ASSERT_EQ(s.reqmods().size(), 3u);
        EXPECT_EQ(s.reqmods()[0].bytes.rfind("REQMOD icap://127.0.0.1:" + port_text(s) +
                                                 "/reqmod ICAP/1.0\r\nHost: 127.0.0.1:" + port_text(s) + "\r\n",
                                             0),
                  0u);
        EXPECT_EQ(s.tls_server_name(), c.sni);
        EXPECT_GE(s.tls_handshakes(), 3);  // the first request may ride on the probe's connection
        EXPECT_GE(s.tls_resumed(), 2);
        EXPECT_EQ(s.tls_failed(), 0);
        EXPECT_EQ(finish(), 0);
        servers_.clear();
    }
}

// A certificate the daemon cannot trust is a failed connect with the library's reason
// traced: the server goes out of service and the other server serves. tls_verify=off
// takes the same certificate under a wrong name, which still goes out as SNI.
TEST_F(Tls, UntrustedCertificateIsAFailedConnect)
{
    test_ca_t other;
    std::string err;
    ASSERT_TRUE(test_ca_make(path("other-ca"), "DNS:localhost", 30, &other, &err)) << err;
    const struct {
        std::string words;
        const char* reason;  // null: verification is off and the server serves
    } cases[] = {
        {"tls tls_ca=" + other.ca_cert, "certificate verify failed: unable to get local issuer certificate"},
        {"tls tls_name=wrong.example tls_ca=" + ca_.ca_cert, "certificate verify failed: hostname mismatch"},
        {"tls tls_verify=off tls_name=wrong.example tls_ca=" + other.ca_cert, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        icap_test_server_t& bad = add_tls_server();
        icap_test_server_t& plain = add_server();
        std::string config = std::string(kTraceAll) + kFilterOn + "main_icap_connect_error on\n" +
                             tls_line(bad.port(), c.words) + filter_line(plain.port());
        ASSERT_NO_FATAL_FAILURE(start(config));
        for (uint32_t id = 1; id <= 4; id++) {
            EXPECT_EQ(serve(parent_build_request(http_request(id, kGet))).head.icap_status, 204);
        }
        std::string where = "127.0.0.1:" + port_text(bad);
        if (c.reason != nullptr) {
            EXPECT_TRUE(wait_trace("tls(" + where + "): " + c.reason + "\n")) << trace_text();
            EXPECT_TRUE(wait_until([&] {
                return mail_log().find("Down:server skip(" + where + ")") != std::string::npos;
            })) << mail_log();
            EXPECT_EQ(bad.reqmods().size(), 0u);
            EXPECT_GE(bad.tls_failed(), 1);
        } else {
            EXPECT_GE(bad.reqmods().size() + plain.reqmods().size(), 4u);
            EXPECT_GE(bad.tls_handshakes(), 1);
            EXPECT_EQ(bad.tls_server_name(), "wrong.example");  // unchecked, yet still sent
            EXPECT_EQ(trace_text().find("tls(" + where + ")"), std::string::npos) << trace_text();
        }
        EXPECT_EQ(finish(), 0);
        servers_.clear();
        std::remove(path("mail_log").c_str());
    }
}

// A server that takes the connection but never answers the handshake holds the
// request no longer than the reply timer: it is answered with the timer's reason.
TEST_F(Tls, StalledHandshakeEndsWithTheReplyTimer)
{
    // Listening but never accepting: the connect completes, the hello goes unanswered.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(fd, (struct sockaddr*)&a, len), 0);
    ASSERT_EQ(listen(fd, 16), 0);
    ASSERT_EQ(getsockname(fd, (struct sockaddr*)&a, &len), 0);
    ASSERT_NO_FATAL_FAILURE(start(std::string(kTraceAll) + kFilterOn + "icap_socket_timer 1000\n" +
                                  tls_line(ntohs(a.sin_port), "tls tls_ca=" + ca_.ca_cert)));
    parent_reply_t r = serve(parent_build_request(http_request(1, kGet)));
    EXPECT_NE(r.head.result, 1);
    EXPECT_TRUE(wait_trace("socket timeout")) << trace_text();
    EXPECT_EQ(finish(), 0);
    close(fd);
}

// The library is mapped when the first TLS connection opens: a daemon without a TLS
// server never carries it (its resident memory stays as it was).
TEST_F(Tls, LibraryMappedOnlyForTlsServers)
{
    icap_test_server_t& plain = add_server();
    icap_test_server_t& secure = add_tls_server();
    const struct {
        std::string line;
        bool mapped;
    } cases[] = {
        {filter_line(plain.port()), false},
        {tls_line(secure.port(), "tls tls_ca=" + ca_.ca_cert), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + c.line, 1));
        EXPECT_EQ(serve(parent_build_request(http_request(1, kGet))).head.icap_status, 204);
        std::string maps = read_file("/proc/" + std::to_string(daemon().pid()) + "/maps");
        EXPECT_EQ(maps.find("libssl") != std::string::npos, c.mapped);
        EXPECT_EQ(finish(), 0);
    }
}

// The daemon end to end against Debian's c-icap over TLS: url_check and
// virus_scan on c-icap's TLS port, its certificate (localhost, 127.0.0.1) from a
// test CA; a second CA that signed nothing of it stands for a wrong trust anchor.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/cicap.h"
#include "support/cicap_daemon.h"
#include "tests/kit/icap_test_server.h"

namespace {

using namespace cicap_daemon;

class CicapTlsEndToEnd : public CicapDaemonFixture {
protected:
    static void SetUpTestSuite()
    {
        peer_ = std::make_unique<cicap::server_t>(cicap::options_t{.tls = true});
        peer_error_ = peer_->start();
        if (peer_error_.empty() &&
            !test_ca_make(peer_->dir() + "/other-ca", "DNS:localhost,IP:127.0.0.1", 30, &other_ca_, &peer_error_)) {
            peer_error_ = "second test CA: " + peer_error_;
        }
    }
    static void TearDownTestSuite() { peer_.reset(); }

    void SetUp() override
    {
        ProcessFixture::SetUp();
        ASSERT_EQ(peer_error_, "") << "c-icap with a TLS port is needed for these tests";
    }

    static int tls_port() { return peer_->tls_port(); }
    static std::string trusted(const std::string& more = "") { return "tls tls_ca=" + peer_->ca().ca_cert + more; }
    static std::string tls_reason(const std::string& reason)
    {
        return "tls(127.0.0.1:" + std::to_string(tls_port()) + "): certificate verify failed: " + reason + "\n";
    }

    static std::unique_ptr<cicap::server_t> peer_;
    static std::string peer_error_;
    static test_ca_t other_ca_;
};

std::unique_ptr<cicap::server_t> CicapTlsEndToEnd::peer_;
std::string CicapTlsEndToEnd::peer_error_;
test_ca_t CicapTlsEndToEnd::other_ca_;

// The block page of the filter and the virus page of the scanner arrive whole
// over TLS, with each group verifying the certificate by name or by address.
TEST_F(CicapTlsEndToEnd, BlockPageAndEicarOverTls)
{
    struct naming_case_t {
        const char* name;
        std::string filter_words;
        std::string virus_words;
    };
    const naming_case_t cases[] = {
        {"filter by name, virus by address", trusted(" tls_name=localhost"), trusted()},
        {"filter by address, virus by name", trusted(" tls_name=127.0.0.1"), trusted(" tls_name=localhost")},
    };
    for (const naming_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        start(base_config() + server_line(tls_port(), "url_check", c.filter_words) +
              virus_line(tls_port(), c.virus_words));
        std::map<uint32_t, parent_reply_t> replies = serve({
            get(1, "http://blocked.example/x", "blocked.example", 0, "1.0"),
            post(2, cicap::EICAR, 0),
            get(3, "http://www.example.com/", "www.example.com"),
            post(4, "hello world", 1),
        });
        ASSERT_EQ(replies.size(), 4u);

        const parent_reply_t& block = replies[1];
        EXPECT_EQ(block.head.result, ICAP_RESULT_RESPONSE);
        EXPECT_EQ(block.head.http_status, 403);
        EXPECT_EQ(block.head.service, ICAP_SERVICE_FILTER);
        EXPECT_EQ(block.head.length, ICAP_REPLY_SIZE + block.head.message_length);
        size_t head_end = block.message.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << parent_escape(block.message);
        std::string body = block.message.substr(head_end + 4);
        EXPECT_EQ(header_value(block.message, "Content-Length"), std::to_string(body.size()));
        EXPECT_NE(body.find("http://blocked.example/x"), std::string::npos);
        ASSERT_GE(body.size(), 2u);
        EXPECT_EQ(body.substr(body.size() - 2), std::string(2, '\0'));

        const parent_reply_t& virus = replies[2];
        EXPECT_EQ(virus.head.result, ICAP_RESULT_RESPONSE);
        EXPECT_EQ(virus.head.http_status, 403);
        EXPECT_EQ(virus.head.service, ICAP_SERVICE_VIRUS);
        EXPECT_NE(virus.message.find("VIRUS FOUND"), std::string::npos) << parent_escape(virus.message);
        EXPECT_NE(virus.message.find("Test.EICAR-HDB"), std::string::npos);

        for (uint32_t id : {3u, 4u}) {
            EXPECT_EQ(replies[id].head.result, ICAP_RESULT_REQUEST) << id;
            EXPECT_EQ(replies[id].head.icap_status, 204) << id;
            EXPECT_EQ(replies[id].head.service, ICAP_SERVICE_VIRUS) << id;
        }
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(trace_text().find("tls("), std::string::npos) << trace_text();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// Bodies larger than a TLS record go out and come back whole through c-icap's
// echo service: writes that take several rounds, and reads of bytes the
// library holds after the socket is drained.
TEST_F(CicapTlsEndToEnd, LargeBodiesGoOutAndComeBackWhole)
{
    start(
        "main_used_icapfilter on\nicap_trace_mask info error fatal icapsv debug\n"
        "main_icap_body_fwd on\nmain_icap_body_fwd_size 1 MB\n" +
        server_line(tls_port(), "echo", trusted()));
    // Larger bodies (200 KB and up) are sometimes lost by c-icap's echo service
    // after earlier requests, over plain TCP as well (the daemon answers 7 or 8):
    // these sizes still take two TLS records each way.
    const size_t sizes[] = {1000, 16384, 30000};
    std::vector<std::string> bodies;
    for (size_t i = 0; i < std::size(sizes); i++) {
        std::string body(sizes[i], '\0');
        for (size_t j = 0; j < body.size(); j++) {
            body[j] = static_cast<char>('a' + (j * 7 + i) % 26);
        }
        bodies.push_back(body);
    }
    // One at a time: the standard-input buffer holds one large request.
    for (size_t i = 0; i < bodies.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        std::map<uint32_t, parent_reply_t> replies = serve({post(static_cast<uint32_t>(i + 1), bodies[i], 2)});
        ASSERT_EQ(replies.size(), 1u);
        const parent_reply_t& r = replies.begin()->second;
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST);
        EXPECT_EQ(r.head.icap_status, 200);
        EXPECT_EQ(r.head.length, ICAP_REPLY_SIZE + r.head.message_length);
        size_t head_end = r.message.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << r.head.result << ": " << parent_escape(r.message.substr(0, 400));
        EXPECT_EQ(r.message.rfind("POST http://upload.example.com/file HTTP/1.1\r\n", 0), 0u);
        std::string data;
        ASSERT_TRUE(icap_dechunk(r.message.substr(head_end + 4), &data));
        EXPECT_EQ(data.size(), bodies[i].size());
        EXPECT_TRUE(data == bodies[i]) << "the body came back changed";
    }
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(trace_text().find("tls("), std::string::npos) << trace_text();
}

// A certificate that does not verify fails the connect with the library's
// reason; with the switch on, the server leaves service and the other filter
// server (c-icap's plain port) takes every request. Its restore checks, by
// probe or by request, fail the same way and write no further mail line.
TEST_F(CicapTlsEndToEnd, CertificateThatDoesNotVerifyTakesTheServerOutOfService)
{
    struct verify_case_t {
        const char* name;
        std::string words;
        const char* reason;
    };
    const verify_case_t cases[] = {
        {"another CA", "tls tls_ca=" + other_ca_.ca_cert + " tls_name=localhost",
         "unable to get local issuer certificate"},
        {"another name", trusted(" tls_name=wrong.example"), "hostname mismatch"},
    };
    for (const verify_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        start(
            "main_used_icapfilter on\nmain_icap_connect_error on\nmain_icap_restore_check_timer 1\n"
            "icap_trace_mask info error fatal icapsv debug\n" +
            server_line(tls_port(), "url_check", c.words) + server_line(peer_->port(), "url_check"));
        std::string down = "[zeb-zudid]Down:server skip(127.0.0.1:" + std::to_string(tls_port()) + ")\n";
        EXPECT_TRUE(wait_for_trace([&](const std::string& trace) {
            return trace.find(tls_reason(c.reason)) != std::string::npos && count_of(mail_log(), down) == 1;
        })) << trace_text()
            << mail_log();

        std::vector<parent_request_t> requests;
        for (uint32_t id = 1; id <= 6; id++) {
            requests.push_back(get(id, "http://www.example.com/" + std::to_string(id), "www.example.com", 2));
        }
        requests.push_back(get(7, "http://blocked.example/", "blocked.example", 2));
        std::map<uint32_t, parent_reply_t> replies = serve(requests);
        ASSERT_EQ(replies.size(), requests.size());
        for (uint32_t id = 1; id <= 6; id++) {
            EXPECT_EQ(replies[id].head.result, ICAP_RESULT_REQUEST) << id;
            EXPECT_EQ(replies[id].head.icap_status, 204) << id;
        }
        EXPECT_EQ(replies[7].head.result, ICAP_RESULT_RESPONSE);
        EXPECT_EQ(replies[7].head.http_status, 403);

        long end = cicap::now_ms() + 20000;
        for (uint32_t id = 100; count_of(trace_text(), tls_reason(c.reason)) < 2 && cicap::now_ms() < end; id += 2) {
            std::map<uint32_t, parent_reply_t> more = serve({get(id, "http://www.example.com/", "www.example.com", 2),
                                                             get(id + 1, "http://a.example/", "a.example", 2)});
            ASSERT_EQ(more.size(), 2u);
            for (const auto& [more_id, r] : more) {
                EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST) << more_id;
                EXPECT_EQ(r.head.icap_status, 204) << more_id;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_GE(count_of(trace_text(), tls_reason(c.reason)), 2u) << "no restore check";
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(count_of(mail_log(), down), 1u) << mail_log();
        EXPECT_EQ(count_of(mail_log(), "Success"), 0u) << mail_log();
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// A lone server whose certificate does not verify is never taken out of
// service; its requests get the group's error code instead.
TEST_F(CicapTlsEndToEnd, LoneServerThatDoesNotVerifyAnswersWithTheErrorCode)
{
    struct lone_case_t {
        const char* config;
        int result;
    };
    const lone_case_t cases[] = {
        {"", 4},
        {"main_icap_connect_error on\n", 14},
    };
    for (const lone_case_t& c : cases) {
        SCOPED_TRACE(c.config);
        start(std::string("main_used_icapfilter on\nicap_trace_mask info error fatal icapsv debug\n") + c.config +
              server_line(tls_port(), "url_check", trusted(" tls_name=wrong.example")));
        std::map<uint32_t, parent_reply_t> replies = serve({get(1, "http://www.example.com/", "www.example.com", 2)});
        ASSERT_EQ(replies.count(1), 1u);
        EXPECT_EQ(replies[1].head.result, c.result);
        EXPECT_EQ(replies[1].head.length, ICAP_REPLY_SIZE);
        ASSERT_EQ(finish(), 0);
        EXPECT_NE(trace_text().find(tls_reason("hostname mismatch")), std::string::npos) << trace_text();
        EXPECT_EQ(mail_log(), "");
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// tls_verify=off takes the certificate as it comes, even from a CA the line
// does not trust.
TEST_F(CicapTlsEndToEnd, VerifyOffAcceptsACertificateOfAnotherCa)
{
    start(base_config() +
          server_line(tls_port(), "url_check",
                      "tls tls_ca=" + other_ca_.ca_cert + " tls_name=wrong.example tls_verify=off") +
          virus_line(tls_port(), "tls tls_ca=" + other_ca_.ca_cert + " tls_verify=off"));
    std::map<uint32_t, parent_reply_t> replies =
        serve({get(1, "http://blocked.example/", "blocked.example"), post(2, cicap::EICAR, 1)});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].head.http_status, 403);
    EXPECT_EQ(replies[1].head.service, ICAP_SERVICE_FILTER);
    EXPECT_EQ(replies[2].head.http_status, 403);
    EXPECT_EQ(replies[2].head.service, ICAP_SERVICE_VIRUS);
    EXPECT_NE(replies[2].message.find("Test.EICAR-HDB"), std::string::npos) << parent_escape(replies[2].message);
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(trace_text().find("tls("), std::string::npos) << trace_text();
}

// c-icap's TLS port with client_ca= demands a client certificate its CA signed,
// over TLS 1.3 (the refusal comes after the handshake) and TLS 1.2 (inside it).
class CicapTlsClientCertificate : public CicapDaemonFixture {
protected:
    static void SetUpTestSuite()
    {
        demanding_ =
            std::make_unique<cicap::server_t>(cicap::options_t{.virus = false, .tls = true, .tls_client_ca = true});
        demanding12_ = std::make_unique<cicap::server_t>(
            cicap::options_t{.virus = false, .tls = true, .tls_client_ca = true, .tls12 = true});
        peer_error_ = demanding_->start();
        if (peer_error_.empty()) {
            peer_error_ = demanding12_->start();
        }
        if (peer_error_.empty() &&
            (!test_ca_make(demanding_->dir() + "/other-ca", "DNS:localhost", 30, &other_ca_, &peer_error_) ||
             !test_ca_make_client(&other_ca_, &peer_error_))) {
            peer_error_ = "second test CA: " + peer_error_;
        }
    }
    static void TearDownTestSuite()
    {
        demanding_.reset();
        demanding12_.reset();
    }

    void SetUp() override
    {
        ProcessFixture::SetUp();
        ASSERT_EQ(peer_error_, "") << "c-icap with a TLS port that demands client certificates is needed";
    }

    // The option words for peer, with the client certificate and key of ca (none when null).
    static std::string words(const cicap::server_t& peer, const test_ca_t* ca)
    {
        std::string w = "tls tls_name=localhost tls_ca=" + peer.ca().ca_cert;
        return ca != nullptr ? w + " tls_cert=" + ca->client_cert + " tls_key=" + ca->client_key : w;
    }

    // zeb-zudid-checkconf --probe on config: what it printed.
    std::string probe(const std::string& config)
    {
        std::string out = path("probe.out");
        std::filesystem::remove(out);
        pid_t pid =
            cicap::spawn({ZZ_BINARY_DIR "/zeb-zudid-checkconf", "--probe", write_config(config, "probe.conf")}, out);
        EXPECT_GT(pid, 0);
        EXPECT_TRUE(cicap::reap(pid, 60000));
        return cicap::read_file(out);
    }

    static std::unique_ptr<cicap::server_t> demanding_;
    static std::unique_ptr<cicap::server_t> demanding12_;
    static std::string peer_error_;
    static test_ca_t other_ca_;
};

std::unique_ptr<cicap::server_t> CicapTlsClientCertificate::demanding_;
std::unique_ptr<cicap::server_t> CicapTlsClientCertificate::demanding12_;
std::string CicapTlsClientCertificate::peer_error_;
test_ca_t CicapTlsClientCertificate::other_ca_;

// With the CA's client certificate the request is served; with none, or one of
// another CA, a lone server's request gets the group's error code, on either TLS
// version. (The reason seldom reaches the trace: the server's reset often
// overtakes its alert, and the socket's error bits end the connection first.)
TEST_F(CicapTlsClientCertificate, ServedOnlyWithACertificateTheServerTrusts)
{
    struct client_case_t {
        const char* name;
        const cicap::server_t* peer;
        const test_ca_t* client;
        bool served;
    };
    const test_ca_t own = demanding_->ca();
    const test_ca_t own12 = demanding12_->ca();
    const client_case_t cases[] = {
        {"TLS 1.3 with the certificate", demanding_.get(), &own, true},
        {"TLS 1.2 with the certificate", demanding12_.get(), &own12, true},
        {"TLS 1.3 without one", demanding_.get(), nullptr, false},
        {"TLS 1.2 without one", demanding12_.get(), nullptr, false},
        {"TLS 1.3 with another CA's", demanding_.get(), &other_ca_, false},
        {"TLS 1.2 with another CA's", demanding12_.get(), &other_ca_, false},
    };
    for (const client_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        start("main_used_icapfilter on\nicap_trace_mask info error fatal icapsv debug\n" +
              server_line(c.peer->tls_port(), "url_check", words(*c.peer, c.client)));
        std::map<uint32_t, parent_reply_t> replies = serve(
            {get(1, "http://blocked.example/", "blocked.example", 2), get(2, "http://a.example/", "a.example", 2)});
        ASSERT_EQ(replies.size(), 2u);
        ASSERT_EQ(finish(), 0);
        if (c.served) {
            EXPECT_EQ(replies[1].head.http_status, 403);
            EXPECT_EQ(replies[2].head.icap_status, 204);
            EXPECT_EQ(trace_text().find("tls("), std::string::npos) << trace_text();
        } else {
            for (uint32_t id : {1u, 2u}) {
                EXPECT_NE(replies[id].head.result, ICAP_RESULT_REQUEST) << id;
                EXPECT_NE(replies[id].head.result, ICAP_RESULT_RESPONSE) << id;
                EXPECT_EQ(replies[id].head.length, ICAP_REPLY_SIZE) << id;
            }
        }
        EXPECT_EQ(trace_text().find("PRIVATE KEY"), std::string::npos);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// --probe says whether the server asked for a client certificate and whether one
// went out, on both TLS versions and from a server that asks for none.
TEST_F(CicapTlsClientCertificate, ProbeSaysWhetherACertificateWasAskedFor)
{
    cicap::server_t plain(cicap::options_t{.virus = false, .tls = true});
    ASSERT_EQ(plain.start(), "");
    const test_ca_t own = demanding_->ca();
    const test_ca_t own12 = demanding12_->ca();
    struct probe_case_t {
        const char* name;
        const cicap::server_t* peer;
        const test_ca_t* client;
        const char* wanted;
        bool reachable;
    };
    const probe_case_t cases[] = {
        {"not asked", &plain, nullptr, "    client certificate: not requested\n", true},
        {"not asked, one configured", &plain, &own, "    client certificate: not requested\n", true},
        {"TLS 1.3, sent", demanding_.get(), &own, "    client certificate: requested, sent\n", true},
        {"TLS 1.3, none", demanding_.get(), nullptr, "    client certificate: requested, none configured\n", false},
        {"TLS 1.2, sent", demanding12_.get(), &own12, "    client certificate: requested, sent\n", true},
        {"TLS 1.2, none", demanding12_.get(), nullptr, "    client certificate: requested, none configured\n", false},
    };
    for (const probe_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out =
            probe("main_used_icapfilter on\n" + server_line(c.peer->tls_port(), "echo", words(*c.peer, c.client)));
        EXPECT_NE(out.find(c.wanted), std::string::npos) << out;
        EXPECT_EQ(out.find("): reachable over TLS, ") != std::string::npos, c.reachable) << out;
        if (!c.reachable) {
            EXPECT_NE(out.find("(the server asked for a client certificate; none is configured))\n"), std::string::npos)
                << out;
        }
    }
}

}  // namespace

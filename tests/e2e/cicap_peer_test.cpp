// The c-icap peer itself: the recorded exchanges in tests/fixtures/c-icap must
// still be what this machine's c-icap answers, or the parser tests built on
// them test the wrong thing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cicap.h"
#include "support/tls_client.h"

namespace {

// Fields that change from run to run: the Date header, and ISTag, which
// follows the scanner's database.
std::string normalise(std::string text)
{
    for (const char* name : {"Date: ", "ISTag: "}) {
        size_t pos = 0;
        while ((pos = text.find(name, pos)) != std::string::npos) {
            size_t start = pos + strlen(name);
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos) {
                break;
            }
            text.replace(start, end - start, "*");
            pos = start;
        }
    }
    return text;
}

std::string with_port(std::string text, int port)
{
    const std::string from = "127.0.0.1:13470";
    const std::string to = "127.0.0.1:" + std::to_string(port);
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

TEST(CicapPeer, AnswersTheRecordedRequestsAsRecorded)
{
    cicap::server_t server;
    std::string err = server.start();
    ASSERT_EQ(err, "");

    const std::filesystem::path dir = std::filesystem::path(ZZ_FIXTURE_DIR) / "c-icap";
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".request") {
            continue;
        }
        std::filesystem::path reply_path = entry.path();
        reply_path.replace_extension(".reply");
        SCOPED_TRACE(entry.path().filename().string());
        std::string request = with_port(cicap::read_file(entry.path().string()), server.port());
        std::string reply = cicap::exchange(server.port(), request);
        EXPECT_EQ(normalise(reply), normalise(cicap::read_file(reply_path.string())));
        count++;
    }
    EXPECT_GE(count, 10);
}

TEST(CicapPeer, RestartsOnTheSamePortAfterAHardStop)
{
    cicap::server_t server({.virus = false});
    ASSERT_EQ(server.start(), "");
    int port = server.port();
    std::vector<std::string> held = cicap::held_files(server.pid());
    EXPECT_FALSE(held.empty());

    server.stop(true);
    EXPECT_FALSE(cicap::port_accepts(port));
    for (const std::string& f : held) {
        EXPECT_FALSE(std::filesystem::exists(f)) << f << " left behind";
    }
    ASSERT_EQ(server.start(), "");
    EXPECT_EQ(server.port(), port);
    std::string reply = cicap::exchange(
        port, "OPTIONS icap://127.0.0.1:" + std::to_string(port) + "/echo ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.rfind("ICAP/1.0 200 OK\r\n", 0), 0u) << reply;
}

// The TLS port answers as the plain one does, with a certificate for localhost
// and 127.0.0.1 from the fixture's CA, and for nothing else.
TEST(CicapPeer, AnswersOptionsOverTlsWithItsTestCertificate)
{
    cicap::server_t server({.virus = false, .tls = true});
    ASSERT_EQ(server.start(), "");
    ASSERT_NE(server.tls_port(), 0);
    test_ca_t other;
    std::string err;
    ASSERT_TRUE(test_ca_make(server.dir() + "/other-ca", "DNS:localhost,IP:127.0.0.1", 30, &other, &err)) << err;

    struct tls_case_t {
        const char* name;
        std::string ca;
        const char* error;  // "" when the exchange must work
    };
    const tls_case_t cases[] = {
        {"localhost", server.ca().ca_cert, ""},
        {"127.0.0.1", server.ca().ca_cert, ""},
        {"wrong.example", server.ca().ca_cert, "certificate verify failed: hostname mismatch"},
        {"127.0.0.2", server.ca().ca_cert, "certificate verify failed: IP address mismatch"},
        {"localhost", other.ca_cert, "certificate verify failed: unable to get local issuer certificate"},
    };
    std::string options =
        "OPTIONS icap://127.0.0.1:" + std::to_string(server.tls_port()) + "/echo ICAP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    for (const tls_case_t& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.ca == other.ca_cert ? " with another CA" : ""));
        tls_client_t client(server.tls_port(), c.ca, c.name);
        EXPECT_EQ(client.error(), c.error);
        std::string reply;
        if (client.connected() && client.send_all(options)) {
            client.recv_until(&reply, cicap::reply_complete, 10000);
        }
        if (*c.error == '\0') {
            EXPECT_EQ(reply.rfind("ICAP/1.0 200 OK\r\n", 0), 0u) << reply;
            EXPECT_NE(reply.find("Echo demo service"), std::string::npos) << reply;
        }
    }
}

}  // namespace

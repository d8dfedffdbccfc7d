// The daemon end to end against Debian's c-icap: url_check as the filter
// server, virus_scan (with a clamd that knows only EICAR) as the virus server,
// driven through the parent's pipes as a proxy would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/cicap.h"
#include "support/cicap_daemon.h"
#include "tests/kit/icap_test_server.h"

namespace {

using namespace cicap_daemon;

class CicapEndToEnd : public CicapDaemonFixture {
protected:
    static void SetUpTestSuite()
    {
        peer_ = std::make_unique<cicap::server_t>();
        peer_error_ = peer_->start();
    }
    static void TearDownTestSuite() { peer_.reset(); }

    void SetUp() override
    {
        ProcessFixture::SetUp();
        ASSERT_EQ(peer_error_, "") << "c-icap is needed for these tests";
    }

    // The daemon on the shared c-icap: url_check filters, virus_scan scans.
    void start_on_peer(const std::string& extra = "")
    {
        start(base_config() + extra + server_line(peer_->port(), "url_check") + virus_line(peer_->port()));
    }

    static std::unique_ptr<cicap::server_t> peer_;
    static std::string peer_error_;
};

std::unique_ptr<cicap::server_t> CicapEndToEnd::peer_;
std::string CicapEndToEnd::peer_error_;

struct pass_case_t {
    const char* name;
    parent_request_t request;
    int service;
};

TEST_F(CicapEndToEnd, AllowedRequestsPassTheFilterAndTheVirusServer)
{
    start_on_peer();
    const std::vector<pass_case_t> cases = {
        {"allowed GET goes on to the virus server", get(1, "http://www.example.com/", "www.example.com"), 17},
        {"kind 2 stops at the filter", get(2, "http://www.example.com/a", "www.example.com", 2), 16},
        {"allowed CONNECT", connect_to(3, "www.example.com:443"), 17},
        {"clean POST for the virus server", post(4, "hello world", 1), 17},
        {"clean POST through the filter", post(5, "just some text\n", 0), 17},
    };
    std::vector<parent_request_t> requests;
    requests.reserve(std::size(cases));
    for (const pass_case_t& c : cases) {
        requests.push_back(c.request);
    }
    std::map<uint32_t, parent_reply_t> replies = serve(requests);
    for (const pass_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(replies.count(c.request.id), 1u);
        const icap_reply_t& h = replies[c.request.id].head;
        EXPECT_EQ(h.result, ICAP_RESULT_REQUEST);
        EXPECT_EQ(h.icap_status, 204);
        EXPECT_EQ(h.http_status, 0);
        EXPECT_EQ(h.service, c.service);
        EXPECT_EQ(h.message_length, 0);
        EXPECT_EQ(h.length, ICAP_REPLY_SIZE);
    }
    EXPECT_EQ(finish(), 0);
}

// c-icap's block page is an HTTP/1.0 response in one chunk whose data ends in
// two NUL bytes and without Content-Length. Every client gets it de-chunked
// with the exact length (an HTTP/1.0 response is never sent chunked), NULs kept.
TEST_F(CicapEndToEnd, BlockedHostGetsTheBlockPageWithItsExactLength)
{
    start_on_peer();
    struct block_case_t {
        const char* name;
        parent_request_t request;
        const char* shown;
    };
    const std::vector<block_case_t> cases = {
        {"HTTP/1.0 client", get(1, "http://blocked.example/x", "blocked.example", 0, "1.0"),
         "http://blocked.example/x"},
        {"HTTP/1.1 client", get(2, "http://blocked.example/y", "blocked.example", 0, "1.1"),
         "http://blocked.example/y"},
        {"CONNECT", connect_to(3, "blocked.example:443"), "blocked.example"},
    };
    std::vector<parent_request_t> requests;
    requests.reserve(std::size(cases));
    for (const block_case_t& c : cases) {
        requests.push_back(c.request);
    }
    std::map<uint32_t, parent_reply_t> replies = serve(requests);
    for (const block_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(replies.count(c.request.id), 1u);
        const parent_reply_t& r = replies[c.request.id];
        EXPECT_EQ(r.head.result, ICAP_RESULT_RESPONSE);
        EXPECT_EQ(r.head.icap_status, 200);
        EXPECT_EQ(r.head.http_status, 403);
        EXPECT_EQ(r.head.service, ICAP_SERVICE_FILTER);
        EXPECT_EQ(r.head.http_connection, 1);  // the page says Connection: close
        EXPECT_EQ(r.head.length, ICAP_REPLY_SIZE + r.head.message_length);
        const std::string& m = r.message;
        EXPECT_EQ(m.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << parent_escape(m);
        size_t head_end = m.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        std::string body = m.substr(head_end + 4);
        EXPECT_EQ(header_value(m, "Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(m.find("Content-Length"), m.rfind("Content-Length"));
        EXPECT_EQ(m.find("Transfer-Encoding"), std::string::npos);
        EXPECT_NE(body.find(c.shown), std::string::npos);
        ASSERT_GE(body.size(), 2u);
        EXPECT_EQ(body.substr(body.size() - 2), std::string(2, '\0'));
    }
    EXPECT_EQ(finish(), 0);
}

struct virus_case_t {
    const char* name;
    int32_t kind;
    int result;
    int service;
};

TEST_F(CicapEndToEnd, PostHoldingEicarGetsTheVirusBlockPage)
{
    start_on_peer();
    const std::vector<virus_case_t> cases = {
        {"straight to the virus server", 1, ICAP_RESULT_RESPONSE, 17},
        {"through the filter", 0, ICAP_RESULT_RESPONSE, 17},
        {"kind 2 is never scanned", 2, ICAP_RESULT_REQUEST, 16},
    };
    std::vector<parent_request_t> requests;
    for (size_t i = 0; i < cases.size(); i++) {
        requests.push_back(post(static_cast<uint32_t>(i + 1), cicap::EICAR, cases[i].kind));
    }
    std::map<uint32_t, parent_reply_t> replies = serve(requests);
    for (size_t i = 0; i < cases.size(); i++) {
        const virus_case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(replies.count(static_cast<uint32_t>(i + 1)), 1u);
        const parent_reply_t& r = replies[static_cast<uint32_t>(i + 1)];
        EXPECT_EQ(r.head.result, c.result);
        EXPECT_EQ(r.head.service, c.service);
        if (c.result != ICAP_RESULT_RESPONSE) {
            EXPECT_EQ(r.head.icap_status, 204);
            continue;
        }
        EXPECT_EQ(r.head.icap_status, 200);
        EXPECT_EQ(r.head.http_status, 403);
        EXPECT_NE(r.message.find("VIRUS FOUND"), std::string::npos) << parent_escape(r.message);
        EXPECT_NE(r.message.find("Test.EICAR-HDB"), std::string::npos);
        size_t head_end = r.message.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_EQ(header_value(r.message, "Content-Length"), std::to_string(r.message.size() - head_end - 4));
    }
    EXPECT_EQ(finish(), 0);
}

// c-icap announces Options-TTL 3600; icap_options_ttl caps it, and the next
// probe is due ten seconds before the time to live runs out. The main loop
// traces the time until the earliest probe.
TEST_F(CicapEndToEnd, OptionsTtlIsCappedByTheConfiguration)
{
    struct ttl_case_t {
        const char* line;
        int next_probe_ms;
    };
    const std::vector<ttl_case_t> cases = {
        {"", 60000},                         // default cap 60: ttl 70
        {"icap_options_ttl 100\n", 100000},  // ttl 110
        {"icap_options_ttl 0\n", 3590000},   // no cap: ttl 3600
    };
    for (const ttl_case_t& c : cases) {
        SCOPED_TRACE(c.line);
        // A short start value, so the schedule before the replies is told apart.
        start_on_peer(std::string("icap_default_ttl 30\n") + c.line);
        serve({get(1, "http://www.example.com/", "www.example.com")});
        // The reply and the pass after it may fall into different seconds.
        std::string on_time = "timeout=" + std::to_string(c.next_probe_ms) + "\n";
        std::string second_later = "timeout=" + std::to_string(c.next_probe_ms - 1000) + "\n";
        EXPECT_TRUE(wait_for_trace([&](const std::string& trace) {
            return trace.find(on_time) != std::string::npos || trace.find(second_later) != std::string::npos;
        })) << "no poll line with "
            << on_time;
        ASSERT_EQ(finish(), 0);
        std::string trace = trace_text();
        if (c.next_probe_ms != 3590000) {
            EXPECT_EQ(trace.find("timeout=3590000\n"), std::string::npos);
        }
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// The first filter server takes the request and never answers; after its
// time-out the request passes the other filter, and that 204 must still send
// it to the virus server instead of answering the old time-out.
TEST_F(CicapEndToEnd, RequestMovedOffASilentFilterIsStillScanned)
{
    icap_test_server_t silent;
    ASSERT_EQ(silent.start(), 0);
    silent.set_default(icap_action_t::silent());
    start(base_config() + "icap_socket_timer 1000\n" + server_line(silent.port(), "url_check") +
          server_line(peer_->port(), "url_check") + virus_line(peer_->port()));

    std::map<uint32_t, parent_reply_t> replies = serve({post(1, cicap::EICAR, 0)});
    ASSERT_EQ(replies.count(1), 1u);
    const icap_reply_t& h = replies[1].head;
    EXPECT_EQ(h.result, ICAP_RESULT_RESPONSE);
    EXPECT_EQ(h.http_status, 403);
    EXPECT_EQ(h.service, ICAP_SERVICE_VIRUS);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(silent.reqmods().size(), 1u);
    silent.stop();
}

// Local ports of the TCP connections, in any state (TIME_WAIT too), to 127.0.0.1:port.
std::set<unsigned> client_ports_to(int port)
{
    std::set<unsigned> ports;
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned local_port = 0, remote_port = 0;
        if (sscanf(line.c_str(), "%*d: %*x:%x %*x:%x", &local_port, &remote_port) == 2 && (int)remote_port == port) {
            ports.insert(local_port);
        }
    }
    return ports;
}

// Requests passed on by url_check to virus_scan reuse their connections: a run of
// them opens a few connections to c-icap, not one per request.
TEST_F(CicapEndToEnd, PassedOnRequestsKeepTheirConnections)
{
    std::set<unsigned> before = client_ports_to(peer_->port());
    start_on_peer();
    const uint32_t n = 40;
    for (uint32_t first = 1; first <= n; first += 8) {
        std::vector<parent_request_t> batch;
        for (uint32_t id = first; id < first + 8; id++) {
            batch.push_back(get(id, "http://www.example.com/" + std::to_string(id), "www.example.com"));
        }
        std::map<uint32_t, parent_reply_t> replies = serve(batch);
        ASSERT_EQ(replies.size(), batch.size());
        for (const auto& [id, r] : replies) {
            EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST) << id;
            EXPECT_EQ(r.head.icap_status, 204) << id;
            EXPECT_EQ(r.head.service, ICAP_SERVICE_VIRUS) << id;
            EXPECT_EQ(r.head.length, ICAP_REPLY_SIZE) << id;
        }
    }
    std::set<unsigned> opened;
    for (unsigned p : client_ports_to(peer_->port())) {
        if (before.count(p) == 0) {
            opened.insert(p);
        }
    }
    // Four connections at most to each of the two services.
    EXPECT_LE(opened.size(), 8u);
    EXPECT_GE(opened.size(), 2u);
    EXPECT_EQ(finish(), 0);
}

// Two filter servers; one is killed mid-run, then started again.
class CicapFailover : public ProcessFixture {
protected:
    cicap::server_t first_{{.virus = false}};
    cicap::server_t second_{{.virus = false}};

    std::map<uint32_t, parent_reply_t> serve_batch(uint32_t first_id, int count)
    {
        std::string wire;
        for (int i = 0; i < count; i++) {
            wire += parent_build_request(
                get(first_id + i, "http://www.example.com/" + std::to_string(i), "www.example.com"));
        }
        EXPECT_EQ(daemon().send(wire), PARENT_OK);
        std::map<uint32_t, parent_reply_t> replies;
        for (int i = 0; i < count; i++) {
            parent_reply_t r;
            if (daemon().read_reply(&r, kReplyMs) != PARENT_OK) {
                ADD_FAILURE() << "no reply " << i + 1 << " of " << count << " from id " << first_id;
                break;
            }
            replies[r.head.id] = r;
        }
        return replies;
    }

    // REQMOD lines in a server's access log once it holds at least n of them;
    // c-icap writes the line after its answer, so it may lag behind the reply.
    static size_t reqmods_logged(const cicap::server_t& server, size_t n)
    {
        long end = cicap::now_ms() + kReplyMs;
        size_t got = count_of(server.access_log(), "REQMOD url_check");
        while (got < n && cicap::now_ms() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            got = count_of(server.access_log(), "REQMOD url_check");
        }
        return got;
    }

    static void expect_all_passed(const std::map<uint32_t, parent_reply_t>& replies, size_t count)
    {
        EXPECT_EQ(replies.size(), count);
        for (const auto& [id, r] : replies) {
            EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST) << "id " << id;
            EXPECT_EQ(r.head.icap_status, 204) << "id " << id;
            EXPECT_EQ(r.head.service, ICAP_SERVICE_FILTER) << "id " << id;
        }
    }
};

TEST_F(CicapFailover, RequestsMoveToTheOtherServerAndTheStoppedOneIsRestored)
{
    ASSERT_EQ(first_.start(), "");
    ASSERT_EQ(second_.start(), "");
    start(
        "main_used_icapfilter on\nmain_icap_connect_error on\nmain_icap_restore_check_timer 2\n"
        "icap_trace_mask info error fatal icapsv debug\n" +
        server_line(first_.port(), "url_check") + server_line(second_.port(), "url_check"));

    expect_all_passed(serve_batch(1, 4), 4);
    EXPECT_EQ(reqmods_logged(first_, 2), 2u);
    EXPECT_EQ(reqmods_logged(second_, 2), 2u);

    first_.stop(true);
    std::string down = "[zeb-zudid]Down:server skip(127.0.0.1:" + std::to_string(first_.port()) + ")\n";
    // Small batches: a request moved off the stopped server is answered with
    // an error, not queued, when the other one is at its connection limit (4).
    for (uint32_t id = 100; id < 120; id += 2) {
        expect_all_passed(serve_batch(id, 2), 2);
    }
    EXPECT_EQ(count_of(mail_log(), down), 1u) << mail_log();
    EXPECT_EQ(count_of(mail_log(), "Success"), 0u) << mail_log();

    size_t served_before = reqmods_logged(first_, 0);
    ASSERT_EQ(first_.start(), "");
    std::string success = "[zeb-zudid]Success:server restore(127.0.0.1:" + std::to_string(first_.port()) + ")\n";
    // Its waiting time (2 s) may not be over yet: requests go on until one of
    // them is its restore check, which must come well within the deadline.
    long end = cicap::now_ms() + 30000;
    for (uint32_t id = 200; count_of(mail_log(), success) == 0 && cicap::now_ms() < end; id += 2) {
        expect_all_passed(serve_batch(id, 2), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(finish(), 0);
    std::string mail = mail_log();
    EXPECT_EQ(count_of(mail, down), 1u) << mail;
    EXPECT_EQ(count_of(mail, success), 1u) << mail;
    EXPECT_LT(mail.find(down), mail.find(success)) << mail;
    EXPECT_EQ(count_of(mail, "\n"), 2u) << mail;
    EXPECT_GT(reqmods_logged(first_, served_before + 1), served_before) << "restored server never served";
}

// c-icap only sends HTTP/1.0 block pages; a filter whose page is HTTP/1.1
// shows the chunked form an HTTP/1.1 client gets.
class TestServerEndToEnd : public ProcessFixture {};

TEST_F(TestServerEndToEnd, Http11BlockPageReachesAnHttp11ClientChunked)
{
    icap_test_server_t server;
    ASSERT_EQ(server.start(), 0);
    server.set_options(icap_action_t::send(icap_reply_options()));
    server.set_default(icap_action_t::send(icap_reply_block()));
    start("main_used_icapfilter on\nicap_trace_mask info error fatal icapsv debug\n" +
          server_line(server.port(), "url_check"));
    ASSERT_EQ(daemon().send(parent_build_request(get(1, "http://blocked.example/", "blocked.example"))), PARENT_OK);
    parent_reply_t r;
    ASSERT_EQ(daemon().read_reply(&r, kReplyMs), PARENT_OK);
    EXPECT_EQ(r.head.result, ICAP_RESULT_RESPONSE);
    EXPECT_EQ(r.head.http_status, 403);
    EXPECT_EQ(r.head.http_connection, 2);
    const std::string& m = r.message;
    EXPECT_EQ(m.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << parent_escape(m);
    EXPECT_EQ(m.find("Content-Length"), std::string::npos) << parent_escape(m);
    EXPECT_EQ(header_value(m, "Transfer-Encoding"), "chunked") << parent_escape(m);
    size_t head_end = m.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string data;
    ASSERT_TRUE(icap_dechunk(m.substr(head_end + 4), &data)) << parent_escape(m);
    EXPECT_EQ(data, "<html><body><h1>Access denied</h1></body></html>\n");
    EXPECT_EQ(finish(), 0);
    server.stop();
}

}  // namespace

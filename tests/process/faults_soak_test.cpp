// Forty seconds of requests through filter and virus servers that show every
// fault among ordinary replies, are taken down and brought back. Every request
// gets exactly one answer within a bound set by the timers, and every server
// that comes back gets its Success line and serves again.
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/blackhole.h"
#include "support/serving_fixture.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kSocketTimerMs = 1000;
constexpr int kFilterServers = 7;
constexpr int kVirusServers = 2;
// Each server takes a request at most once, each try ends within one socket timer
// of silence, and a request may first wait for a connection behind as many others:
// twice the tries, plus room for a loaded machine.
constexpr int kBoundMs = 2 * (kFilterServers + kVirusServers) * kSocketTimerMs + 4000;

// The faults a server shows among its ordinary replies.
std::vector<icap_action_t> fault_mix()
{
    std::string block = icap_reply_block();
    std::string truncated = block.substr(0, block.size() - 5);  // the last chunk never comes
    return {
        icap_action_t::reset(),
        icap_action_t::send("ICAP/1.0 200 OK\r\n"),  // stalls mid-reply
        icap_action_t::close_after(truncated),
        icap_action_t::send("ICAP/1.0 204 No Content\r\nConnection: close\r\nEncapsulated: null-body=0\r\n\r\n"),
        icap_action_t::send("garbage\r\n\r\n"),
        icap_action_t::send("ICAP/1.0 200 OK\r\nX-Pad: " + std::string(40000, 'a') + "\r\n\r\n"),
        icap_action_t::silent(),
    };
}

// A server that answers in phases: a fault every other request, then faults only
// (so it leaves service), then good replies only (so it comes back).
class phased_t {
public:
    void attach(icap_test_server_t& server, steady::time_point start, int faults_only_s, int good_only_s)
    {
        start_ = start;
        faults_only_ = std::chrono::seconds(faults_only_s);
        good_only_ = std::chrono::seconds(good_only_s);
        server.set_callback([this](const icap_recorded_t& r) -> std::optional<icap_action_t> {
            if (r.options) {
                return std::nullopt;
            }
            std::lock_guard<std::mutex> lock(mu_);
            auto since = steady::now() - start_;
            if (since >= good_only_) {
                good_after_ += 1;
                return std::nullopt;
            }
            n_++;
            if (since < faults_only_ && n_ % 2 == 0) {
                return std::nullopt;
            }
            return mix_[n_ % mix_.size()];
        });
    }
    int good_after() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return good_after_;
    }

private:
    mutable std::mutex mu_;
    std::vector<icap_action_t> mix_ = fault_mix();
    steady::time_point start_;
    steady::duration faults_only_{}, good_only_{};
    size_t n_ = 0;
    int good_after_ = 0;
};

}  // namespace

class FaultsSoak : public ServingFixture {};

TEST_F(FaultsSoak, EveryRequestAnsweredOnceAndEveryServerBack)
{
    // Filter: two mixing servers, one taken down and brought back, one healthy,
    // one refusing, one silent, one whose connects never complete. Virus: one
    // mixing, one healthy.
    icap_test_server_t& mix_a = add_server();
    icap_test_server_t& mix_b = add_server();
    icap_test_server_t& bounce = add_server();
    icap_test_server_t& healthy = add_server();
    icap_test_server_t& silent = add_server();
    icap_test_server_t& v_mix = add_server();
    icap_test_server_t& v_ok = add_server();
    silent.set_default(icap_action_t::silent());
    silent.set_options(icap_action_t::silent());
    int refused = icap_refused_port();
    blackhole_t hole;
    ASSERT_GT(refused, 0);
    ASSERT_GT(hole.port(), 0);

    const steady::time_point t0 = steady::now();
    phased_t pa, pb, pv;
    pa.attach(mix_a, t0, 12, 22);
    pb.attach(mix_b, t0, 15, 25);
    pv.attach(v_mix, t0, 10, 20);
    std::string config = std::string("icap_trace_mask error fatal\n") + kFilterOn +
                         "main_used_virus on\nmain_icap_connect_error on\nmain_icap_v_connect_error on\n"
                         "main_icap_timeout_max 2\nmain_icap_v_timeout_max 2\n"
                         "main_icap_restore_check_timer 3\nmain_icap_v_restore_check_timer 3\n"
                         "icap_socket_timer " +
                         std::to_string(kSocketTimerMs) + "\nicap_socket_v_timer " + std::to_string(kSocketTimerMs) +
                         "\nicap_options_retry_timer 2\n" + filter_line(mix_a.port()) + filter_line(mix_b.port()) +
                         filter_line(bounce.port()) + filter_line(healthy.port()) + filter_line(refused) +
                         filter_line(silent.port()) + filter_line(hole.port()) + virus_line(v_mix.port()) +
                         virus_line(v_ok.port());
    ASSERT_NO_FATAL_FAILURE(start(config));

    std::map<uint32_t, steady::time_point> sent_at;
    std::map<uint32_t, int> answers;
    std::map<std::string, int> odd;  // replies other than a virus server's 204
    long worst_ms = 0;
    auto take = [&](int timeout_ms) {
        parent_reply_t r;
        int rc = daemon().read_reply(&r, timeout_ms);
        if (rc != PARENT_OK) {
            EXPECT_EQ(rc, PARENT_TIMEOUT);
            return false;
        }
        uint32_t id = (uint32_t)r.head.id;
        answers[id]++;
        if (sent_at.count(id) != 0) {
            long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - sent_at[id]).count();
            worst_ms = std::max(worst_ms, ms);
        }
        if (r.head.result != ICAP_RESULT_REQUEST || r.head.icap_status != 204 || r.head.service != ICAP_SERVICE_VIRUS) {
            odd[parent_format_reply_row(r)]++;
        }
        return true;
    };

    bool bounced_down = false, bounced_up = false;
    size_t bounce_before = 0;
    uint32_t sent = 0;
    while (steady::now() - t0 < std::chrono::seconds(40)) {
        auto since = steady::now() - t0;
        if (!bounced_down && since >= std::chrono::seconds(8)) {
            bounce.stop();  // taken down: its connects are refused
            bounced_down = true;
        }
        if (!bounced_up && since >= std::chrono::seconds(18)) {
            bounce_before = bounce.reqmods().size();
            ASSERT_EQ(bounce.start(bounce.port()), 0);  // brought back on its port
            bounced_up = true;
        }
        ASSERT_EQ(daemon().send(request(++sent, 0)), PARENT_OK);
        sent_at[sent] = steady::now();
        steady::time_point next = t0 + std::chrono::milliseconds(100) * sent;
        for (;;) {
            long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(next - steady::now()).count();
            if (left <= 0 || !take((int)left)) {
                break;
            }
        }
    }
    size_t replies = 0;
    for (const auto& [id, n] : answers) {
        replies += (size_t)n;
    }
    while (replies < sent && take(kBoundMs)) {
        replies++;
    }
    ASSERT_EQ(finish(), 0);
    std::string rest;
    EXPECT_EQ(daemon().read_to_eof(&rest, kWaitMs), PARENT_OK);
    EXPECT_EQ(rest.size(), 0u) << "bytes after the last reply";

    EXPECT_EQ(answers.size(), (size_t)sent);
    for (const auto& [id, n] : answers) {
        EXPECT_TRUE(id >= 1 && id <= sent) << "reply for unknown id " << id;
        EXPECT_EQ(n, 1) << "replies for id " << id;
    }
    for (const auto& [row, n] : odd) {
        ADD_FAILURE() << n << " x " << row;
    }
    EXPECT_LE(worst_ms, kBoundMs);
    printf("%u requests, slowest answer %ld ms (bound %d ms)\n", sent, worst_ms, kBoundMs);

    std::string mail = mail_log();
    auto line = [](const char* what, int port) {
        return std::string("[zeb-zudid]") + what + "(127.0.0.1:" + std::to_string(port) + ")";
    };
    for (int port : {mix_a.port(), mix_b.port(), bounce.port(), v_mix.port()}) {
        SCOPED_TRACE(port);
        size_t down = mail.rfind(line("Down:server skip", port));
        size_t up = mail.rfind(line("Success:server restore", port));
        ASSERT_NE(down, std::string::npos) << mail;
        ASSERT_NE(up, std::string::npos) << mail;
        EXPECT_LT(down, up) << mail;
    }
    for (int port : {refused, silent.port(), hole.port()}) {
        EXPECT_NE(mail.find(line("Down:server skip", port)), std::string::npos) << port << "\n" << mail;
        EXPECT_EQ(mail.find(line("Success:server restore", port)), std::string::npos) << port << "\n" << mail;
    }
    // Back in service, each serves again.
    EXPECT_GT(pa.good_after(), 0);
    EXPECT_GT(pb.good_after(), 0);
    EXPECT_GT(pv.good_after(), 0);
    EXPECT_GT(bounce.reqmods().size(), bounce_before);
}

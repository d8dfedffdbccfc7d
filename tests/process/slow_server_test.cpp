// A slow server costs nothing: requests go to servers with room, a wait for a
// full server is bounded by the group's socket timer, and a lone server at its
// failure threshold answers its waiting requests at once.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/serving_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A 204 written one byte every ms milliseconds: each byte re-arms the reply timer.
icap_action_t trickle(int ms) { return icap_action_t::send(icap_reply_204(), 1, ms); }

// A 204 completed after ms milliseconds (its last byte comes then).
icap_action_t late(int ms)
{
    std::string reply = icap_reply_204();
    return icap_action_t::send(reply, reply.size() - 1, ms);
}

}  // namespace

class SlowServer : public ServingFixture {
protected:
    // The URL of request id, so that a server's requests name their ids.
    static std::string get_of(uint32_t id)
    {
        return "GET http://www.example.com/" + std::to_string(id) + " HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
    }
    static std::string message(uint32_t id, int32_t kind = 2)
    {
        return parent_build_request(http_request(id, get_of(id), kind));
    }
    // Ids named by the requests a server received.
    static std::vector<uint32_t> ids_of(const icap_test_server_t& s)
    {
        std::vector<uint32_t> ids;
        for (const icap_recorded_t& r : s.reqmods()) {
            size_t at = r.bytes.find("www.example.com/");
            if (at != std::string::npos) {
                ids.push_back((uint32_t)std::stoul(r.bytes.substr(at + 16)));
            }
        }
        return ids;
    }
    // Reads n replies: id -> (result, seconds since t0).
    std::map<int32_t, std::pair<int32_t, double>> read_replies(size_t n, clock_type::time_point t0)
    {
        std::map<int32_t, std::pair<int32_t, double>> got;
        for (size_t i = 0; i < n; i++) {
            parent_reply_t r;
            if (daemon().read_reply(&r, 30000) != PARENT_OK) {
                ADD_FAILURE() << "no reply after " << i;
                break;
            }
            EXPECT_EQ(got.count(r.head.id), 0u) << "second reply for " << r.head.id;
            got[r.head.id] = {r.head.result, seconds_since(t0)};
        }
        return got;
    }
};

// Two servers of one connection each, one answering after 1.5 s: the healthy one
// takes what the slow one has no room for, so no request waits behind the slow one.
TEST_F(SlowServer, RequestsGoToTheServerWithRoom)
{
    icap_test_server_t& slow = add_server();
    icap_test_server_t& fast = add_server();
    slow.set_default(late(1500));
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + "icap_socket_timer 3000\n" +
                                              filter_line(slow.port(), "1 0 1 off off 0 off off off") +
                                              filter_line(fast.port(), "1 0 1 off off 0 off off off"),
                                          2));
    auto t0 = clock_type::now();
    std::vector<double> sent(17);
    for (uint32_t id = 1; id <= 16; id++) {
        sent[id] = seconds_since(t0);
        ASSERT_EQ(daemon().send(message(id)), PARENT_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ten a second, on purpose
    }
    auto got = read_replies(16, t0);
    ASSERT_EQ(got.size(), 16u);
    for (const auto& [id, r] : got) {
        EXPECT_EQ(r.first, ICAP_RESULT_REQUEST) << "request " << id;
        // Behind the slow server a request waited up to 10 s; now at most its own 1.5 s.
        EXPECT_LT(r.second - sent[(size_t)id], 2.8) << "request " << id;
    }
    EXPECT_EQ(slow.reqmods().size() + fast.reqmods().size(), 16u);
    EXPECT_EQ(finish(), 0);
}

// Requests read together are all drawn before any takes a connection: the room a
// server showed goes to the first of them, and the next one drawn for it takes a
// server that still has room instead of waiting behind the slow one.
TEST_F(SlowServer, RequestsReadTogetherGoWhereRoomIsLeft)
{
    icap_test_server_t& slow = add_server();
    icap_test_server_t& fast = add_server();
    slow.set_default(late(1500));
    // Equal weights: the draw takes the slow server for the first and the third.
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn +
                                              filter_line(slow.port(), "1 0 1 off off 0 off off off") +
                                              filter_line(fast.port(), "3 0 1 off off 0 off off off"),
                                          2));
    auto t0 = clock_type::now();
    ASSERT_EQ(daemon().send(message(1) + message(2) + message(3)), PARENT_OK);
    auto got = read_replies(3, t0);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& [id, r] : got) {
        EXPECT_EQ(r.first, ICAP_RESULT_REQUEST) << "request " << id;
    }
    // Behind the slow server the third waited for the first: 3 s in all.
    EXPECT_LT(got[3].second, 1.0);
    EXPECT_EQ(ids_of(slow), std::vector<uint32_t>{1});
    EXPECT_EQ(ids_of(fast), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(finish(), 0);
}

// A request waits for a full server at most the group's socket timer, then goes to
// a server with room that it has not tried; with none left it gets 13. The full
// server is busy, not failed: nothing is charged and no mail line is written.
TEST_F(SlowServer, WaitForAFullServerIsBounded)
{
    // Two servers: the third request waits for the trickling one, then moves on.
    icap_test_server_t& a = add_server();
    icap_test_server_t& b = add_server();
    a.set_default(trickle(100));  // 54 bytes: about 5 s, never silent for a second
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn +
                                              "main_icap_connect_error on\nmain_icap_timeout_max 1\n"
                                              "icap_socket_timer 1000\nicap_status_file " +
                                              path("zz.prom") + "\n" +
                                              filter_line(a.port(), "1 0 1 off off 0 off off off") +
                                              filter_line(b.port(), "1 0 1 off off 0 off off off"),
                                          2));
    auto t0 = clock_type::now();
    ASSERT_EQ(daemon().send(message(1) + message(2) + message(3)), PARENT_OK);
    auto got = read_replies(3, t0);
    for (uint32_t id = 1; id <= 3; id++) {
        EXPECT_EQ(got[(int32_t)id].first, ICAP_RESULT_REQUEST) << "request " << id;
    }
    EXPECT_LT(got[3].second, 3.0);
    EXPECT_EQ(ids_of(a), std::vector<uint32_t>{1});
    EXPECT_EQ(ids_of(b), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(mail_log(), "");
    // The status file counts the wait that ran out, and no failure of the full server.
    std::string server = "server=\"127.0.0.1:" + std::to_string(a.port()) + "\"";
    auto counted = [&] {
        std::istringstream text(read_file(path("zz.prom")));
        for (std::string line; std::getline(text, line);) {
            if (line.rfind("zeb_zudid_server_queue_timeouts_total{", 0) == 0 &&
                line.find(server) != std::string::npos) {
                return line.size() > 2 && line.compare(line.size() - 2, 2, " 1") == 0;
            }
        }
        return false;
    };
    EXPECT_TRUE(wait_until(counted)) << read_file(path("zz.prom"));
    EXPECT_EQ(finish(), 0);
    servers_.clear();

    // A lone server: the waiting request is answered with 13 at the bound.
    icap_test_server_t& alone = add_server();
    alone.set_default(trickle(40));  // about 2 s
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + "icap_socket_timer 1000\n" +
                                              filter_line(alone.port(), "1 0 1 off off 0 off off off"),
                                          1));
    t0 = clock_type::now();
    ASSERT_EQ(daemon().send(message(11) + message(12)), PARENT_OK);
    got = read_replies(2, t0);
    EXPECT_EQ(got[11].first, ICAP_RESULT_REQUEST);
    EXPECT_EQ(got[12].first, ICAP_ERR_TIMEOUT);
    EXPECT_LT(got[12].second, got[11].second);
    EXPECT_EQ(ids_of(alone), std::vector<uint32_t>{11});
    EXPECT_EQ(finish(), 0);
}

// A lone silent server reaching its threshold answers every request waiting for it
// at once with 14, instead of one socket timer per connection in turn.
TEST_F(SlowServer, LoneServerAtItsThresholdAnswersItsWaitingRequests)
{
    icap_test_server_t& silent = add_server();
    silent.set_default(icap_action_t::silent());
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn +
                                              "main_icap_connect_error on\nmain_icap_timeout_max 2\n"
                                              "icap_socket_timer 1000\n" +
                                              filter_line(silent.port(), "2 0 1 off off 0 off off off"),
                                          1));
    auto t0 = clock_type::now();
    std::string all;
    for (uint32_t id = 1; id <= 12; id++) {
        all += message(id);
    }
    ASSERT_EQ(daemon().send(all), PARENT_OK);
    auto got = read_replies(12, t0);
    ASSERT_EQ(got.size(), 12u);
    std::map<int32_t, int> codes;
    for (const auto& [id, r] : got) {
        codes[r.first]++;
        EXPECT_LT(r.second, 3.0) << "request " << id;
    }
    EXPECT_EQ(codes[ICAP_ERR_TIMEOUT] + codes[ICAP_ERR_SKIP], 12);
    EXPECT_GE(codes[ICAP_ERR_SKIP], 10);
    EXPECT_EQ(silent.reqmods().size(), 2u);
    EXPECT_EQ(finish(), 0);
}

// A slow, a trickling, a silent and two healthy servers, 200 requests kept 16 in
// flight: every request gets exactly one reply within the stated bound (one wait
// for a full server plus one socket timer per server of the group), and no
// server sees a request twice.
TEST_F(SlowServer, EveryRequestAnsweredOnceWithinTheBound)
{
    icap_test_server_t& slow = add_server();
    icap_test_server_t& trickling = add_server();
    icap_test_server_t& silent = add_server();
    icap_test_server_t& h1 = add_server();
    icap_test_server_t& h2 = add_server();
    slow.set_default(late(500));
    trickling.set_default(trickle(15));  // 54 bytes: about 0.8 s
    silent.set_default(icap_action_t::silent());
    const int timer_ms = 1000;
    std::string config = std::string(kTraceAll) + kFilterOn + "icap_socket_timer " + std::to_string(timer_ms) + "\n";
    for (auto* s : {&slow, &trickling, &silent, &h1, &h2}) {
        config += filter_line(s->port(), "2 0 1 off off 0 off off off");
    }
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 4));  // the silent server answers no probe
    const double bound = (1 + 5) * timer_ms / 1000.0;
    const double margin = 3.0;  // a loaded machine's own delays on top of the timers

    const uint32_t total = 200;
    const uint32_t in_flight = 16;
    std::map<uint32_t, clock_type::time_point> sent;
    auto t0 = clock_type::now();
    uint32_t next = 1;
    for (; next <= in_flight; next++) {
        sent[next] = clock_type::now();
        ASSERT_EQ(daemon().send(message(next)), PARENT_OK);
    }
    std::map<int32_t, int32_t> results;
    double worst = 0;
    for (uint32_t done = 0; done < total; done++) {
        parent_reply_t r;
        ASSERT_EQ(daemon().read_reply(&r, 30000), PARENT_OK) << "after " << done << " replies";
        ASSERT_EQ(results.count(r.head.id), 0u) << "second reply for " << r.head.id;
        ASSERT_EQ(sent.count((uint32_t)r.head.id), 1u) << "reply for unknown id " << r.head.id;
        results[r.head.id] = r.head.result;
        double waited = std::chrono::duration<double>(clock_type::now() - sent[(uint32_t)r.head.id]).count();
        worst = std::max(worst, waited);
        EXPECT_LE(waited, bound + margin) << "request " << r.head.id;
        if (next <= total) {
            sent[next] = clock_type::now();
            ASSERT_EQ(daemon().send(message(next)), PARENT_OK);
            next++;
        }
    }
    EXPECT_EQ(results.size(), (size_t)total);
    for (auto* s : {&slow, &trickling, &silent, &h1, &h2}) {
        std::vector<uint32_t> ids = ids_of(*s);
        std::set<uint32_t> distinct(ids.begin(), ids.end());
        EXPECT_EQ(distinct.size(), ids.size()) << "a server saw a request twice";
    }
    // The healthy servers take what the others cannot: every request passes.
    for (const auto& [id, result] : results) {
        EXPECT_EQ(result, ICAP_RESULT_REQUEST) << "request " << id;
    }
    // The slow server holds no more than its two connections (and perhaps the probe's).
    EXPECT_LE(slow.connections_accepted(), 3);
    printf("200 requests in %.1f s, longest wait %.2f s (bound %.1f s)\n", seconds_since(t0), worst, bound);
    EXPECT_EQ(finish(), 0);
}

// A slow server costs nothing: requests go to servers with room, a wait for a
// full server is bounded by the group's socket timer, and a lone server at its
// failure threshold answers its waiting requests at once.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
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
                                              "icap_socket_timer 1000\n" +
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

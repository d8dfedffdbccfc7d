// Servers that misbehave the way real ones do: a reset after the request, a
// reply that stops half-way, a connect that never completes, a restore check
// whose request or probe goes missing, a busy server, a server that may open no
// connection. Every request gets exactly one answer and every server that
// recovers is used again.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/blackhole.h"
#include "support/serving_fixture.h"

class Faults : public ServingFixture {
protected:
    static constexpr const char* kVirusOn = "main_used_virus on\n";

    parent_reply_t ask(uint32_t id, int32_t kind = 2, const parent_request_t* base = nullptr)
    {
        parent_request_t r = base != nullptr ? *base : http_request(id, kGet, kind);
        r.id = id;
        r.kind = kind;
        parent_reply_t reply;
        reply.head.id = -1;
        if (daemon().send(parent_build_request(r)) != PARENT_OK || daemon().read_reply(&reply, kWaitMs) != PARENT_OK) {
            ADD_FAILURE() << "no reply for request " << id;
        }
        return reply;
    }

    static std::string passed(uint32_t id, int32_t service = ICAP_SERVICE_FILTER)
    {
        return wanted(id, {.result = 1, .icap_status = 204, .service = service});
    }

    static std::string down(int port) { return "[zeb-zudid]Down:server skip(127.0.0.1:" + std::to_string(port) + ")"; }
    static std::string success(int port)
    {
        return "[zeb-zudid]Success:server restore(127.0.0.1:" + std::to_string(port) + ")";
    }
    bool mail_has(const std::string& text) { return mail_log().find(text) != std::string::npos; }

    // REQMODs are answered silently until the mail log shows the server's Down line.
    void silent_until_down(icap_test_server_t& s)
    {
        const std::string mail = path("mail_log");
        const std::string line = down(s.port());
        s.set_callback([mail, line](const icap_recorded_t& r) -> std::optional<icap_action_t> {
            if (r.options || read_file(mail).find(line) != std::string::npos) {
                return std::nullopt;
            }
            return icap_action_t::silent();
        });
    }

    void restart_dir()
    {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
};

// A server that takes the request and resets the connection is a receive failure
// (7). The connection was kept from the probe, so each server sees the request
// once more on a new connection, and never a third time.
TEST_F(Faults, ResetAfterTheWriteIsAReceiveFailure)
{
    for (int servers : {1, 2}) {
        SCOPED_TRACE(std::to_string(servers) + " server(s)");
        std::string config = std::string(kTraceAll) + kFilterOn;
        for (int i = 0; i < servers; i++) {
            icap_test_server_t& s = add_server();
            s.set_default(icap_action_t::reset());
            config += filter_line(s.port());
        }
        ASSERT_NO_FATAL_FAILURE(start_serving(config, (size_t)servers));
        EXPECT_EQ(parent_format_reply(ask(1)), wanted_error(1, ICAP_ERR_CLOSED));
        for (auto& s : servers_) {
            ASSERT_EQ(s->reqmods().size(), 2u);
            EXPECT_NE(s->reqmods()[1].conn, s->reqmods()[0].conn);
        }
        EXPECT_EQ(finish(), 0);
        servers_.clear();
        restart_dir();
    }
}

// The reply timer measures silence: a reply that stops, or a connect that never
// completes, ends with 13; a slow server that keeps sending keeps working.
TEST_F(Faults, ReplyTimerMeasuresSilence)
{
    const std::string block = icap_reply_block();
    struct timer_case_t {
        const char* name;
        std::optional<icap_action_t> action;  // none: a port whose connects never complete
        std::string want_result_of;           // "13" or "204"
    };
    const timer_case_t cases[] = {
        {"start line, then nothing", icap_action_t::send("ICAP/1.0 200 OK\r\n"), "13"},
        {"half a block page", icap_action_t::send(block.substr(0, block.size() / 2)), "13"},
        {"connect never completes", std::nullopt, "13"},
        {"slow but steady", icap_action_t::send(icap_reply_204(), 4, 250), "204"},
    };
    for (const timer_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::string config = std::string(kTraceAll) + kFilterOn + "icap_socket_timer 1500\n";
        blackhole_t hole;
        if (c.action) {
            icap_test_server_t& s = add_server();
            s.set_default(*c.action);
            ASSERT_NO_FATAL_FAILURE(start_serving(config + filter_line(s.port()), 1));
        } else {
            ASSERT_GT(hole.port(), 0);
            ASSERT_NO_FATAL_FAILURE(start(config + filter_line(hole.port())));
        }
        auto t0 = std::chrono::steady_clock::now();
        std::string got = parent_format_reply(ask(1));
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (c.want_result_of == "13") {
            EXPECT_EQ(got, wanted_error(1, ICAP_ERR_TIMEOUT));
            EXPECT_GE(ms, 1500) << "expired early";
        } else {
            EXPECT_EQ(got, passed(1));
            EXPECT_GE(ms, 1500) << "the answer was not slow enough to show anything";
        }
        EXPECT_EQ(finish(), 0);
        servers_.clear();
        restart_dir();
    }
}

// A virus server's restore probe that gets no answer ends its check even though
// probes are judged with the filter group's settings (here: switch off). The
// next probe is answered, the server is back and serves again.
TEST_F(Faults, LostRestoreProbeEndsTheCheck)
{
    icap_test_server_t& flaky = add_server();
    icap_test_server_t& healthy = add_server();
    // No Options-TTL: probes come every two seconds (ttl 12).
    flaky.set_options(
        icap_action_t::send("ICAP/1.0 200 OK\r\nMethods: REQMOD, X-READY\r\n"
                            "Encapsulated: null-body=0\r\n\r\n"));
    const std::string mail = path("mail_log");
    const std::string line = down(flaky.port());
    std::mutex mu;
    int probes_after_down = 0;
    flaky.set_callback([&, mail, line](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        bool is_down = read_file(mail).find(line) != std::string::npos;
        if (!r.options) {
            return is_down ? std::nullopt : std::optional<icap_action_t>(icap_action_t::silent());
        }
        std::lock_guard<std::mutex> lock(mu);
        if (is_down && ++probes_after_down == 1) {
            return icap_action_t::silent();
        }
        return std::nullopt;
    });
    ASSERT_NO_FATAL_FAILURE(
        start_serving(std::string(kTraceAll) + kVirusOn +
                          "main_icap_v_connect_error on\nmain_icap_v_timeout_max 1\n"
                          "main_icap_v_restore_check_timer 2\nicap_socket_timer 500\n"
                          "icap_socket_v_timer 500\nicap_default_ttl 12\nicap_options_retry_timer 1\n" +
                          virus_line(flaky.port()) + virus_line(healthy.port()),
                      2));
    EXPECT_EQ(parent_format_reply(ask(1, 1)), passed(1, ICAP_SERVICE_VIRUS));
    ASSERT_TRUE(mail_has(line)) << mail_log();
    ASSERT_TRUE(wait_until([&] { return mail_has(success(flaky.port())); }, 30000)) << mail_log();
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_GE(probes_after_down, 2);
    }
    size_t before = flaky.reqmods().size();
    for (uint32_t id = 2; id <= 5; id++) {
        EXPECT_EQ(parent_format_reply(ask(id, 1)), passed(id, ICAP_SERVICE_VIRUS));
    }
    EXPECT_GT(flaky.reqmods().size(), before) << "the restored server gets no requests";
    EXPECT_EQ(finish(), 0);
}

// Restore checks made by requests: one answered at intake before it was sent
// (code 10) gives the check back; one passed on by a filter 204 is a good reply.
TEST_F(Faults, RestoreCheckByRequestAlwaysEnds)
{
    struct check_case_t {
        const char* name;
        bool virus;         // a virus server behind the filters
        bool reject_first;  // the first request after the waiting time is malformed
    };
    const check_case_t cases[] = {
        {"rejected at intake", false, true},
        {"passed on by the filter 204", true, false},
    };
    for (const check_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        icap_test_server_t& flaky = add_server();
        icap_test_server_t& healthy = add_server();
        silent_until_down(flaky);
        std::string config = std::string(kTraceAll) + kFilterOn +
                             "main_icap_connect_error on\nmain_icap_timeout_max 1\n"
                             "main_icap_restore_check_timer 2\nicap_socket_timer 500\n" +
                             filter_line(flaky.port()) + filter_line(healthy.port());
        int32_t kind = 2, service = ICAP_SERVICE_FILTER;
        size_t probes = 2;
        if (c.virus) {
            icap_test_server_t& virus = add_server();
            config += kVirusOn + virus_line(virus.port());
            kind = 0;
            service = ICAP_SERVICE_VIRUS;
            probes = 3;
        }
        ASSERT_NO_FATAL_FAILURE(start_serving(config, probes));
        EXPECT_EQ(parent_format_reply(ask(1, kind)), passed(1, service));
        ASSERT_TRUE(mail_has(down(flaky.port()))) << mail_log();
        // Let the waiting time run out (the mail line's second plus two).
        std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        uint32_t id = 2;
        if (c.reject_first) {
            parent_request_t bad = http_request(id, "GET\r\n\r\nxxxxxxxxxxxxxx", kind);
            EXPECT_EQ(parent_format_reply(ask(id, kind, &bad)), wanted_error(id, ICAP_ERR_REQUEST));
            id++;
        }
        EXPECT_EQ(parent_format_reply(ask(id, kind)), passed(id, service));
        EXPECT_TRUE(mail_has(success(flaky.port()))) << mail_log();
        EXPECT_EQ(flaky.reqmods().size(), 2u);
        EXPECT_EQ(finish(), 0);
        servers_.clear();
        restart_dir();
    }
}

// A request's tried set belongs to its group. With the virus lines first, virus
// server 0 and filter server 1 once shared a bit: a request passed on by filter
// server 1 skipped virus server 0 and failed while that server was healthy.
TEST_F(Faults, TriedSetStartsAfreshInTheVirusGroup)
{
    icap_test_server_t& v0 = add_server();
    icap_test_server_t& f1 = add_server();
    int f0 = icap_refused_port();
    int v1 = icap_refused_port();
    ASSERT_GT(f0, 0);
    ASSERT_GT(v1, 0);
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + kVirusOn + virus_line(v0.port()) +
                                              virus_line(v1) + filter_line(f0) + filter_line(f1.port()),
                                          2));
    for (uint32_t id = 1; id <= 3; id++) {
        EXPECT_EQ(parent_format_reply(ask(id, 0)), passed(id, ICAP_SERVICE_VIRUS));
    }
    EXPECT_EQ(f1.reqmods().size(), 3u);
    EXPECT_EQ(v0.reqmods().size(), 3u);
    EXPECT_EQ(finish(), 0);
}

// A server at its connection limit is busy, not failed: 60 requests passed on
// at once to two virus servers of one connection each all get their answer.
TEST_F(Faults, BusyServerKeepsItsWaitingRequests)
{
    icap_test_server_t& filter = add_server();
    icap_test_server_t& v0 = add_server();
    icap_test_server_t& v1 = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + kVirusOn + filter_line(filter.port()) +
                                              virus_line(v0.port(), "1 0 1 on off") +
                                              virus_line(v1.port(), "1 0 1 on off"),
                                          3));
    std::string all;
    for (uint32_t id = 1; id <= 60; id++) {
        all += parent_build_request(http_request(id, kGet, 0));
    }
    ASSERT_EQ(daemon().send(all), PARENT_OK);
    std::map<int32_t, std::string> got;
    for (int i = 0; i < 60; i++) {
        parent_reply_t r;
        ASSERT_EQ(daemon().read_reply(&r, kWaitMs), PARENT_OK) << "after " << i << " replies";
        got[r.head.id] = parent_format_reply(r);
    }
    ASSERT_EQ(got.size(), 60u);
    for (const auto& [id, text] : got) {
        EXPECT_EQ(text, passed((uint32_t)id, ICAP_SERVICE_VIRUS));
    }
    EXPECT_EQ(v0.reqmods().size() + v1.reqmods().size(), 60u);
    EXPECT_LE(v0.connections_accepted(), 2);  // the probe's connection, perhaps, and one for requests
    EXPECT_EQ(finish(), 0);
}

// A server allowed no connection is never chosen: with another server beside
// it, that one takes every request; alone, requests are answered at once.
TEST_F(Faults, ServerWithoutConnectionsIsNeverChosen)
{
    icap_test_server_t& zero = add_server();
    icap_test_server_t& other = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn +
                                              filter_line(zero.port(), "0 0 1 off off 0 off off off") +
                                              filter_line(other.port()),
                                          1));
    for (uint32_t id = 1; id <= 3; id++) {
        EXPECT_EQ(parent_format_reply(ask(id)), passed(id));
    }
    EXPECT_EQ(zero.requests().size(), 0u);
    EXPECT_EQ(finish(), 0);
    servers_.clear();
    restart_dir();

    icap_test_server_t& alone = add_server();
    ASSERT_NO_FATAL_FAILURE(
        start(std::string(kTraceAll) + kFilterOn + filter_line(alone.port(), "0 0 1 off off 0 off off off")));
    EXPECT_EQ(parent_format_reply(ask(1)), wanted_error(1, ICAP_ERR_NO_SERVER));
    EXPECT_EQ(finish(), 0);
}

// A kept connection that the server closes as a request leaves (its keep-alive
// time-out) costs nothing: the request goes once more on a new connection to the
// same server, uncharged; a failure of that second try is a failure as before.
TEST_F(Faults, KeptConnectionClosedUnderARequestIsSentOnceMore)
{
    struct {
        const char* name;
        bool second_fails;
        std::string want;
    } cases[] = {
        {"second try answered", false, passed(2)},
        {"second try fails too", true, wanted_error(2, ICAP_ERR_SKIP)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        icap_test_server_t& s = add_server();
        s.set_action(1, icap_action_t::close_before());
        if (c.second_fails) {
            s.set_action(2, icap_action_t::close_before());
        }
        // Threshold 1: a charged failure of the lone server would answer 14.
        ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn +
                                                  "main_icap_connect_error on\nmain_icap_timeout_max 1\n" +
                                                  filter_line(s.port()),
                                              1));
        EXPECT_EQ(parent_format_reply(ask(1)), passed(1));
        EXPECT_EQ(parent_format_reply(ask(2)), c.want);
        ASSERT_EQ(s.reqmods().size(), 3u);
        EXPECT_EQ(s.reqmods()[2].bytes, s.reqmods()[1].bytes);
        EXPECT_NE(s.reqmods()[2].conn, s.reqmods()[1].conn);
        EXPECT_EQ(finish(), 0);
        servers_.clear();
        restart_dir();
    }
}

// A virus server's failed probe is judged by the virus group's rules: with the
// switch on only for the filter group (threshold 1, two servers), the lone virus
// server stays in service and serves.
TEST_F(Faults, ProbeFailureIsJudgedByTheServersOwnGroup)
{
    icap_test_server_t& f0 = add_server();
    icap_test_server_t& f1 = add_server();
    icap_test_server_t& v = add_server();
    v.set_options(icap_action_t::close_before());
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + kVirusOn +
                                              "main_icap_connect_error on\nmain_icap_timeout_max 1\n" +
                                              filter_line(f0.port()) + filter_line(f1.port()) + virus_line(v.port()),
                                          2));
    ASSERT_TRUE(v.wait_for(1, kWaitMs, true));
    ASSERT_TRUE(wait_until([&] { return v.connections_open() == 0; }));
    EXPECT_EQ(parent_format_reply(ask(1, 1)), passed(1, ICAP_SERVICE_VIRUS));
    EXPECT_EQ(mail_log().find(down(v.port())), std::string::npos) << mail_log();
    EXPECT_EQ(finish(), 0);
}

// An OPTIONS reply that lowers Max-Connections holds at once: idle connections
// above it close, and no more requests run at once than it allows.
TEST_F(Faults, LoweredMaxConnectionsHoldsAtOnce)
{
    icap_test_server_t& s = add_server();
    std::atomic<int> probes{0};
    s.set_callback([&](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (r.options) {
            // The first answer asks for the next probe a second later and names no limit.
            return icap_action_t::send(options_reply(probes++ == 0 ? "Options-TTL: 11\r\n" : "Max-Connections: 1\r\n"));
        }
        // Slow enough that requests sent together overlap.
        std::string reply = icap_reply_204();
        return icap_action_t::send(reply, reply.size() / 2, 150);
    });
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(s.port()), 1));
    auto three = [&](uint32_t first) {
        std::string all;
        for (uint32_t id = first; id < first + 3; id++) {
            all += parent_build_request(http_request(id, kGet, 2));
        }
        ASSERT_EQ(daemon().send(all), PARENT_OK);
        for (int i = 0; i < 3; i++) {
            parent_reply_t r;
            ASSERT_EQ(daemon().read_reply(&r, kWaitMs), PARENT_OK);
            EXPECT_EQ(r.head.icap_status, 204);
        }
    };
    ASSERT_NO_FATAL_FAILURE(three(1));
    ASSERT_GE(s.connections_open(), 3);
    ASSERT_TRUE(s.wait_for(2, kWaitMs, true));  // the probe that lowers the limit
    ASSERT_TRUE(wait_until([&] { return s.connections_open() <= 1; })) << s.connections_open() << " open";
    size_t before = s.reqmods().size();
    ASSERT_NO_FATAL_FAILURE(three(10));
    std::set<int> conns;
    for (size_t i = before; i < s.reqmods().size(); i++) {
        conns.insert(s.reqmods()[i].conn);
    }
    EXPECT_EQ(conns.size(), 1u);
    EXPECT_EQ(finish(), 0);
}

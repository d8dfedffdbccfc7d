// Server health over time in the running daemon: the OPTIONS schedule, reply
// time-outs of silent servers, the failure threshold with its mail-log lines,
// and restore checks started by a request or by an OPTIONS probe.
// Settings are short (hundreds of milliseconds, a few seconds) so that each
// scenario runs in seconds; waits are for conditions, not fixed sleeps.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process_fixture.h"
#include "tests/kit/icap_test_server.h"

namespace {

const std::string kBase = "icap_trace_mask info error fatal icapsv debug\nmain_used_icapfilter on\n";
constexpr int kReplyMs = 15000;

std::string filter_line(int port, const std::string& service = "reqmod", int weight = 1, int max = 4)
{
    return "icap_servers 127.0.0.1 " + std::to_string(port) + " " + service + " " + std::to_string(max) + " 0 " +
           std::to_string(weight) + " off off 0 off off off\n";
}

std::string virus_line(int port, const std::string& service)
{
    return "icap_v_servers 127.0.0.1 " + std::to_string(port) + " " + service + " 4 0 1 on off\n";
}

// The ERROR line about the unknown method X-READY is written at once, so it
// shows that an OPTIONS reply was read, together with the lines before it.
const std::string kProbeDone = "MethodsCheck(unknown method: X-READY)\n";

// A 200 OPTIONS answer; ttl below 0 leaves Options-TTL out, so the server keeps its configured ttl.
std::string options_reply(int ttl)
{
    std::string out = "ICAP/1.0 200 OK\r\nMethods: REQMOD, X-READY\r\n";
    if (ttl >= 0) {
        out += "Options-TTL: " + std::to_string(ttl) + "\r\n";
    }
    return out + "Encapsulated: null-body=0\r\n\r\n";
}

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Sleeps until the wall clock has reached the whole second `second`, so that
// the daemon's seconds clock has too.
void sleep_until_second(long second)
{
    double left = (double)second + 0.05 - wall_now();
    if (left > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
    }
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) {
        n++;
    }
    return n;
}

std::string down_text(int port) { return "[zeb-zudid]Down:server skip(127.0.0.1:" + std::to_string(port) + ")"; }

std::string success_text(int port)
{
    return "[zeb-zudid]Success:server restore(127.0.0.1:" + std::to_string(port) + ")";
}

// One mail-log line: its epoch stamp (-1 when the line has none) and the text after it.
struct mail_line_t {
    long stamp = -1;
    std::string text;
};

// Wall-clock arrival time of each OPTIONS request at a test server.
class probe_times_t {
public:
    void attach(icap_test_server_t& server)
    {
        server.set_callback([this](const icap_recorded_t& r) -> std::optional<icap_action_t> {
            if (r.options) {
                std::lock_guard<std::mutex> lock(mu_);
                times_.push_back(wall_now());
            }
            return std::nullopt;
        });
    }
    std::vector<double> times() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return times_;
    }

private:
    mutable std::mutex mu_;
    std::vector<double> times_;
};

}  // namespace

class ServerHealth : public ProcessFixture {
protected:
    std::vector<mail_line_t> mail_lines() const
    {
        std::vector<mail_line_t> out;
        std::string all = mail_log();
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            mail_line_t m;
            size_t digits = line.find_first_not_of("0123456789");
            if (end != std::string::npos && digits != std::string::npos && digits > 0 && line[digits] == ' ') {
                m.stamp = std::stol(line.substr(0, digits));
                m.text = line.substr(digits + 1);
            } else {
                m.text = line;  // unterminated or unstamped: never equal to an expected text
            }
            out.push_back(m);
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }

    std::vector<std::string> mail_texts() const
    {
        std::vector<std::string> out;
        for (const mail_line_t& m : mail_lines()) {
            out.push_back(m.stamp < 0 ? "unstamped: " + m.text : m.text);
        }
        return out;
    }

    // Stamp of the first mail line with text, or -1.
    long stamp_of(const std::string& text) const
    {
        for (const mail_line_t& m : mail_lines()) {
            if (m.text == text) {
                return m.stamp;
            }
        }
        return -1;
    }

    // Sends one filter request and returns its reply; a missing reply is a failure (id -1).
    parent_reply_t ask(uint32_t id)
    {
        parent_reply_t r;
        r.head.id = -1;
        if (daemon().send(request(id, 0)) != PARENT_OK || daemon().read_reply(&r, kReplyMs) != PARENT_OK) {
            ADD_FAILURE() << "no reply for request " << id;
        }
        return r;
    }

    static void expect_passed(const parent_reply_t& r, uint32_t id)
    {
        EXPECT_EQ(r.head.id, (int32_t)id);
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST) << "request " << id;
        EXPECT_EQ(r.head.icap_status, 204) << "request " << id;
        EXPECT_EQ(r.head.service, ICAP_SERVICE_FILTER) << "request " << id;
    }
};

// Probes go out in the dispatcher's queue order, so the order in which one
// server accepts their connections is the order in which they were queued.
TEST_F(ServerHealth, StartUpProbesEveryServerOnceFilterServersFirst)
{
    icap_test_server_t server;
    ASSERT_EQ(server.start(), 0);
    int p = server.port();
    start(kBase + "main_used_virus on\n" + virus_line(p, "v0") + filter_line(p, "f0") + filter_line(p, "f1") +
          virus_line(p, "v1") + filter_line(p, "f2"));
    ASSERT_TRUE(server.wait_for(5, kWaitMs, true));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // room for a wrong extra probe
    std::vector<icap_recorded_t> got = server.requests();
    ASSERT_EQ(got.size(), 5u);
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.conn < b.conn; });
    const char* order[] = {"f0", "f1", "f2", "v0", "v1"};
    for (size_t i = 0; i < 5; i++) {
        std::string host = "127.0.0.1:" + std::to_string(p);
        EXPECT_EQ(got[i].bytes, "OPTIONS icap://" + host + "/" + order[i] + " ICAP/1.0\r\nHost: " + host + "\r\n\r\n");
    }
    EXPECT_EQ(finish(), 0);
}

// With ttl 12 the next probe is due two seconds after the reply: never in the
// same or the next whole second, and not much later either.
TEST_F(ServerHealth, ProbeRepeatsTtlMinusTenSecondsAfterEachReply)
{
    probe_times_t probes;
    icap_test_server_t server;
    probes.attach(server);
    server.set_options(icap_action_t::send(options_reply(-1)));
    ASSERT_EQ(server.start(), 0);
    start(kBase + "icap_default_ttl 12\n" + filter_line(server.port()));
    ASSERT_TRUE(wait_until([&] { return probes.times().size() >= 4; }, 15000));
    std::vector<double> t = probes.times();
    for (size_t i = 1; i < t.size(); i++) {
        SCOPED_TRACE("probe " + std::to_string(i));
        EXPECT_GE(std::floor(t[i]), std::floor(t[i - 1]) + 2);
        EXPECT_LT(t[i] - t[i - 1], 4.0);
    }
    EXPECT_EQ(finish(), 0);
}

// The poll line shows the milliseconds until the next probe: ttl - 10 seconds
// after the reply, with the announced Options-TTL capped by icap_options_ttl.
TEST_F(ServerHealth, AnnouncedOptionsTtlIsTakenUpToTheCap)
{
    struct ttl_case_t {
        int announced;
        int next_probe_ms;
    };
    const ttl_case_t cases[] = {
        {15, 5000},     // below the cap of 20: taken as it is
        {3600, 20000},  // capped: ttl 30
    };
    for (const ttl_case_t& c : cases) {
        SCOPED_TRACE("Options-TTL " + std::to_string(c.announced));
        icap_test_server_t server;
        server.set_options(icap_action_t::send(options_reply(c.announced)));
        ASSERT_EQ(server.start(), 0);
        // Before the reply the schedule runs on the configured ttl 40 (30000 ms).
        start(kBase + "icap_default_ttl 40\nicap_options_ttl 20\n" + filter_line(server.port()));
        // Once the reply is read, the next pass traces its poll line before it can see the end of input.
        ASSERT_TRUE(wait_until([&] { return trace_text().find(kProbeDone) != std::string::npos; }, kWaitMs));
        ASSERT_EQ(finish(), 0);
        std::string trace = trace_text();
        // The reply and the pass after it may fall into different seconds.
        bool on_time = trace.find("timeout=" + std::to_string(c.next_probe_ms) + "\n") != std::string::npos;
        bool second_later = trace.find("timeout=" + std::to_string(c.next_probe_ms - 1000) + "\n") != std::string::npos;
        EXPECT_TRUE(on_time || second_later) << "no poll line with timeout=" << c.next_probe_ms;
        EXPECT_EQ(server.requests().size(), 1u);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// A lone filter server is answered with 13 when its reply timer runs out;
// with the connect-error switch on, from the threshold on with 14. It never
// leaves service: it still serves the next request, and that good reply
// starts the count again.
TEST_F(ServerHealth, LoneSilentServerGivesThirteenThenFourteenAndNeverLeavesService)
{
    struct lone_case_t {
        const char* config;
        std::vector<int> results;  // 0: passed by the server
    };
    const lone_case_t cases[] = {
        {"", {13, 13, 13, 13, 0, 13}},
        {"main_icap_connect_error on\nmain_icap_timeout_max 3\n", {13, 13, 14, 14, 0, 13}},
    };
    for (const lone_case_t& c : cases) {
        SCOPED_TRACE(c.config);
        icap_test_server_t server;
        for (size_t i = 0; i < c.results.size(); i++) {
            if (c.results[i] != 0) {
                server.set_action(i, icap_action_t::silent());
            }
        }
        ASSERT_EQ(server.start(), 0);
        start(kBase + c.config + "icap_socket_timer 400\n" + filter_line(server.port()));
        // The probe's reply is a good reply too; let it pass before counting.
        ASSERT_TRUE(server.wait_for(1, kWaitMs, true));
        for (size_t i = 0; i < c.results.size(); i++) {
            uint32_t id = (uint32_t)i + 1;
            auto t0 = std::chrono::steady_clock::now();
            parent_reply_t r = ask(id);
            long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                          .count();
            if (c.results[i] == 0) {
                expect_passed(r, id);
                continue;
            }
            EXPECT_EQ(r.head.id, (int32_t)id);
            EXPECT_EQ(r.head.result, c.results[i]) << "request " << id;
            EXPECT_EQ(r.head.length, ICAP_REPLY_SIZE) << "request " << id;
            EXPECT_EQ(r.head.service, ICAP_SERVICE_FILTER) << "request " << id;
            EXPECT_GE(ms, 400) << "request " << id << " expired early";
        }
        EXPECT_EQ(server.reqmods().size(), c.results.size());
        ASSERT_EQ(finish(), 0);
        EXPECT_EQ(mail_log(), "");
        EXPECT_EQ(trace_text().find("server skip"), std::string::npos);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// Two servers, the first silent: each request waits out the first server's
// reply timer and is served by the other. The third charged failure takes
// the silent one out with one "Down" line; it is not chosen until its
// waiting time is over. Its restore check by a request that again gets no
// answer sets a new waiting time without a line; the next one, answered,
// writes one "Success" line.
TEST_F(ServerHealth, ThirdFailureTakesTheServerOutAndRequestsCheckItAgain)
{
    icap_test_server_t silent, healthy;
    silent.set_default(icap_action_t::silent());
    ASSERT_EQ(silent.start(), 0);
    ASSERT_EQ(healthy.start(), 0);
    int sp = silent.port();
    // ttl 60 keeps probes away: every restore check here is made by a request.
    start(kBase +
          "main_icap_connect_error on\nmain_icap_timeout_max 3\nmain_icap_restore_check_timer 2\n"
          "icap_socket_timer 400\n" +
          filter_line(sp) + filter_line(healthy.port()));
    ASSERT_TRUE(silent.wait_for(1, kWaitMs, true));
    ASSERT_TRUE(healthy.wait_for(1, kWaitMs, true));

    for (uint32_t id = 1; id <= 3; id++) {
        auto t0 = std::chrono::steady_clock::now();
        expect_passed(ask(id), id);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400)) << "request " << id;
        EXPECT_EQ(silent.reqmods().size(), id);
        EXPECT_EQ(mail_texts(), id < 3 ? std::vector<std::string>{} : std::vector<std::string>{down_text(sp)})
            << "after request " << id;
    }
    long down = stamp_of(down_text(sp));
    ASSERT_GT(down, 0);

    // Out of service: straight to the other server, no further line.
    expect_passed(ask(4), 4);
    expect_passed(ask(5), 5);
    EXPECT_EQ(silent.reqmods().size(), 3u);

    sleep_until_second(down + 2);
    expect_passed(ask(6), 6);  // the restore check: still silent
    long failed_at = (long)wall_now();
    EXPECT_EQ(silent.reqmods().size(), 4u);
    expect_passed(ask(7), 7);  // a new waiting time
    EXPECT_EQ(silent.reqmods().size(), 4u);
    EXPECT_EQ(mail_texts(), std::vector<std::string>{down_text(sp)});

    silent.set_default(icap_action_t::send(icap_reply_204()));
    sleep_until_second(failed_at + 2);
    expect_passed(ask(8), 8);
    EXPECT_EQ(silent.reqmods().size(), 5u);
    EXPECT_EQ(mail_texts(), (std::vector<std::string>{down_text(sp), success_text(sp)}));

    ASSERT_EQ(finish(), 0);
    std::string trace = trace_text();
    EXPECT_EQ(count_of(trace, "icap_timer: server skip(127.0.0.1,0)\n"), 1u);
    EXPECT_EQ(count_of(trace, "icap_search_server: restore check(127.0.0.1, 0)\n"), 2u);
    EXPECT_EQ(count_of(trace, "icap_timer: server no restore(127.0.0.1, 0)\n"), 1u);
    EXPECT_EQ(count_of(trace, "restore!(127.0.0.1)\n"), 1u);
}

// Probes come every three seconds; the server out of service gets none until
// its waiting time is over, and then a probe is its restore check. The first
// such probe gets no answer (a new waiting time, no line), the second is
// answered ("Success"). The request is sent right after a probe, so the
// failure is over before the next regular probe is due.
TEST_F(ServerHealth, ProbeIsTheRestoreCheckOnceTheWaitingTimeIsOver)
{
    std::mutex mu;
    std::vector<double> after_down;  // arrivals of the flaky server's probes once it is down
    const std::string mail = path("mail_log");
    icap_test_server_t flaky, healthy;
    flaky.set_default(icap_action_t::silent());
    flaky.set_options(icap_action_t::send(options_reply(-1)));
    healthy.set_options(icap_action_t::send(options_reply(-1)));
    flaky.set_callback([&](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (!r.options || read_file(mail).find("Down") == std::string::npos) {
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(mu);
        after_down.push_back(wall_now());
        return after_down.size() == 1 ? std::optional<icap_action_t>(icap_action_t::silent()) : std::nullopt;
    });
    ASSERT_EQ(flaky.start(), 0);
    ASSERT_EQ(healthy.start(), 0);
    int fp = flaky.port();
    start(kBase +
          "main_icap_connect_error on\nmain_icap_timeout_max 1\nmain_icap_restore_check_timer 2\n"
          "icap_socket_timer 400\nicap_default_ttl 13\nicap_options_retry_timer 1\n" +
          filter_line(fp) + filter_line(healthy.port()));
    ASSERT_TRUE(healthy.wait_for(1, kWaitMs, true));
    ASSERT_TRUE(flaky.wait_for(1, kWaitMs, true));

    expect_passed(ask(1), 1);
    EXPECT_EQ(mail_texts(), std::vector<std::string>{down_text(fp)});
    long down = stamp_of(down_text(fp));
    expect_passed(ask(2), 2);
    EXPECT_EQ(flaky.reqmods().size(), 1u);

    ASSERT_TRUE(wait_until([&] { return mail_lines().size() >= 2; }, kReplyMs)) << mail_log();
    ASSERT_EQ(finish(), 0);
    EXPECT_EQ(mail_texts(), (std::vector<std::string>{down_text(fp), success_text(fp)}));
    {
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_GE(after_down.size(), 2u);
        EXPECT_GE((long)after_down[0], down + 2) << "probed before its waiting time was over";
        EXPECT_GE((long)after_down[1], (long)after_down[0] + 2) << "probed before its new waiting time was over";
        EXPECT_GE(stamp_of(success_text(fp)), (long)after_down[1]);
    }
    std::string trace = trace_text();
    EXPECT_EQ(count_of(trace, "icap_timer: restore check(127.0.0.1(ttl:13):OPTIONS)\n"), 2u);
    EXPECT_EQ(count_of(trace, "icap_timer: server no restore(127.0.0.1, 0)\n"), 1u);
    EXPECT_EQ(count_of(trace, "restore!(127.0.0.1)\n"), 1u);
    EXPECT_EQ(count_of(trace, "icap_search_server: restore check"), 0u);
}

// With the switch on (threshold 1) a silent and a refusing server each leave
// service at their first failure with one "Down" line; with it off both are
// tried again by every request and no line is written.
TEST_F(ServerHealth, ConnectErrorSwitchDecidesWhetherServersLeaveService)
{
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "switch on" : "switch off");
        icap_test_server_t silent, healthy;
        silent.set_default(icap_action_t::silent());
        ASSERT_EQ(silent.start(), 0);
        ASSERT_EQ(healthy.start(), 0);
        int refused = icap_refused_port();
        ASSERT_GT(refused, 0);
        start(kBase + (on ? "main_icap_connect_error on\n" : "") + "main_icap_timeout_max 1\nicap_socket_timer 400\n" +
              filter_line(silent.port()) + filter_line(refused) + filter_line(healthy.port()));
        ASSERT_TRUE(silent.wait_for(1, kWaitMs, true));
        ASSERT_TRUE(healthy.wait_for(1, kWaitMs, true));
        for (uint32_t id = 1; id <= 3; id++) {
            expect_passed(ask(id), id);
        }
        EXPECT_EQ(silent.reqmods().size(), on ? 1u : 3u);
        EXPECT_EQ(healthy.reqmods().size(), 3u);
        ASSERT_EQ(finish(), 0);
        std::vector<std::string> got = mail_texts(), want;
        if (on) {
            want = {down_text(silent.port()), down_text(refused)};
        }
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        if (!on) {
            std::string trace = trace_text();
            EXPECT_EQ(trace.find("server skip"), std::string::npos);
            EXPECT_EQ(trace.find("no restore"), std::string::npos);
        }
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// Runs of a minute and more; a suite name ending in "Soak" gives the ctest label soak.
class ServerHealthSoak : public ServerHealth {};

// A minute against a healthy, a silent, a refusing and a flaky server (silent
// until it has been taken out, healthy from then on), with a request every
// 100 ms: every request is answered exactly once, and the mail log holds one
// "Down" line for each failing server and one "Success" line for the flaky
// one. Restore checks of the silent and the refusing server keep failing
// without a line.
TEST_F(ServerHealthSoak, MinuteAgainstMixedServersAnswersEveryRequestOnce)
{
    const std::string mail = path("mail_log");
    icap_test_server_t healthy, silent, flaky;
    silent.set_default(icap_action_t::silent());
    silent.set_options(icap_action_t::silent());
    flaky.set_callback([&](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (r.options || read_file(mail).find(down_text(flaky.port())) != std::string::npos) {
            return std::nullopt;
        }
        return icap_action_t::silent();
    });
    ASSERT_EQ(healthy.start(), 0);
    ASSERT_EQ(silent.start(), 0);
    ASSERT_EQ(flaky.start(), 0);
    int refused = icap_refused_port();
    ASSERT_GT(refused, 0);
    double began = wall_now();
    start(kBase +
          "main_icap_connect_error on\nmain_icap_timeout_max 3\nmain_icap_restore_check_timer 2\n"
          "icap_socket_timer 1000\nicap_options_retry_timer 2\n" +
          filter_line(healthy.port(), "reqmod", 1, 8) + filter_line(silent.port()) + filter_line(refused) +
          filter_line(flaky.port()));

    std::map<uint32_t, int> answers;  // id -> replies
    std::map<int, int> errors;        // result code -> replies
    size_t replies = 0;
    auto take = [&](int timeout_ms) {
        parent_reply_t r;
        int rc = daemon().read_reply(&r, timeout_ms);
        if (rc != PARENT_OK) {
            EXPECT_EQ(rc, PARENT_TIMEOUT);
            return false;
        }
        replies++;
        answers[(uint32_t)r.head.id]++;
        if (r.head.result != ICAP_RESULT_REQUEST || r.head.icap_status != 204) {
            errors[r.head.result]++;
        }
        return true;
    };
    using clock = std::chrono::steady_clock;
    const clock::time_point t0 = clock::now();
    uint32_t sent = 0;
    while (clock::now() - t0 < std::chrono::seconds(60)) {
        ASSERT_EQ(daemon().send(request(++sent, 0)), PARENT_OK);
        clock::time_point next = t0 + std::chrono::milliseconds(100) * sent;
        for (;;) {
            long left = (long)std::chrono::duration_cast<std::chrono::milliseconds>(next - clock::now()).count();
            if (left <= 0) {
                break;
            }
            take((int)left);
        }
    }
    while (replies < sent && take(kReplyMs)) {
    }
    ASSERT_EQ(finish(), 0);
    std::string rest;
    EXPECT_EQ(daemon().read_to_eof(&rest, kWaitMs), PARENT_OK);
    EXPECT_EQ(rest.size(), 0u) << "bytes after the last reply";
    double ended = wall_now();

    EXPECT_EQ(answers.size(), (size_t)sent);
    for (const auto& [id, n] : answers) {
        EXPECT_TRUE(id >= 1 && id <= sent) << "reply for unknown id " << id;
        EXPECT_EQ(n, 1) << "replies for id " << id;
    }
    for (const auto& [code, n] : errors) {
        ADD_FAILURE() << n << " replies with result " << code;
    }

    std::vector<mail_line_t> lines = mail_lines();
    std::vector<std::string> got = mail_texts();
    std::vector<std::string> want = {down_text(silent.port()), down_text(refused), down_text(flaky.port()),
                                     success_text(flaky.port())};
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << mail_log();
    size_t flaky_down = lines.size(), flaky_up = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(lines[i].stamp >= (long)began && lines[i].stamp <= (long)ended + 1) << lines[i].text;
        flaky_down = lines[i].text == down_text(flaky.port()) ? i : flaky_down;
        flaky_up = lines[i].text == success_text(flaky.port()) ? i : flaky_up;
    }
    EXPECT_LT(flaky_down, flaky_up) << mail_log();
    // Back in service it takes its share again (its silent requests were only a few).
    EXPECT_GT(flaky.reqmods().size(), 20u);
}

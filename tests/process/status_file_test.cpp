// The status file of the running daemon after a scripted run: one server stopped
// and started again, one slow with a reply that never comes. The file must show
// the states, the counts the servers saw and the latency order, and a reader that
// reads it all along must never find a partly written one.
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "status_reader.h"
#include "support/serving_fixture.h"

namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the file again and again on its own thread; every read must be whole.
class status_watcher_t {
public:
    explicit status_watcher_t(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
    ~status_watcher_t() { stop(); }
    void stop()
    {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int whole() const { return whole_; }
    int broken() const { return broken_; }
    const std::string& first_broken() const { return first_broken_; }

private:
    void run()
    {
        while (running_) {
            std::string text = read_file(path_);
            if (!text.empty()) {
                std::vector<status_sample_t> samples;
                std::string why;
                if (status_parse(text, &samples, &why)) {
                    whole_++;
                } else if (broken_++ == 0) {
                    first_broken_ = why + "\n" + text;
                }
            }
            std::this_thread::yield();
        }
    }

    std::string path_;
    std::atomic<bool> running_{true};
    std::atomic<int> whole_{0}, broken_{0};
    std::string first_broken_;
    std::thread thread_;
};

}  // namespace

class StatusFileRun : public ServingFixture {
protected:
    // The servers of the file as it is now (none while it is missing or unreadable).
    std::vector<status_server_t> servers_now(std::vector<status_sample_t>* samples_out = nullptr)
    {
        std::vector<status_sample_t> samples;
        std::string why;
        if (!status_parse(read_file(path("zz.prom")), &samples, &why)) {
            return {};
        }
        if (samples_out != nullptr) {
            *samples_out = samples;
        }
        return status_servers(samples);
    }

    static const status_server_t* find(const std::vector<status_server_t>& all, const icap_test_server_t& s)
    {
        for (const status_server_t& row : all) {
            if (row.server == "127.0.0.1:" + std::to_string(s.port())) {
                return &row;
            }
        }
        return nullptr;
    }

    // Waits until the file shows server s with done(row) true.
    template <typename F>
    bool wait_row(const icap_test_server_t& s, F done, int timeout_ms = kWaitMs)
    {
        return wait_until(
            [&] {
                auto all = servers_now();
                const status_server_t* row = find(all, s);
                return row != nullptr && done(*row);
            },
            timeout_ms);
    }

    void serve_ok(uint32_t id)
    {
        parent_reply_t r = serve(parent_build_request(http_request(id, kGet)));
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST) << parent_format_reply(r);
        EXPECT_EQ(r.head.icap_status, 204) << parent_format_reply(r);
    }
};

TEST_F(StatusFileRun, StatesCountsAndLatenciesAfterAScriptedRun)
{
    icap_test_server_t& fast = add_server("ISTag: \"fast-1\"\r\n");
    icap_test_server_t& slow = add_server();
    icap_test_server_t& flaky = add_server();
    std::string reply = icap_reply_204();
    slow.set_default(icap_action_t::send(reply, reply.size() - 4, 150));
    slow.set_action(1, icap_action_t::silent());  // its second request times out
    std::string config = std::string(kTraceAll) + kFilterOn +
                         "main_icap_connect_error on\nmain_icap_timeout_max 100\n"
                         "main_icap_restore_check_timer 3\nicap_socket_timer 1500\n"
                         "icap_status_file " +
                         path("zz.prom") + "\n" + filter_line(fast.port()) + filter_line(slow.port()) +
                         filter_line(flaky.port());
    status_watcher_t watcher(path("zz.prom"));
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 3));

    uint32_t id = 1;
    for (; id <= 9; id++) {
        serve_ok(id);
    }
    ASSERT_GE(slow.reqmods().size(), 2u) << "the silent request never reached the slow server";

    // Stopped: once the daemon has seen its connections close, the next request
    // chosen for it fails to connect and takes it out of service.
    size_t flaky_before = flaky.reqmods().size();
    ASSERT_GT(flaky_before, 0u);
    flaky.stop();
    ASSERT_TRUE(wait_row(flaky, [](const status_server_t& r) { return r.get("connections_open", -1) == 0; }));
    for (int i = 0;
         i < 8 && !wait_row(
                      flaky, [](const status_server_t& r) { return r.get("state/out_of_service") == 1; }, 1500);
         i++) {
        serve_ok(id++);
    }
    auto all = servers_now();
    const status_server_t* row = find(all, flaky);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->get("state/out_of_service"), 1);
    EXPECT_GT(row->get("out_until_timestamp_seconds"), 0);
    double connect_failures = row->get("failures_total/4") + row->get("failures_total/5");
    EXPECT_GE(connect_failures, 1);
    int last = (int)row->get("last_failure_reason");
    EXPECT_TRUE(last == ICAP_ERR_FIRST_CONNECT || last == ICAP_ERR_CONNECT) << last;

    // Started again: after its waiting time a request checks it and brings it back.
    ASSERT_EQ(flaky.start(flaky.port()), 0);
    bool back = wait_until(
        [&] {
            serve_ok(id++);
            return flaky.reqmods().size() > flaky_before;  // the record survives a restart
        },
        20000);
    ASSERT_TRUE(back);
    ASSERT_TRUE(wait_row(flaky, [](const status_server_t& r) { return r.get("state/in_service") == 1; }));

    // The final figures: what each server saw, and what the parent saw.
    uint32_t sent_to_parent = id - 1;
    auto settled = [&](const std::vector<status_sample_t>& samples) {
        auto rows = status_servers(samples);
        const status_server_t* f = find(rows, fast);
        const status_server_t* s = find(rows, slow);
        const status_server_t* k = find(rows, flaky);
        return f && s && k && f->get("requests_sent_total") == (double)fast.reqmods().size() &&
               s->get("requests_sent_total") == (double)slow.reqmods().size() &&
               k->get("requests_sent_total") == (double)flaky.reqmods().size() &&
               status_daemon(samples, "replies_written_total") == sent_to_parent;
    };
    std::vector<status_sample_t> samples;
    ASSERT_TRUE(wait_until([&] {
        servers_now(&samples);
        return settled(samples);
    })) << read_file(path("zz.prom"));
    all = status_servers(samples);
    const status_server_t* f = find(all, fast);
    const status_server_t* s = find(all, slow);
    const status_server_t* k = find(all, flaky);
    EXPECT_EQ(status_daemon(samples, "requests_received_total"), sent_to_parent);
    EXPECT_EQ(status_daemon(samples, "requests_waiting"), 0);
    for (const status_server_t* r : {f, s, k}) {
        SCOPED_TRACE(r->server);
        EXPECT_EQ(r->get("state/in_service"), 1);
        EXPECT_EQ(r->get("connections_limit"), 4);
        EXPECT_LE(r->get("connections_idle"), r->get("connections_open"));
    }
    // Every request a server saw was answered with a 204, except the slow one's silent one.
    EXPECT_EQ(f->get("replies_total/204"), (double)fast.reqmods().size());
    EXPECT_EQ(s->get("replies_total/204"), (double)slow.reqmods().size() - 1);
    EXPECT_EQ(k->get("replies_total/204"), (double)flaky.reqmods().size());
    EXPECT_EQ(s->get("timeouts_total"), 1);
    EXPECT_EQ(s->get("failures_total/13"), 1);
    EXPECT_EQ(s->get("last_failure_reason"), ICAP_ERR_TIMEOUT);
    EXPECT_EQ(f->get("failures_total/13") + f->get("failures_total/7") + f->get("failures_total/4"), 0);
    EXPECT_EQ(k->get("failures_total/4") + k->get("failures_total/5"), connect_failures);
    EXPECT_EQ(f->istag, "fast-1");
    // 60 reaches the icap_options_ttl cap (60), which the engine keeps as 70: probes come 10 s early.
    EXPECT_EQ(f->get("options_ttl_seconds"), 70);
    EXPECT_GE(f->get("probe_replies_total"), 1);

    // The slow server's replies took 150 ms and more; the fast one's far less.
    double fast_p50 = f->get("latency_seconds/0.5", NAN), slow_p50 = s->get("latency_seconds/0.5", NAN);
    EXPECT_LT(fast_p50, slow_p50);
    EXPECT_GE(slow_p50, 0.12);
    EXPECT_LE(f->get("latency_seconds/0.5"), f->get("latency_seconds/0.99"));
    EXPECT_EQ(s->get("latency_samples"), s->get("replies_total/204"));

    watcher.stop();
    EXPECT_GT(watcher.whole(), 0);
    EXPECT_EQ(watcher.broken(), 0) << watcher.first_broken();
    EXPECT_EQ(finish(), 0);
    // The table a person reads shows the same, states in words.
    std::string table = status_table(samples);
    EXPECT_NE(table.find("in service"), std::string::npos) << table;
}

TEST_F(StatusFileRun, StatusProgramPrintsTheTable)
{
    icap_test_server_t& one = add_server();
    std::string config =
        std::string(kTraceAll) + kFilterOn + "icap_status_file " + path("zz.prom") + "\n" + filter_line(one.port());
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 1));
    serve_ok(1);
    ASSERT_TRUE(wait_row(one, [](const status_server_t& r) { return r.get("replies_total/204") == 1; }));

    auto run = [](const std::string& args) {
        std::string out;
        FILE* p = popen((ZZ_BINARY_DIR "/zeb-zudid-status " + args + " 2>&1").c_str(), "r");
        char buf[4096];
        size_t n;
        while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        int rc = p != nullptr ? pclose(p) : -1;
        return std::make_pair(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out);
    };
    auto [rc, out] = run(path("zz.prom"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("127.0.0.1:" + std::to_string(one.port())), std::string::npos) << out;
    EXPECT_NE(out.find("in service"), std::string::npos) << out;
    EXPECT_NE(out.find("received 1, written 1"), std::string::npos) << out;

    std::ofstream(path("half.prom")) << "# HELP zeb_zudid_requests_received_total x\nzeb_zudid_req";
    struct {
        std::string args;
        int rc;
        std::string says;
    } cases[] = {
        {path("half.prom"), 1, "not a status file"},
        {path("missing.prom"), 1, "cannot read"},
        {"", 2, "no FILE"},
        {"--bogus x", 2, "unknown option"},
        {"--help", 0, "usage: zeb-zudid-status"},
        {"--version", 0, "zeb-zudid-status "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto [code, text] = run(c.args);
        EXPECT_EQ(code, c.rc);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// The status file of the running daemon after a scripted run: one server stopped
// and started again, one slow with a reply that never comes. The file must show
// the states, the counts the servers saw and the latency order, a reader that
// reads it all along must never find a partly written one, and promtool must
// accept it. An idle daemon rewrites it every heartbeat; an orderly end removes
// it; %p gives each daemon of one configuration its own file.
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "parent/status_reader.h"
#include "support/serving_fixture.h"
#include "tests/kit/test_ca.h"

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

// Runs command through the shell; its exit code and what it printed (both streams).
std::pair<int, std::string> run_command(const std::string& command)
{
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int rc = p != nullptr ? pclose(p) : -1;
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

std::pair<int, std::string> run_status(const std::string& args, const std::string& env = "COLUMNS=80")
{
    return run_command(env + " " ZZ_BINARY_DIR "/zeb-zudid-status " + args);
}

// The widest line of text.
size_t widest(const std::string& text)
{
    size_t most = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        most = std::max(most, line.size());
    }
    return most;
}

// The parsed samples of the file at path, or none when it is missing or not whole.
std::vector<status_sample_t> samples_of(const std::string& path)
{
    std::vector<status_sample_t> samples;
    std::string why;
    if (!status_parse(read_file(path), &samples, &why)) {
        samples.clear();
    }
    return samples;
}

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

    // Every good reply is in its server's histogram; the slow server's took 150 ms
    // and more, the fast one's far less.
    for (const status_server_t* r : {f, s, k}) {
        SCOPED_TRACE(r->server);
        EXPECT_EQ(r->get("latency_seconds_count"), r->get("replies_total/204"));
        EXPECT_EQ(r->get("latency_seconds_bucket/+Inf"), r->get("latency_seconds_count"));
    }
    EXPECT_EQ(s->get("latency_seconds_bucket/0.1", -1), 0);
    EXPECT_GE(s->get("latency_seconds_sum"), 0.15 * s->get("latency_seconds_count"));
    double fast_p50 = status_quantile(status_latency(*f), 0.5).seconds;
    double slow_p50 = status_quantile(status_latency(*s), 0.5).seconds;
    EXPECT_LT(fast_p50, slow_p50);
    EXPECT_GE(slow_p50, 0.1);

    watcher.stop();
    EXPECT_GT(watcher.whole(), 0);
    EXPECT_EQ(watcher.broken(), 0) << watcher.first_broken();

    // The real tool of the ecosystem accepts the file as it is.
    if (std::string(ZZ_PROMTOOL).empty()) {
        printf("promtool not found: the file was not checked with it\n");
    } else {
        auto [rc, out] = run_command(std::string(ZZ_PROMTOOL) + " check metrics < " + path("zz.prom"));
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "");
        printf("promtool check metrics: exit %d, %zu bytes of output\n", rc, out.size());
    }

    // The table a person reads shows the same, states in words.
    std::string table = status_table({{path("zz.prom"), samples}}, status_daemon(samples, "status_timestamp_seconds"));
    EXPECT_NE(table.find("in service"), std::string::npos) << table;
    EXPECT_LE(widest(table), 80u) << table;

    // An orderly end takes the file away: no one reads a dead daemon's servers as in service.
    EXPECT_EQ(finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(path("zz.prom")));
    EXPECT_NE(trace_text().find("status file: removed(" + path("zz.prom") + ")"), std::string::npos);
}

TEST_F(StatusFileRun, StatusProgramPrintsTheTable)
{
    icap_test_server_t& one = add_server();
    std::string config =
        std::string(kTraceAll) + kFilterOn + "icap_status_file " + path("zz.prom") + "\n" + filter_line(one.port());
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 1));
    serve_ok(1);
    ASSERT_TRUE(wait_row(one, [](const status_server_t& r) { return r.get("replies_total/204") == 1; }));

    auto [rc, out] = run_status(path("zz.prom"));
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("127.0.0.1:" + std::to_string(one.port()) + "/reqmod"), std::string::npos) << out;
    EXPECT_NE(out.find("in service"), std::string::npos) << out;
    EXPECT_NE(out.find("received 1, written 1"), std::string::npos) << out;
    EXPECT_NE(out.find("pid " + std::to_string((int)daemon().pid())), std::string::npos) << out;
    EXPECT_EQ(out.find("STALE"), std::string::npos) << out;
    EXPECT_LE(widest(out), 80u) << out;
    std::tie(rc, out) = run_status(path("zz.prom"), "COLUMNS=72");
    EXPECT_LE(widest(out), 72u) << out;

    // Watched into a pipe: table after table, and no screen codes.
    std::tie(rc, out) =
        run_command("COLUMNS=80 timeout 3 " ZZ_BINARY_DIR "/zeb-zudid-status --watch " + path("zz.prom"));
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 6) << out;
    EXPECT_NE(out.find("in service"), std::string::npos) << out;

    std::ofstream(path("half.prom")) << "# HELP zeb_zudid_requests_received_total x\nzeb_zudid_req";
    struct {
        std::string args;
        int rc;
        std::string says;
    } cases[] = {
        {path("half.prom"), 1, "not a status file"},
        {path("missing.prom"), 1, "zeb-zudid-status: cannot read"},
        {path("missing.prom"), 1, "a daemon removes its file when it ends"},
        {"", 2, "zeb-zudid-status: no FILE or FOLDER"},
        {"--bogus x", 2, "zeb-zudid-status: unknown option --bogus"},
        {"--help", 0, "usage: zeb-zudid-status"},
        {"--version", 0, "zeb-zudid-status "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto [code, text] = run_status(c.args);
        EXPECT_EQ(code, c.rc);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// A TLS server's transport and the end of the certificate it showed, in a file
// promtool takes; the table flags a certificate that ends within 14 days.
TEST_F(StatusFileRun, TlsServerShowsItsTransportAndCertificateEnd)
{
    test_ca_t ca;
    std::string err;
    ASSERT_TRUE(test_ca_make(path("ca"), "DNS:localhost,IP:127.0.0.1", 5, &ca, &err)) << err;
    icap_test_server_t& plain = add_server();
    servers_.push_back(std::make_unique<icap_test_server_t>());
    icap_test_server_t& tls = *servers_.back();
    tls.set_options(icap_action_t::send(options_reply()));
    ASSERT_EQ(tls.start_tls(ca.server_cert, ca.server_key), 0);
    std::string config =
        std::string(kTraceAll) + kFilterOn + "icap_status_file " + path("zz.prom") + "\n" + filter_line(plain.port()) +
        filter_line(tls.port(), "4 0 1 off off 0 off off off tls tls_name=localhost tls_ca=" + ca.ca_cert);
    time_t made = time(nullptr);
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 2));
    ASSERT_TRUE(wait_row(tls, [](const status_server_t& r) { return r.get("cert_expiry_timestamp_seconds") > 0; }))
        << read_file(path("zz.prom"));

    auto all = servers_now();
    const status_server_t* t = find(all, tls);
    const status_server_t* p = find(all, plain);
    ASSERT_TRUE(t != nullptr && p != nullptr);
    EXPECT_EQ(t->transport, "tls");
    EXPECT_EQ(p->transport, "tcp");
    EXPECT_EQ(p->get("cert_expiry_timestamp_seconds", -1), -1);
    double ends = t->get("cert_expiry_timestamp_seconds");
    EXPECT_NEAR(ends, (double)made + 5 * 86400, 3600);

    if (!std::string(ZZ_PROMTOOL).empty()) {
        auto [rc, out] = run_command(std::string(ZZ_PROMTOOL) + " check metrics < " + path("zz.prom"));
        EXPECT_EQ(rc, 0) << out;
        EXPECT_EQ(out, "");
    }
    auto [rc, out] = run_status(path("zz.prom"));
    EXPECT_EQ(rc, 0) << out;
    // Five days less the seconds since the certificate was made.
    EXPECT_TRUE(out.find("\n  certificate ends in 4d23h\n") != std::string::npos ||
                out.find("\n  certificate ends in 5d00h\n") != std::string::npos)
        << out;
    EXPECT_EQ(finish(), 0);
}

// One configuration, two daemons (a proxy's workers): %p gives each its own file,
// every sample says whose it is, the reader takes the folder whole, and each
// daemon's end takes only its own file away.
TEST_F(StatusFileRun, PercentPGivesEachDaemonItsFile)
{
    icap_test_server_t& one = add_server();
    std::filesystem::create_directory(path("textfile"));
    std::ofstream(path("textfile/other.prom")) << "# another collector's file\nnode_thing 1\n";
    std::string config = std::string(kTraceAll) + kFilterOn + "icap_status_file " + path("textfile") +
                         "/zeb-zudid.%p.prom\n" + filter_line(one.port());
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 1));
    parent_client_t second;
    ASSERT_EQ(second.spawn(daemon_path(), {path("zudid.conf")}, env()), PARENT_OK);
    std::string text;
    ASSERT_EQ(second.read_confirm(&text, kWaitMs), PARENT_OK) << text;

    serve_ok(1);
    serve_ok(2);
    parent_reply_t r;
    ASSERT_EQ(second.send(parent_build_request(http_request(3, kGet))), PARENT_OK);
    ASSERT_EQ(second.read_reply(&r, kWaitMs), PARENT_OK);

    const int pids[2] = {(int)daemon().pid(), (int)second.pid()};
    const double received[2] = {2, 1};
    std::string files[2];
    for (int i = 0; i < 2; i++) {
        files[i] = path("textfile") + "/zeb-zudid." + std::to_string(pids[i]) + ".prom";
        ASSERT_TRUE(wait_until([&] {
            return status_daemon(samples_of(files[i]), "replies_written_total") == received[i];
        })) << files[i]
            << "\n"
            << read_file(files[i]);
        for (const status_sample_t& sample : samples_of(files[i])) {
            auto pid = sample.labels.find("pid");
            ASSERT_TRUE(pid != sample.labels.end()) << sample.name;
            EXPECT_EQ(pid->second, std::to_string(pids[i])) << sample.name;
        }
    }
    EXPECT_EQ((double)one.reqmods().size(), 3);

    auto [rc, out] = run_status(path("textfile"));
    EXPECT_EQ(rc, 0) << out;
    for (int pid : pids) {
        EXPECT_NE(out.find("pid " + std::to_string(pid)), std::string::npos) << out;
    }
    EXPECT_NE(out.find("ALL 2 DAEMONS"), std::string::npos) << out;
    EXPECT_EQ(out.find("other.prom"), std::string::npos) << out;
    EXPECT_LE(widest(out), 80u) << out;

    // The first ends in order: its file goes, the other daemon's stays.
    EXPECT_EQ(finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(files[0]));
    EXPECT_TRUE(std::filesystem::exists(files[1]));
    // Stopped by SIGTERM, the second still ends by that signal, its file gone first.
    ASSERT_EQ(kill(second.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(second.wait_exit(&status, kWaitMs), PARENT_OK);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(std::filesystem::exists(files[1]));
    EXPECT_TRUE(std::filesystem::exists(path("textfile/other.prom")));
}

// Only a daemon that cannot act (SIGKILL, a crash) leaves its file: it stops
// moving, and zeb-zudid-status calls it STALE once three heartbeats are past.
TEST_F(StatusFileRun, KilledDaemonLeavesAFileThatGoesStale)
{
    icap_test_server_t& one = add_server();
    std::string config =
        std::string(kTraceAll) + kFilterOn + "icap_status_file " + path("zz.prom") + "\n" + filter_line(one.port());
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 1));
    ASSERT_TRUE(wait_until([&] { return !samples_of(path("zz.prom")).empty(); }));
    ASSERT_EQ(kill(daemon().pid(), SIGKILL), 0);
    EXPECT_EQ(wait_exit(), 128 + SIGKILL);
    std::vector<status_sample_t> samples = samples_of(path("zz.prom"));
    ASSERT_FALSE(samples.empty());
    double written = status_daemon(samples, "status_timestamp_seconds");
    std::string fresh = status_table({{path("zz.prom"), samples}}, written + 5);
    EXPECT_EQ(fresh.find("STALE"), std::string::npos) << fresh;
    std::string stale = status_table({{path("zz.prom"), samples}}, written + 31);
    EXPECT_NE(stale.find("31 s ago, STALE"), std::string::npos) << stale;
}

// An idle daemon still rewrites its file every heartbeat, so the file's time
// tells a live daemon from a dead one. Waits a heartbeat (10 s).
class StatusFileSoak : public StatusFileRun {};

TEST_F(StatusFileSoak, IdleDaemonRewritesTheFileEveryHeartbeat)
{
    icap_test_server_t& one = add_server();
    std::string config =
        std::string(kTraceAll) + kFilterOn + "icap_status_file " + path("zz.prom") + "\n" + filter_line(one.port());
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 1));
    serve_ok(1);
    ASSERT_TRUE(wait_row(one, [](const status_server_t& r) { return r.get("replies_total/204") == 1; }));

    // The figures without the time line, and the time the file says it was written.
    auto figures = [](const std::string& text) {
        std::string out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("zeb_zudid_status_timestamp_seconds", 0) != 0) {
                out += line + "\n";
            }
        }
        return out;
    };
    auto written = [&] { return status_daemon(samples_of(path("zz.prom")), "status_timestamp_seconds"); };
    // Two writes in a row with the same figures: the second is a heartbeat.
    std::string before = read_file(path("zz.prom"));
    double t0 = written();
    std::string after;
    double t1 = 0;
    for (int tries = 0; tries < 3; tries++) {
        ASSERT_TRUE(wait_until([&] { return written() > t0; }, 3 * 10 * 1000)) << "the file was not rewritten";
        after = read_file(path("zz.prom"));
        t1 = written();
        if (figures(after) == figures(before)) {
            break;
        }
        before = after;  // a late change (the probe's figures): wait for the next write
        t0 = t1;
    }
    EXPECT_EQ(figures(after), figures(before));
    EXPECT_GE(t1 - t0, 10);
    EXPECT_LE(t1 - t0, 15);
    struct stat st;
    ASSERT_EQ(stat(path("zz.prom").c_str(), &st), 0);
    EXPECT_GE((double)st.st_mtime, t1 - 1);  // the file's own time moves too
    EXPECT_EQ(finish(), 0);
}

// Whole-daemon throughput: the real zeb-zudid with four test ICAP servers that answer
// every REQMOD with 204, driven by the parent client with a window of requests in
// flight. Reports requests per second and the p50 / p99 latency from writing a
// request to reading its reply.
//
// Args: requests measured, window (requests in flight at most), kind. Kind 2 goes to
// the filter servers only; kind 0 is passed on by the filter's 204 to four virus
// servers, so each request makes both round trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "parent/parent_client.h"
#include "tests/kit/icap_test_server.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kServers = 4;
constexpr int kWarmup = 500;
constexpr int kWaitMs = 10000;

const char kGet[] =
    "GET http://www.example.com/index.html HTTP/1.1\r\nHost: www.example.com\r\n"
    "User-Agent: bench\r\nAccept: */*\r\n\r\n";

struct daemon_run_t {
    std::string dir;
    std::vector<std::unique_ptr<icap_test_server_t>> servers;
    parent_client_t parent;
    std::string error;

    ~daemon_run_t()
    {
        parent.close_stdin();
        int status = 0;
        parent.wait_exit(&status, kWaitMs);
        for (auto& s : servers) {
            s->stop();
        }
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }

    // With status set, the daemon writes its status file into its folder.
    // Starts kServers test servers that answer 204 and adds a line for each:
    // KEY 127.0.0.1 PORT FIELDS.
    bool add_servers(std::string* config, const char* key, const char* fields)
    {
        for (int i = 0; i < kServers; i++) {
            auto s = std::make_unique<icap_test_server_t>();
            s->set_default(icap_action_t::send(icap_reply_204()));
            if (s->start() != 0) {
                error = "test ICAP server did not start";
                return false;
            }
            *config += std::string(key) + " 127.0.0.1 " + std::to_string(s->port()) + " " + fields + "\n";
            servers.push_back(std::move(s));
        }
        return true;
    }

    bool start(int kind, bool status = false)
    {
        char tmpl[] = "/tmp/zz-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error = "mkdtemp failed";
            return false;
        }
        dir = tmpl;
        std::string config = "main_used_icapfilter on\n";
        if (status) {
            config += "icap_status_file " + dir + "/zz.prom\n";
        }
        // selection 1 with weight 1: the requests are spread by weight
        if (!add_servers(&config, "icap_servers", "reqmod 50 1 1 off on 0 off off off")) {
            return false;
        }
        if (kind == 0) {
            config += "main_used_virus on\n";
            if (!add_servers(&config, "icap_v_servers", "avscan 50 1 1 on off")) {
                return false;
            }
        }
        std::ofstream(dir + "/zudid.conf") << config;
        std::vector<std::string> env = {"ZEB_ZUDID_TRACE_DIR=" + dir, "ZEB_ZUDID_MAIL_LOG=" + dir + "/mail_log"};
        if (parent.spawn(ZZ_BINARY_DIR "/zeb-zudid", {dir + "/zudid.conf"}, env) != PARENT_OK) {
            error = "daemon did not spawn";
            return false;
        }
        std::string text;
        if (parent.read_confirm(&text, kWaitMs) != PARENT_OK) {
            error = "daemon start-up refused: " + text;
            return false;
        }
        return true;
    }

    // Sends n requests, at most window in flight; latencies in microseconds by id.
    bool run(int n, int window, int kind, std::vector<double>* latency)
    {
        std::vector<steady::time_point> sent_at(static_cast<size_t>(n));
        latency->assign(static_cast<size_t>(n), 0.0);
        int sent = 0;
        int received = 0;
        parent_request_t r;
        r.http_text = kGet;
        r.kind = kind;
        while (received < n) {
            while (sent < n && sent - received < window) {
                r.id = static_cast<uint32_t>(sent);
                sent_at[static_cast<size_t>(sent)] = steady::now();
                if (parent.send(parent_build_request(r), kWaitMs) != PARENT_OK) {
                    error = "send failed";
                    return false;
                }
                sent++;
            }
            parent_reply_t reply;
            if (parent.read_reply(&reply, kWaitMs) != PARENT_OK) {
                error = "no reply in time";
                return false;
            }
            if (reply.head.result != ICAP_RESULT_REQUEST || reply.head.id < 0 || reply.head.id >= n) {
                error = "unexpected reply (result " + std::to_string(reply.head.result) + ")";
                return false;
            }
            size_t id = static_cast<size_t>(reply.head.id);
            (*latency)[id] = std::chrono::duration<double, std::micro>(steady::now() - sent_at[id]).count();
            received++;
        }
        return true;
    }
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[at];
}

void BM_Daemon204(benchmark::State& state)
{
    int n = static_cast<int>(state.range(0));
    int window = static_cast<int>(state.range(1));
    int kind = static_cast<int>(state.range(2));
    daemon_run_t d;
    std::vector<double> latency;
    if (!d.start(kind) || !d.run(kWarmup, window, kind, &latency)) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    double seconds = 0;
    for (auto _ : state) {
        steady::time_point t0 = steady::now();
        if (!d.run(n, window, kind, &latency)) {
            state.SkipWithError(d.error.c_str());
            return;
        }
        seconds = std::chrono::duration<double>(steady::now() - t0).count();
        state.SetIterationTime(seconds);
    }
    state.counters["req_per_s"] = static_cast<double>(n) / seconds;
    state.counters["p50_us"] = percentile(latency, 0.50);
    state.counters["p99_us"] = percentile(latency, 0.99);
}
// CPU seconds (user + system) process pid has used, from /proc; 0 when unreadable.
double proc_cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields after it are counted from its ')'.
    size_t at = text.rfind(')');
    if (at == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(at + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The status file's cost: two daemons, one writing it and one not, measured in
// alternate rounds so that both see the same machine; medians of the rounds.
// Args: requests per round, window, kind.
void BM_DaemonStatusFile(benchmark::State& state)
{
    constexpr int kRounds = 9;
    int n = static_cast<int>(state.range(0));
    int window = static_cast<int>(state.range(1));
    int kind = static_cast<int>(state.range(2));
    daemon_run_t off, on;
    std::vector<double> latency;
    if (!off.start(kind, false) || !on.start(kind, true) || !off.run(kWarmup, window, kind, &latency) ||
        !on.run(kWarmup, window, kind, &latency)) {
        state.SkipWithError((off.error + on.error).c_str());
        return;
    }
    std::vector<double> rate_off, rate_on;
    double cpu_before_off = proc_cpu_seconds(off.parent.pid()), cpu_before_on = proc_cpu_seconds(on.parent.pid());
    for (auto _ : state) {
        for (int round = 0; round < kRounds; round++) {
            for (daemon_run_t* d : {&off, &on}) {
                steady::time_point t0 = steady::now();
                if (!d->run(n, window, kind, &latency)) {
                    state.SkipWithError(d->error.c_str());
                    return;
                }
                double seconds = std::chrono::duration<double>(steady::now() - t0).count();
                (d == &off ? rate_off : rate_on).push_back(static_cast<double>(n) / seconds);
            }
        }
        state.SetIterationTime(1);
    }
    std::error_code ec;
    if (!std::filesystem::exists(on.dir + "/zz.prom", ec)) {
        state.SkipWithError("the status file was not written");
        return;
    }
    double requests = static_cast<double>(n) * kRounds;
    double cpu_off = (proc_cpu_seconds(off.parent.pid()) - cpu_before_off) / requests * 1e6;
    double cpu_on = (proc_cpu_seconds(on.parent.pid()) - cpu_before_on) / requests * 1e6;
    state.counters["off_cpu_us_per_req"] = cpu_off;
    state.counters["on_cpu_us_per_req"] = cpu_on;
    double median_off = percentile(rate_off, 0.5), median_on = percentile(rate_on, 0.5);
    state.counters["off_req_per_s"] = median_off;
    state.counters["on_req_per_s"] = median_on;
    state.counters["cost_pct"] = 100.0 * (median_off - median_on) / median_off;
}
BENCHMARK(BM_DaemonStatusFile)
    ->ArgNames({"requests", "window", "kind"})
    ->Args({20000, 16, 2})
    ->Args({20000, 16, 0})
    ->Iterations(1)
    ->UseManualTime();

BENCHMARK(BM_Daemon204)
    ->ArgNames({"requests", "window", "kind"})
    ->Args({20000, 1, 2})
    ->Args({20000, 16, 2})
    ->Args({20000, 128, 2})
    ->Args({20000, 1, 0})
    ->Args({20000, 16, 0})
    ->Args({20000, 128, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

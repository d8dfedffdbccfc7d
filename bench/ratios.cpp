// zeb-zudid-ratios: the daemon against a direct client, side by side, in one run.
// Each row starts a zero-cost ICAP server, measures the real daemon driven by the
// parent client, then a direct client sending the same REQMOD bytes to the same
// server, back to back; then counts the daemon's system calls with strace. Prints
// one table and the goals with PASS or FAIL.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "ratios_daemon.h"
#include "ratios_direct.h"
#include "ratios_server.h"

namespace {

constexpr int RATIO_WARMUP = 500;
constexpr int RATIO_STRACE_REQUESTS = 2000;
constexpr int RATIO_BUSY = 16;
constexpr int RATIO_OPEN = 1024;

struct ratio_options_t {
    std::string daemon = ZZ_BINARY_DIR "/zeb-zudid";
    int requests = 20000;
    int rounds = 3;
    bool strace = true;
};

// One measurement of a row: the daemon, then the direct client, back to back.
struct ratio_round_t {
    ratio_figures_t daemon;
    ratio_figures_t direct;
    ratio_figures_t base;  // open > 0: the daemon with only in_flight open, measured next
    int open_warm = 0;     // connections open after the warm-up
    int open_seen = 0;     // and after the measured run
};

// A row's figures, each the median over its rounds (a ratio is taken per round).
struct ratio_summary_t {
    double rate_daemon, rate_direct, speed;
    double p50_daemon, p50_direct, p99_daemon, p99_direct;
    double cpu_daemon, cpu_direct, cpu_ratio;
    double cpu_base, open_ratio;
    int open_warm, open_seen;
};

// One line of the table.
struct ratio_row_t {
    const char* name;
    int kind;
    int in_flight;
    int open;  // > 0: this many connections held open before measuring
    std::vector<ratio_round_t> rounds;
    ratio_syscalls_t syscalls;
    ratio_summary_t sum{};
    std::string error;
};

double ratio_percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (double)(v.size() - 1))];
}

double ratio_rate(const ratio_figures_t& f) { return f.seconds > 0 ? (double)f.latency_us.size() / f.seconds : 0; }

double ratio_cpu_us(const ratio_figures_t& f)
{
    return f.latency_us.empty() ? 0 : f.cpu_ns / 1000.0 / (double)f.latency_us.size();
}

// Requests measured in a row: enough windows that filling and draining the last
// one weighs little.
int ratio_requests(const ratio_options_t& o, const ratio_row_t* row)
{
    return std::max(o.requests, 10 * row->in_flight);
}

// The daemon side of a row: warm-up (holding 204s back until `open` connections
// exist, when asked), the measured run, then strace on the same daemon.
bool ratio_measure_daemon(const ratio_options_t& o, ratio_row_t* row, ratio_round_t* round, zc_server_t* zc,
                          ratio_figures_t* out, int open, bool count_calls)
{
    ratio_daemon_t d;
    ratio_setup_t s;
    s.kind = row->kind;
    s.filter_port = zc->port;
    s.virus_port = zc->port;
    // a few spare for the OPTIONS probe
    s.max_conns = std::max(open, row->in_flight) + 4;
    s.max_events = std::max(4000, row->in_flight);
    if (!ratio_daemon_start(&d, o.daemon, s)) {
        row->error = d.error;
        return false;
    }
    // the OPTIONS answers lift the daemon's connection limit: wait for them
    long probes = row->kind == 0 ? 2 : 1;
    for (int waited = 0; zc->shared->options.load() < probes && waited < 5000; waited += 5) {
        usleep(5000);
    }
    ratio_figures_t warm;
    if (open > 0) {
        zc->shared->hold.store(open);
        if (!ratio_daemon_run(&d, 0, open, open, &warm)) {
            row->error = "warm-up to " + std::to_string(open) + " open: " + warm.error;
            return false;
        }
        round->open_warm = zc->shared->open.load();
    }
    int warmup = std::max(RATIO_WARMUP, row->in_flight);
    if (!ratio_daemon_run(&d, warmup, ratio_requests(o, row), row->in_flight, out)) {
        row->error = "through daemon: " + out->error;
        return false;
    }
    if (open > 0) {
        round->open_seen = zc->shared->open.load();
    }
    if (count_calls && o.strace) {
        row->syscalls = ratio_strace(&d, std::max(RATIO_STRACE_REQUESTS, 2 * row->in_flight), row->in_flight);
    } else if (count_calls) {
        row->syscalls.note = "strace skipped (--no-strace)";
    }
    return true;
}

// One round of a row; system calls are counted in the first round only.
void ratio_measure(const ratio_options_t& o, const std::vector<std::string>& captured, ratio_row_t* row)
{
    zc_server_t zc;
    if (zc_server_start(&zc) != 0) {
        row->error = "zero-cost server did not start";
        return;
    }
    ratio_round_t& r = row->rounds.emplace_back();
    std::vector<std::string> legs = ratio_aim_legs(captured, zc.port);
    int warmup = std::max(RATIO_WARMUP, row->in_flight);
    bool ok = ratio_measure_daemon(o, row, &r, &zc, &r.daemon, row->open, row->rounds.size() == 1);
    if (ok && !direct_run(zc.port, legs, row->in_flight, warmup, ratio_requests(o, row), &r.direct)) {
        row->error = "direct: " + r.direct.error;
        ok = false;
    }
    if (ok && row->open > 0) {
        ok = ratio_measure_daemon(o, row, &r, &zc, &r.base, 0, false);
    }
    if (zc.shared->bad.load() != 0) {
        row->error = "the zero-cost server saw " + std::to_string(zc.shared->bad.load()) + " requests it cannot answer";
    }
    zc_server_stop(&zc);
}

double ratio_median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double ratio_div(double a, double b) { return b > 0 ? a / b : 0; }

void ratio_summarize(ratio_row_t* row)
{
    constexpr int N = 12;
    std::vector<double> v[N];
    for (const ratio_round_t& r : row->rounds) {
        double x[N] = {ratio_rate(r.daemon),
                       ratio_rate(r.direct),
                       ratio_div(ratio_rate(r.daemon), ratio_rate(r.direct)),
                       ratio_percentile(r.daemon.latency_us, 0.5),
                       ratio_percentile(r.direct.latency_us, 0.5),
                       ratio_percentile(r.daemon.latency_us, 0.99),
                       ratio_percentile(r.direct.latency_us, 0.99),
                       ratio_cpu_us(r.daemon),
                       ratio_cpu_us(r.direct),
                       ratio_div(ratio_cpu_us(r.daemon), ratio_cpu_us(r.direct)),
                       ratio_cpu_us(r.base),
                       ratio_div(ratio_cpu_us(r.daemon), ratio_cpu_us(r.base))};
        for (int i = 0; i < N; i++) {
            v[i].push_back(x[i]);
        }
    }
    ratio_summary_t& s = row->sum;
    double* out[N] = {&s.rate_daemon, &s.rate_direct, &s.speed,      &s.p50_daemon, &s.p50_direct, &s.p99_daemon,
                      &s.p99_direct,  &s.cpu_daemon,  &s.cpu_direct, &s.cpu_ratio,  &s.cpu_base,   &s.open_ratio};
    for (int i = 0; i < N; i++) {
        *out[i] = ratio_median(v[i]);
    }
    // the fewest connections any round held open, so a short round is not hidden
    s.open_warm = row->rounds.empty() ? 0 : row->rounds[0].open_warm;
    s.open_seen = row->rounds.empty() ? 0 : row->rounds[0].open_seen;
    for (const ratio_round_t& r : row->rounds) {
        s.open_warm = std::min(s.open_warm, r.open_warm);
        s.open_seen = std::min(s.open_seen, r.open_seen);
    }
}

// One decimal, as the table shows system calls.
std::string ratio_one_decimal(double a)
{
    char out[64];
    snprintf(out, sizeof(out), "%.1f", a);
    return out;
}

void ratio_print_table(const std::vector<ratio_row_t>& rows)
{
    printf(
        "| row | req/s daemon | req/s direct | ratio | p50 µs daemon / direct | p99 µs daemon / direct |"
        " CPU µs/req daemon | CPU µs/req direct | ratio | syscalls/req daemon |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const ratio_row_t& r : rows) {
        if (!r.error.empty()) {
            printf("| %s | FAILED: %s |||||||||\n", r.name, r.error.c_str());
            continue;
        }
        const ratio_summary_t& m = r.sum;
        std::string calls = r.syscalls.measured ? ratio_one_decimal(r.syscalls.per_request) : "n/a";
        printf("| %s | %.0f | %.0f | %.2f | %.0f / %.0f | %.0f / %.0f | %.1f | %.1f | %.2f | %s |\n", r.name,
               m.rate_daemon, m.rate_direct, m.speed, m.p50_daemon, m.p50_direct, m.p99_daemon, m.p99_direct,
               m.cpu_daemon, m.cpu_direct, m.cpu_ratio, calls.c_str());
    }
    printf("\n");
    for (const ratio_row_t& r : rows) {
        if (r.error.empty() && r.open > 0) {
            const ratio_summary_t& m = r.sum;
            printf(
                "%s: at least %d connections open after the warm-up, %d after measuring; daemon CPU %.1f µs/req "
                "against %.1f µs/req with only %d open (measured next to it): ratio %.2f\n",
                r.name, m.open_warm, m.open_seen, m.cpu_daemon, m.cpu_base, r.in_flight, m.open_ratio);
        }
    }
    for (const ratio_row_t& r : rows) {
        if (r.error.empty() && (r.syscalls.measured || !r.syscalls.note.empty())) {
            printf("syscalls, %s: %s\n", r.name,
                   r.syscalls.measured ? r.syscalls.top.c_str() : r.syscalls.note.c_str());
        }
    }
    printf("\n");
}

const ratio_row_t* ratio_find(const std::vector<ratio_row_t>& rows, int kind, int in_flight, int open)
{
    for (const ratio_row_t& r : rows) {
        if (r.kind == kind && r.in_flight == in_flight && r.open == open && r.error.empty()) {
            return &r;
        }
    }
    return nullptr;
}

// One goal line; a row that failed to measure makes the goal FAIL.
bool ratio_goal(const char* what, const ratio_row_t* row, double value, bool at_most, double limit)
{
    bool pass = row != nullptr && (at_most ? value <= limit : value >= limit);
    if (row == nullptr) {
        printf("FAIL  %s: not measured\n", what);
    } else {
        printf("%s  %s: %.2f (goal %s %.2f)\n", pass ? "PASS" : "FAIL", what, value, at_most ? "<=" : ">=", limit);
    }
    return pass;
}

double ratio_speed(const ratio_row_t* r) { return r == nullptr ? 0 : r->sum.speed; }

void ratio_print_goals(const std::vector<ratio_row_t>& rows)
{
    const ratio_row_t* k2_1 = ratio_find(rows, 2, 1, 0);
    const ratio_row_t* k2_16 = ratio_find(rows, 2, 16, 0);
    const ratio_row_t* k2_64 = ratio_find(rows, 2, 64, 0);
    const ratio_row_t* k2_4000 = ratio_find(rows, 2, 4000, 0);
    const ratio_row_t* k0_16 = ratio_find(rows, 0, 16, 0);
    const ratio_row_t* open = ratio_find(rows, 2, RATIO_BUSY, RATIO_OPEN);
    if (open != nullptr && open->sum.open_warm < RATIO_OPEN) {
        printf("(%s: only %d connections were open, so that goal is not measured)\n", open->name, open->sum.open_warm);
        open = nullptr;
    }
    int pass = 0;
    pass += ratio_goal("req/s daemon / direct, 1 in flight", k2_1, ratio_speed(k2_1), false, 0.5);
    pass += ratio_goal("req/s daemon / direct, 16 in flight", k2_16, ratio_speed(k2_16), false, 0.85);
    pass += ratio_goal("req/s daemon / direct, 64 in flight", k2_64, ratio_speed(k2_64), false, 0.95);
    pass += ratio_goal("kind 0 req/s daemon / direct (both round trips), 16 in flight", k0_16, ratio_speed(k0_16),
                       false, 0.7);
    pass += ratio_goal("CPU/req daemon / direct, 16 in flight", k2_16, k2_16 ? k2_16->sum.cpu_ratio : 0, true, 1.1);
    pass += ratio_goal("daemon CPU/req, 16 busy among 1024 open / 16 open", open, open ? open->sum.open_ratio : 0, true,
                       1.2);
    const ratio_row_t* both = k2_4000 != nullptr && k2_64 != nullptr ? k2_4000 : nullptr;
    pass += ratio_goal("daemon CPU/req, 4000 in flight / 64 in flight", both,
                       both ? ratio_div(k2_4000->sum.cpu_daemon, k2_64->sum.cpu_daemon) : 0, true, 1.0);
    printf("%d of 7 goals met\n", pass);
}

bool ratio_parse_args(int argc, char** argv, ratio_options_t* o)
{
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--no-strace") {
            o->strace = false;
        } else if (a == "--daemon" && i + 1 < argc) {
            o->daemon = argv[++i];
        } else if ((a == "--requests" || a == "--rounds") && i + 1 < argc) {
            std::string_view v = argv[++i];
            int* n = a == "--rounds" ? &o->rounds : &o->requests;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *n);
            if (ec != std::errc() || end != v.data() + v.size() || *n < (a == "--rounds" ? 1 : 100)) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    ratio_options_t o;
    if (!ratio_parse_args(argc, argv, &o)) {
        fprintf(
            stderr,
            "usage: zeb-zudid-ratios [--daemon PATH] [--requests N (>= 100, default 20000)] [--rounds R (default 3)]"
            " [--no-strace]\n");
        return 2;
    }
    // 4000 connections on each side of the loopback
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    std::vector<std::string> captured[3];
    for (int kind : {2, 0}) {
        std::string error;
        if (!ratio_capture_legs(o.daemon, kind, &captured[kind], &error)) {
            fprintf(stderr, "zeb-zudid-ratios: %s\n", error.c_str());
            return 1;
        }
    }
    std::vector<ratio_row_t> rows = {
        {"kind 2, 1 in flight", 2, 1, 0, {}, {}, {}, {}},
        {"kind 2, 16 in flight", 2, 16, 0, {}, {}, {}, {}},
        {"kind 2, 64 in flight", 2, 64, 0, {}, {}, {}, {}},
        {"kind 2, 4000 in flight", 2, 4000, 0, {}, {}, {}, {}},
        {"kind 0, 1 in flight", 0, 1, 0, {}, {}, {}, {}},
        {"kind 0, 16 in flight", 0, 16, 0, {}, {}, {}, {}},
        {"kind 0, 64 in flight", 0, 64, 0, {}, {}, {}, {}},
        {"kind 0, 4000 in flight", 0, 4000, 0, {}, {}, {}, {}},
        {"kind 2, 16 busy among 1024 open", 2, RATIO_BUSY, RATIO_OPEN, {}, {}, {}, {}},
    };
    char when[64];
    time_t now = time(nullptr);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M", localtime(&now));
    printf("zeb-zudid-ratios %s: %d requests per row, median of %d rounds, %ld cores, daemon %s\n\n", when, o.requests,
           o.rounds, sysconf(_SC_NPROCESSORS_ONLN), o.daemon.c_str());
    // rounds go over all rows in turn, so a noisy minute touches one round of each
    bool failed = false;
    for (int round = 0; round < o.rounds; round++) {
        for (ratio_row_t& r : rows) {
            if (!r.error.empty()) {
                continue;
            }
            fprintf(stderr, "round %d: %s ...\n", round + 1, r.name);
            ratio_measure(o, captured[r.kind], &r);
            if (!r.error.empty()) {
                fprintf(stderr, "zeb-zudid-ratios: %s: %s\n", r.name, r.error.c_str());
                failed = true;
            }
        }
    }
    for (ratio_row_t& r : rows) {
        ratio_summarize(&r);
    }
    ratio_print_table(rows);
    ratio_print_goals(rows);
    return failed ? 1 : 0;
}

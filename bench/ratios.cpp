// zeb-zudid-ratios: the daemon against a direct client, side by side, in one run.
// Each row starts a zero-cost ICAP server, measures the real daemon driven by the
// parent client, then a direct client sending the same REQMOD bytes to the same
// server, back to back; then counts the daemon's system calls with strace. The tls
// row does the same over TLS and then measures the daemon on plain text next to
// it. Prints one table and the goals with PASS or FAIL.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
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
constexpr int RATIO_TLS_IN_FLIGHT = 16;

// The slow-server rows: four servers, or three and one that answers late.
constexpr int RATIO_SLOW_SERVERS = 4;
constexpr int RATIO_SLOW_MS = 200;
constexpr int RATIO_SLOW_IN_FLIGHT = 16;
// The queue bound is the group's socket timer; written into both configurations.
constexpr int RATIO_QUEUE_BOUND_MS = 15000;

struct ratio_options_t {
    std::string daemon = ZZ_BINARY_DIR "/zeb-zudid";
    int requests = 20000;
    int rounds = 3;
    bool strace = true;
    bool direct_rows = true;  // the daemon against a direct client
    bool slow_rows = true;    // one slow server among four
    bool tls_rows = true;     // the daemon over TLS against a direct TLS client
    int slow_max = 4;         // connection limit of each server line in the slow rows
    int slow_seconds = 5;     // length of each timed run of the slow rows
    std::string row;          // only the direct rows whose name holds this, when set
    std::string relay;        // when set: this relay in the daemon's place (direct rows only)
};

// A timed run stops at this many requests a second, whatever its length.
constexpr int RATIO_SLOW_RATE_CAP = 200000;

// One measurement of a row: the daemon, then the direct client, back to back.
struct ratio_round_t {
    ratio_figures_t daemon;
    ratio_figures_t direct;
    ratio_figures_t base;         // measured next: open > 0, the daemon with only in_flight open; tls, over plain text
    int open_warm = 0;            // connections open after the warm-up
    int open_seen = 0;            // and after the measured run
    ratio_figures_t direct_base;  // tls: the direct client over plain text, the library's own cost beside it
    long handshakes = 0;          // tls: handshakes the server completed in the round (daemon and direct)
    long resumed = 0;             // of them, with a resumed session
};

// A row's figures, each the median over its rounds (a ratio is taken per round).
struct ratio_summary_t {
    double rate_daemon, rate_direct, speed;
    double p50_daemon, p50_direct, p99_daemon, p99_direct;
    double cpu_daemon, cpu_direct, cpu_ratio;
    double user_daemon, sys_daemon, user_direct, sys_direct;
    double cpu_base, base_ratio;
    double direct_base_ratio;  // tls: the direct client's CPU/req over TLS / over plain text
    double base_speed;         // tls: req/s daemon / direct over plain text, measured next to it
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
    const test_ca_t* tls = nullptr;                      // the tls row: servers and both clients over TLS with this CA
    const std::vector<std::string>* captured = nullptr;  // the REQMOD bytes of its requests, not yet aimed
};

double ratio_percentile(std::vector<double> v, double p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (double)(v.size() - 1))];
}

double ratio_rate(const ratio_figures_t& f)
{
    double done = f.completed >= 0 ? (double)f.completed : (double)f.latency_us.size();
    return f.seconds > 0 ? done / f.seconds : 0;
}

double ratio_cpu_us(const ratio_figures_t& f)
{
    return f.latency_us.empty() ? 0 : f.cpu_ns / 1000.0 / (double)f.latency_us.size();
}

// The user or the system part of the CPU per request, in µs.
double ratio_part_us(const ratio_figures_t& f, bool user)
{
    return f.latency_us.empty() ? 0 : (user ? f.user_ns : f.sys_ns) / 1000.0 / (double)f.latency_us.size();
}

// Requests measured in a row: enough windows that filling and draining the last
// one weighs little.
int ratio_requests(const ratio_options_t& o, int in_flight) { return std::max(o.requests, 10 * in_flight); }

// The daemon side of a row: warm-up (holding 204s back until `open` connections
// exist, when asked), the measured run, then strace on the same daemon.
bool ratio_measure_daemon(const ratio_options_t& o, ratio_row_t* row, ratio_round_t* round, zc_server_t* zc,
                          ratio_figures_t* out, int open, bool count_calls, bool tls)
{
    ratio_daemon_t d;
    ratio_setup_t s;
    s.kind = row->kind;
    if (!o.relay.empty()) {
        s.relay_legs = ratio_aim_legs(*row->captured, zc->port);
    }
    if (tls) {
        s.tls_words = ratio_tls_words(*row->tls);
    }
    s.filter_port = zc->port;
    s.virus_port = zc->port;
    // a few spare for the OPTIONS probe
    s.max_conns = std::max(open, row->in_flight) + 4;
    s.max_events = std::max(4000, row->in_flight);
    if (!ratio_daemon_start(&d, o.relay.empty() ? o.daemon : o.relay, s)) {
        row->error = d.error;
        return false;
    }
    // the OPTIONS answers lift the daemon's connection limit: wait for them (the relay sends none)
    long probes = !o.relay.empty() ? 0 : row->kind == 0 ? 2 : 1;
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
    if (!ratio_daemon_run(&d, warmup, ratio_requests(o, row->in_flight), row->in_flight, out)) {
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
// The daemon and the direct client over plain text for the tls row, on a plain
// zero-cost server of its own.
bool ratio_measure_plain(const ratio_options_t& o, const std::vector<std::string>& captured, ratio_row_t* row,
                         ratio_round_t* r)
{
    zc_server_t plain;
    if (zc_server_start(&plain) != 0) {
        row->error = "zero-cost server did not start";
        return false;
    }
    bool ok = ratio_measure_daemon(o, row, r, &plain, &r->base, 0, false, false);
    if (ok && !direct_run(plain.port, ratio_aim_legs(captured, plain.port), row->in_flight,
                          std::max(RATIO_WARMUP, row->in_flight), ratio_requests(o, row->in_flight), &r->direct_base,
                          nullptr)) {
        row->error = "direct over plain text: " + r->direct_base.error;
        ok = false;
    }
    if (plain.shared->bad.load() != 0) {
        row->error = "the plain zero-cost server saw " + std::to_string(plain.shared->bad.load()) + " bad requests";
        ok = false;
    }
    zc_server_stop(&plain);
    return ok;
}

void ratio_measure(const ratio_options_t& o, const std::vector<std::string>& captured, ratio_row_t* row)
{
    zc_server_t zc;
    zc_options_t zo;
    direct_tls_t dt;
    if (row->tls != nullptr) {
        zo.tls_cert = row->tls->server_cert;
        zo.tls_key = row->tls->server_key;
        dt.ca_file = row->tls->ca_cert;
        dt.name = "localhost";
    }
    if (zc_server_start(&zc, zo) != 0) {
        row->error = "zero-cost server did not start";
        return;
    }
    ratio_round_t& r = row->rounds.emplace_back();
    row->captured = &captured;
    std::vector<std::string> legs = ratio_aim_legs(captured, zc.port);
    int warmup = std::max(RATIO_WARMUP, row->in_flight);
    bool tls = row->tls != nullptr;
    bool ok = ratio_measure_daemon(o, row, &r, &zc, &r.daemon, row->open, row->rounds.size() == 1, tls);
    if (ok && !direct_run(zc.port, legs, row->in_flight, warmup, ratio_requests(o, row->in_flight), &r.direct,
                          tls ? &dt : nullptr)) {
        row->error = "direct: " + r.direct.error;
        ok = false;
    }
    if (ok && row->open > 0) {
        ok = ratio_measure_daemon(o, row, &r, &zc, &r.base, 0, false, tls);
    }
    r.handshakes = zc.shared->handshakes.load();
    r.resumed = zc.shared->resumed.load();
    if (ok && tls) {
        ratio_measure_plain(o, captured, row, &r);  // a failure is left in row->error
    }
    if (zc.shared->bad.load() != 0) {
        row->error = "the zero-cost server saw " + std::to_string(zc.shared->bad.load()) + " requests it cannot answer";
    }
    zc_server_stop(&zc);
}

// ---- One slow server among four ----

// One round of a slow row: the same daemon binary with four healthy servers, and
// with three of them and the slow one, back to back.
struct slow_round_t {
    ratio_figures_t healthy;
    ratio_figures_t slow;
    double wait_max_ms[2] = {0, 0};  // longest wait for a connection: healthy, one slow
    long over_bound[2] = {0, 0};     // requests that waited longer than the queue bound
    long unseen = 0;                 // measured requests no server stamped (should stay 0)
    double slow_share = 0;           // share of the REQMODs the slow server got
};

struct slow_row_t {
    const char* name;
    int in_flight;
    std::vector<slow_round_t> rounds;
    std::string error;
    // medians over the rounds, and the worst wait over all of them
    double rate_healthy = 0, rate_slow = 0, speed = 0;
    double p50_healthy = 0, p50_slow = 0, p99_healthy = 0, p99_slow = 0, p99_ratio = 0;
    double wait_max_ms[2] = {0, 0};
    long over_bound[2] = {0, 0};
    long unseen = 0;
    double slow_share = 0;
};

// Requests a timed run may send at most.
int slow_requests(const ratio_options_t& o) { return RATIO_SLOW_RATE_CAP * o.slow_seconds; }

// Wait for a connection of each measured request: from its write to the daemon's
// pipe to its arrival at the server that answered it.
void slow_waits(const ratio_figures_t& f, const zc_arrivals_t& a, int warmup, double* max_ms, long* over, long* unseen)
{
    *max_ms = 0;
    *over = 0;
    for (size_t id = (size_t)warmup; id < f.sent_ns.size() && id < a.cap; id++) {
        if (f.sent_ns[id] == 0) {
            continue;  // never sent: the run's time budget ended first
        }
        int64_t at = a.at[id].load(std::memory_order_relaxed);
        if (at == 0) {
            (*unseen)++;
            continue;
        }
        double ms = (double)(at - f.sent_ns[id]) / 1e6;
        *max_ms = std::max(*max_ms, ms);
        *over += ms > RATIO_QUEUE_BOUND_MS ? 1 : 0;
    }
}

// One daemon over servers (indexes into zc), measured; false with row->error set.
bool slow_run(const ratio_options_t& o, slow_row_t* row, zc_server_t* zc, const std::vector<int>& servers,
              zc_arrivals_t* arrivals, ratio_figures_t* out, double* wait_max_ms, long* over, long* unseen)
{
    ratio_daemon_t d;
    ratio_setup_t s;
    s.kind = 2;
    for (int i : servers) {
        s.filter_ports.push_back(zc[i].port);
    }
    s.max_conns = o.slow_max;
    s.socket_timer_ms = RATIO_QUEUE_BOUND_MS;
    s.tag_ids = true;
    std::vector<long> probes;
    probes.reserve(servers.size());
    for (int i : servers) {
        probes.push_back(zc[i].shared->options.load());
    }
    if (!ratio_daemon_start(&d, o.daemon, s)) {
        row->error = d.error;
        return false;
    }
    // every server's OPTIONS answered before measuring
    for (size_t k = 0; k < servers.size(); k++) {
        for (int waited = 0; zc[servers[k]].shared->options.load() <= probes[k] && waited < 5000; waited += 5) {
            usleep(5000);
        }
    }
    zc_arrivals_clear(arrivals);
    int warmup = std::max(RATIO_WARMUP, row->in_flight);
    if (!ratio_daemon_run(&d, warmup, slow_requests(o), row->in_flight, out, o.slow_seconds)) {
        row->error = "through daemon: " + out->error;
        return false;
    }
    slow_waits(*out, *arrivals, warmup, wait_max_ms, over, unseen);
    return true;
}

// One round of a slow row; the order of the two runs alternates from round to round.
void slow_measure(const ratio_options_t& o, slow_row_t* row)
{
    // servers 0..3 healthy, 4 the slow one
    zc_server_t zc[RATIO_SLOW_SERVERS + 1];
    zc_arrivals_t arrivals;
    int warmup = std::max(RATIO_WARMUP, row->in_flight);
    if (zc_arrivals_map(&arrivals, (size_t)warmup + (size_t)slow_requests(o)) != 0) {
        row->error = "no shared memory for the arrival stamps";
        return;
    }
    for (int i = 0; i <= RATIO_SLOW_SERVERS && row->error.empty(); i++) {
        zc_options_t zo;
        zo.delay_ms = i == RATIO_SLOW_SERVERS ? RATIO_SLOW_MS : 0;
        zo.arrivals = &arrivals;
        if (zc_server_start(&zc[i], zo) != 0) {
            row->error = "zero-cost server did not start";
        }
    }
    slow_round_t& r = row->rounds.emplace_back();
    std::vector<int> healthy = {0, 1, 2, 3};
    std::vector<int> one_slow = {0, 1, 2, RATIO_SLOW_SERVERS};
    bool slow_first = row->rounds.size() % 2 == 0;
    for (int k = 0; k < 2 && row->error.empty(); k++) {
        bool slow = (k == 0) == slow_first;
        int w = slow ? 1 : 0;
        long before = zc[RATIO_SLOW_SERVERS].shared->reqmods.load();
        long before_all = 0;
        for (int i : one_slow) {
            before_all += zc[i].shared->reqmods.load();
        }
        if (!slow_run(o, row, zc, slow ? one_slow : healthy, &arrivals, slow ? &r.slow : &r.healthy, &r.wait_max_ms[w],
                      &r.over_bound[w], &r.unseen)) {
            break;
        }
        if (slow) {
            long all = -before_all;
            for (int i : one_slow) {
                all += zc[i].shared->reqmods.load();
            }
            r.slow_share = all > 0 ? (double)(zc[RATIO_SLOW_SERVERS].shared->reqmods.load() - before) / (double)all : 0;
        }
    }
    for (zc_server_t& z : zc) {
        if (z.shared != nullptr && z.shared->bad.load() != 0 && row->error.empty()) {
            row->error =
                "a zero-cost server saw " + std::to_string(z.shared->bad.load()) + " requests it cannot answer";
        }
        zc_server_stop(&z);
    }
    zc_arrivals_unmap(&arrivals);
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
    constexpr int N = 18;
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
                       ratio_div(ratio_cpu_us(r.daemon), ratio_cpu_us(r.base)),
                       ratio_part_us(r.daemon, true),
                       ratio_part_us(r.daemon, false),
                       ratio_part_us(r.direct, true),
                       ratio_part_us(r.direct, false),
                       ratio_div(ratio_cpu_us(r.direct), ratio_cpu_us(r.direct_base)),
                       ratio_div(ratio_rate(r.base), ratio_rate(r.direct_base))};
        for (int i = 0; i < N; i++) {
            v[i].push_back(x[i]);
        }
    }
    ratio_summary_t& s = row->sum;
    double* out[N] = {&s.rate_daemon, &s.rate_direct,       &s.speed,       &s.p50_daemon, &s.p50_direct,
                      &s.p99_daemon,  &s.p99_direct,        &s.cpu_daemon,  &s.cpu_direct, &s.cpu_ratio,
                      &s.cpu_base,    &s.base_ratio,        &s.user_daemon, &s.sys_daemon, &s.user_direct,
                      &s.sys_direct,  &s.direct_base_ratio, &s.base_speed};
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
        " CPU µs/req daemon | CPU µs/req direct | ratio | user / sys µs/req daemon | user / sys µs/req direct |"
        " syscalls/req daemon |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const ratio_row_t& r : rows) {
        if (!r.error.empty()) {
            printf("| %s | FAILED: %s |||||||||||\n", r.name, r.error.c_str());
            continue;
        }
        const ratio_summary_t& m = r.sum;
        std::string calls = r.syscalls.measured ? ratio_one_decimal(r.syscalls.per_request) : "n/a";
        printf(
            "| %s | %.0f | %.0f | %.2f | %.0f / %.0f | %.0f / %.0f | %.1f | %.1f | %.2f | %.2f / %.1f | %.2f / %.1f | "
            "%s |\n",
            r.name, m.rate_daemon, m.rate_direct, m.speed, m.p50_daemon, m.p50_direct, m.p99_daemon, m.p99_direct,
            m.cpu_daemon, m.cpu_direct, m.cpu_ratio, m.user_daemon, m.sys_daemon, m.user_direct, m.sys_direct,
            calls.c_str());
    }
    printf("\n");
    for (const ratio_row_t& r : rows) {
        if (r.error.empty() && r.open > 0) {
            const ratio_summary_t& m = r.sum;
            printf(
                "%s: at least %d connections open after the warm-up, %d after measuring; daemon CPU %.1f µs/req "
                "against %.1f µs/req with only %d open (measured next to it): ratio %.2f\n",
                r.name, m.open_warm, m.open_seen, m.cpu_daemon, m.cpu_base, r.in_flight, m.base_ratio);
        }
        if (r.error.empty() && r.tls != nullptr) {
            const ratio_summary_t& m = r.sum;
            printf(
                "%s: daemon CPU %.1f µs/req over TLS against %.1f µs/req over plain text (measured next to it): ratio "
                "%.2f (the direct client's, the library's own cost: %.2f); req/s daemon / direct %.2f over TLS, "
                "%.2f over plain text; %ld TLS handshakes in round 1 (the connections of the daemon and of the direct "
                "client), %ld of them resumed\n",
                r.name, m.cpu_daemon, m.cpu_base, m.base_ratio, m.direct_base_ratio, m.speed, m.base_speed,
                r.rounds.empty() ? 0L : r.rounds[0].handshakes, r.rounds.empty() ? 0L : r.rounds[0].resumed);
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

const ratio_row_t* ratio_find(const std::vector<ratio_row_t>& rows, int kind, int in_flight, int open, bool tls = false)
{
    for (const ratio_row_t& r : rows) {
        if (r.kind == kind && r.in_flight == in_flight && r.open == open && (r.tls != nullptr) == tls &&
            r.error.empty()) {
            return &r;
        }
    }
    return nullptr;
}

// One goal line; a row that failed to measure makes the goal FAIL.
bool ratio_goal(const char* what, bool measured, double value, bool at_most, double limit)
{
    bool pass = measured && (at_most ? value <= limit : value >= limit);
    if (!measured) {
        printf("FAIL  %s: not measured\n", what);
    } else {
        printf("%s  %s: %.2f (goal %s %.2f)\n", pass ? "PASS" : "FAIL", what, value, at_most ? "<=" : ">=", limit);
    }
    return pass;
}

double ratio_speed(const ratio_row_t* r) { return r == nullptr ? 0 : r->sum.speed; }

// The direct rows' goals; returns how many passed.
int ratio_print_goals(const std::vector<ratio_row_t>& rows)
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
    pass += ratio_goal("daemon user CPU µs/req, 16 in flight", k2_16, k2_16 ? k2_16->sum.user_daemon : 0, true, 1.2);
    pass += ratio_goal("daemon CPU/req, 16 busy among 1024 open / 16 open", open, open ? open->sum.base_ratio : 0, true,
                       1.2);
    const ratio_row_t* both = k2_4000 != nullptr && k2_64 != nullptr ? k2_4000 : nullptr;
    pass += ratio_goal("daemon CPU/req, 4000 in flight / 64 in flight", both,
                       both ? ratio_div(k2_4000->sum.cpu_daemon, k2_64->sum.cpu_daemon) : 0, true, 1.0);
    return pass;
}

// The tls row's goals; returns how many passed.
int ratio_print_tls_goals(const std::vector<ratio_row_t>& rows)
{
    const ratio_row_t* t = ratio_find(rows, 2, RATIO_TLS_IN_FLIGHT, 0, true);
    int pass = 0;
    pass += ratio_goal("req/s daemon / direct over TLS, 16 in flight", t, t ? t->sum.speed : 0, false, 0.85);
    pass +=
        ratio_goal("daemon CPU/req over TLS / over plain text, 16 in flight", t, t ? t->sum.base_ratio : 0, true, 1.3);
    return pass;
}

void slow_summarize(slow_row_t* row)
{
    constexpr int N = 8;
    std::vector<double> v[N];
    for (const slow_round_t& r : row->rounds) {
        double p99_h = ratio_percentile(r.healthy.latency_us, 0.99);
        double p99_s = ratio_percentile(r.slow.latency_us, 0.99);
        double x[N] = {ratio_rate(r.healthy),
                       ratio_rate(r.slow),
                       ratio_div(ratio_rate(r.slow), ratio_rate(r.healthy)),
                       ratio_percentile(r.healthy.latency_us, 0.5),
                       ratio_percentile(r.slow.latency_us, 0.5),
                       p99_h,
                       p99_s,
                       ratio_div(p99_s, p99_h)};
        for (int i = 0; i < N; i++) {
            v[i].push_back(x[i]);
        }
        for (int w = 0; w < 2; w++) {
            row->wait_max_ms[w] = std::max(row->wait_max_ms[w], r.wait_max_ms[w]);
            row->over_bound[w] += r.over_bound[w];
        }
        row->unseen += r.unseen;
    }
    double* out[N] = {&row->rate_healthy, &row->rate_slow,   &row->speed,    &row->p50_healthy,
                      &row->p50_slow,     &row->p99_healthy, &row->p99_slow, &row->p99_ratio};
    for (int i = 0; i < N; i++) {
        *out[i] = ratio_median(v[i]);
    }
    std::vector<double> share;
    for (const slow_round_t& r : row->rounds) {
        share.push_back(r.slow_share);
    }
    row->slow_share = ratio_median(share);
}

void slow_print_table(const std::vector<slow_row_t>& rows, const ratio_options_t& o)
{
    printf(
        "One server of four answers every REQMOD after %d ms; each server line allows %d connections; queue bound"
        " (icap_socket_timer) %d ms.\n\n",
        RATIO_SLOW_MS, o.slow_max, RATIO_QUEUE_BOUND_MS);
    printf(
        "| row | req/s all healthy | req/s one slow | ratio | p50 µs healthy / one slow | p99 µs healthy / one slow |"
        " ratio | longest wait for a connection, ms, healthy / one slow | waits over the bound | REQMODs to the"
        " slow server |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const slow_row_t& r : rows) {
        if (!r.error.empty()) {
            printf("| %s | FAILED: %s |||||||||\n", r.name, r.error.c_str());
            continue;
        }
        printf("| %s | %.0f | %.0f | %.3f | %.0f / %.0f | %.0f / %.0f | %.2f | %.1f / %.1f | %ld | %.2f%% |\n", r.name,
               r.rate_healthy, r.rate_slow, r.speed, r.p50_healthy, r.p50_slow, r.p99_healthy, r.p99_slow, r.p99_ratio,
               r.wait_max_ms[0], r.wait_max_ms[1], r.over_bound[0] + r.over_bound[1], 100 * r.slow_share);
        if (r.unseen > 0) {
            printf("(%s: %ld measured requests reached no server's stamp)\n", r.name, r.unseen);
        }
    }
    printf("\n");
}

// The slow row's three goals; returns how many passed, *count how many there are.
int slow_print_goals(const std::vector<slow_row_t>& rows, int* count)
{
    int pass = 0;
    *count = 0;
    for (const slow_row_t& r : rows) {
        bool m = r.error.empty();
        std::string what = std::string("req/s one slow / all healthy, ") + r.name;
        pass += ratio_goal(what.c_str(), m, r.speed, false, 0.7);
        what = std::string("p99 one slow / all healthy, ") + r.name;
        pass += ratio_goal(what.c_str(), m, r.p99_ratio, true, 2.0);
        long over = r.over_bound[0] + r.over_bound[1];
        bool ok = m && over == 0 && r.unseen == 0;
        if (!m) {
            printf("FAIL  waits for a connection within the queue bound, %s: not measured\n", r.name);
        } else {
            printf(
                "%s  waits for a connection within the queue bound, %s: %ld over %d ms, longest %.1f ms (goal 0 "
                "over)\n",
                ok ? "PASS" : "FAIL", r.name, over, RATIO_QUEUE_BOUND_MS, std::max(r.wait_max_ms[0], r.wait_max_ms[1]));
        }
        pass += ok;
        *count += 3;
    }
    return pass;
}

bool ratio_parse_args(int argc, char** argv, ratio_options_t* o)
{
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (a == "--no-strace") {
            o->strace = false;
        } else if (a == "--daemon" && i + 1 < argc) {
            o->daemon = argv[++i];
        } else if (a == "--row" && i + 1 < argc) {
            o->row = argv[++i];
        } else if (a == "--relay" && i + 1 < argc) {
            o->relay = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            std::string_view v = argv[++i];
            if (v != "direct" && v != "slow" && v != "tls") {
                return false;
            }
            o->direct_rows = v == "direct";
            o->slow_rows = v == "slow";
            o->tls_rows = v == "tls";
        } else if ((a == "--requests" || a == "--rounds" || a == "--slow-max" || a == "--slow-seconds") &&
                   i + 1 < argc) {
            std::string_view v = argv[++i];
            int* n = a == "--rounds"         ? &o->rounds
                     : a == "--slow-max"     ? &o->slow_max
                     : a == "--slow-seconds" ? &o->slow_seconds
                                             : &o->requests;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *n);
            if (ec != std::errc() || end != v.data() + v.size() || *n < (a == "--requests" ? 100 : 1)) {
                return false;
            }
        } else {
            return false;
        }
    }
    if (!o->relay.empty()) {
        // the relay speaks plain text and answers 204s only: the direct rows
        o->direct_rows = true;
        o->slow_rows = o->tls_rows = false;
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
            " [--no-strace] [--only direct|slow|tls] [--row TEXT] [--relay PATH] [--slow-max N (default 4)] "
            "[--slow-seconds S (default 5)]\n");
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
        if (o.direct_rows && !ratio_capture_legs(o.daemon, kind, &captured[kind], &error)) {
            fprintf(stderr, "zeb-zudid-ratios: %s\n", error.c_str());
            return 1;
        }
    }
    std::vector<ratio_row_t> rows;
    if (o.direct_rows) {
        rows = {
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
        // a focused measurement: the goals of rows left out print as not measured
        std::erase_if(rows, [&o](const ratio_row_t& r) {
            return std::string_view(r.name).find(o.row) == std::string_view::npos;
        });
    }
    // The tls row: a CA made now, and the bytes the daemon sends inside TLS.
    test_ca_t ca;
    std::vector<std::string> captured_tls;
    if (o.tls_rows) {
        ratio_row_t& t = rows.emplace_back();
        t.name = "tls, kind 2, 16 in flight";
        t.kind = 2;
        t.in_flight = RATIO_TLS_IN_FLIGHT;
        t.open = 0;
        t.tls = &ca;
        char tmpl[] = "/tmp/zz-ratios-ca-XXXXXX";
        std::string error;
        if (mkdtemp(tmpl) == nullptr) {
            t.error = "mkdtemp failed";
        } else if (!test_ca_make(tmpl, "DNS:localhost,IP:127.0.0.1", 2, &ca, &error)) {
            t.error = "test CA: " + error;
        } else if (!ratio_capture_legs(o.daemon, 2, &captured_tls, &error, &ca)) {
            t.error = "over TLS: " + error;
        }
        if (!t.error.empty()) {
            fprintf(stderr, "zeb-zudid-ratios: %s: %s\n", t.name, t.error.c_str());
        }
    }
    std::vector<slow_row_t> slow_rows;
    if (o.slow_rows) {
        slow_rows.push_back({"kind 2, 16 in flight, one slow of four", RATIO_SLOW_IN_FLIGHT, {}, {}});
    }
    char when[64];
    time_t now = time(nullptr);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M", localtime(&now));
    printf("zeb-zudid-ratios %s: %d requests per row, median of %d rounds, %ld cores, daemon %s\n\n", when, o.requests,
           o.rounds, sysconf(_SC_NPROCESSORS_ONLN), o.relay.empty() ? o.daemon.c_str() : ("relay " + o.relay).c_str());
    // rounds go over all rows in turn, so a noisy minute touches one round of each
    bool failed = std::any_of(rows.begin(), rows.end(), [](const ratio_row_t& r) { return !r.error.empty(); });
    for (int round = 0; round < o.rounds; round++) {
        for (ratio_row_t& r : rows) {
            if (!r.error.empty()) {
                continue;
            }
            fprintf(stderr, "round %d: %s ...\n", round + 1, r.name);
            ratio_measure(o, r.tls != nullptr ? captured_tls : captured[r.kind], &r);
            if (!r.error.empty()) {
                fprintf(stderr, "zeb-zudid-ratios: %s: %s\n", r.name, r.error.c_str());
                failed = true;
            }
        }
        for (slow_row_t& r : slow_rows) {
            if (!r.error.empty()) {
                continue;
            }
            fprintf(stderr, "round %d: %s ...\n", round + 1, r.name);
            slow_measure(o, &r);
            if (!r.error.empty()) {
                fprintf(stderr, "zeb-zudid-ratios: %s: %s\n", r.name, r.error.c_str());
                failed = true;
            }
        }
    }
    int pass = 0;
    int goals = 0;
    if (!rows.empty()) {
        for (ratio_row_t& r : rows) {
            ratio_summarize(&r);
        }
        ratio_print_table(rows);
    }
    for (slow_row_t& r : slow_rows) {
        slow_summarize(&r);
    }
    if (!slow_rows.empty()) {
        slow_print_table(slow_rows, o);
    }
    if (o.direct_rows) {
        pass += ratio_print_goals(rows);
        goals += 8;
    }
    if (o.tls_rows) {
        pass += ratio_print_tls_goals(rows);
        goals += 2;
    }
    int slow_goals = 0;
    pass += slow_print_goals(slow_rows, &slow_goals);
    goals += slow_goals;
    printf("%d of %d goals met\n", pass, goals);
    if (!ca.dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(ca.dir, ec);
    }
    return failed ? 1 : 0;
}

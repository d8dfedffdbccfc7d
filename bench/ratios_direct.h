// The direct client of the side-by-side benchmark: what a proxy that spoke ICAP
// itself would do. Persistent connections, one request at a time on each, one
// epoll loop; a request is every leg in turn (kind 0: filter, then virus). Over
// TLS each connection shakes hands once, before the measured part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Figures of one measured interval (the warm-up excluded).
struct ratio_figures_t {
    double seconds = 0;
    double cpu_ns = 0;   // CPU of the measured process over the interval
    double user_ns = 0;  // its user and system parts (tick-sampled, see ratio_cpu_t)
    double sys_ns = 0;
    std::vector<double> latency_us;  // one per measured request
    std::vector<int64_t> sent_ns;    // by id, warm-up included: when the request was written (tagged runs only)
    long completed = -1;             // timed runs: measured replies while requests were still being sent
    std::string error;               // set when the run failed; the figures are then void
};

// CPU time of a process (or of this thread with pid 0) so far, in nanoseconds: ns from
// /proc schedstat (utime + stime where schedstat is missing), and its user and system
// parts from utime and stime of /proc/PID/stat. The kernel charges each of its ticks
// to one of the two and reports them in units of 1/CLK_TCK (10 ms), so the split of a
// short interval is coarse: a figure per request needs a long run. -1 when unreadable.
struct ratio_cpu_t {
    double ns = -1;
    double user_ns = -1;
    double sys_ns = -1;
};
ratio_cpu_t ratio_cpu(int pid);
// The change from a to b into out's cpu_ns, user_ns and sys_ns.
void ratio_cpu_since(const ratio_cpu_t& a, const ratio_cpu_t& b, ratio_figures_t* out);

// TLS for the direct client: the trust anchors (a PEM file) and the name checked
// in the server's certificate and sent as SNI.
struct direct_tls_t {
    std::string ca_file;
    std::string name;
};

// Sends warmup + n requests to 127.0.0.1:port over in_flight connections (TLS
// ones when tls is given) and measures the last n. Every reply must be a 204;
// anything else fails the run with out->error set. Returns false on failure.
bool direct_run(int port, const std::vector<std::string>& legs, int in_flight, int warmup, int n, ratio_figures_t* out,
                const direct_tls_t* tls = nullptr);

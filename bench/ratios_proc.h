// Process plumbing of the proxy benchmarks (zeb-zudid-gate-ratios,
// zeb-zudid-spoe-ratios): spawning and stopping the peers, their CPU from
// /proc, wrk runs and medians.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "ratios_server.h"

inline constexpr const char* RP_NGINX_BIN = "/usr/sbin/nginx";
inline constexpr const char* RP_WRK_BIN = "/usr/bin/wrk";

long rp_now_ms();
// The whole file, "" when it cannot be read.
std::string rp_read_file(const std::string& path);
// Writes text over path. False on failure.
bool rp_write_file(const std::string& path, const std::string& text);
// A port on 127.0.0.1 that was free a moment ago; 0 on failure.
int rp_free_port();
// Starts argv with stdout and stderr to log_path, in a process group of its
// own, no descriptor of ours inherited. The pid, or -1.
pid_t rp_spawn(const std::vector<std::string>& argv, const std::string& log_path);
// SIGTERM, then SIGKILL to the group after 10 s; reaps it. A pid <= 0 is left alone.
void rp_stop(pid_t pid);
// CPU time of a process in microseconds from /proc/PID/schedstat (time on the CPU); 0 when gone.
double rp_cpu_us(pid_t pid);
// utime + stime of a process in microseconds from /proc/PID/stat (clock ticks); 0 when gone.
double rp_stat_cpu_us(pid_t pid);
// The children of pid (its main thread's), in the kernel's order.
std::vector<pid_t> rp_children(pid_t pid);
// Waits up to timeout_ms until 127.0.0.1:port accepts. False when it did not.
bool rp_wait_port(int port, int timeout_ms);
double rp_median(std::vector<double> v);

struct rp_wrk_t {
    int port = 0;
    std::string path = "/file.html";
    int threads = 1;
    int clients = 16;
    int seconds = 5;
    std::string dir;  // where wrk's output goes
};

struct rp_wrk_result_t {
    double rate = 0;  // requests per second
    double p50_ms = 0, p99_ms = 0;
    long requests = 0;
    double cpu_us = 0;  // wrk's own utime + stime over the run
};

// Runs wrk for 1 s against each port in turn, stopping at the first failure.
// False then, *why saying what failed.
bool rp_warm_up(rp_wrk_t run, const std::vector<int>& ports, std::string* why);

// One wrk run. False when a response was not 2xx/3xx, a socket failed or wrk
// failed; *why then says which.
bool rp_run_wrk(const rp_wrk_t& w, rp_wrk_result_t* r, std::string* why);

// A run's scratch folder and the zero-cost ICAP server its daemon asks.
struct rp_bench_t {
    std::string dir;
    zc_server_t zc;
};

// Makes /tmp/zz-NAME-bench-XXXXXX with www/file.html (a small page) and tmp/,
// starts the zero-cost ICAP server, writes dir/zudid.conf naming it and points
// the daemon's trace and mail log into dir. False on failure.
bool rp_bench_start(const char* name, rp_bench_t* b);
// Stops the ICAP server; with ok removes the folder, otherwise says why and
// that the folder is kept. Returns ok.
bool rp_bench_end(rp_bench_t* b, bool ok, const std::string& why);

// nginx's main part and the start of its http block for a run in dir, with
// the upstream zeb_zudid_gate at gate_at; the caller adds servers and "}\n".
std::string rp_nginx_head(const std::string& dir, int workers, const std::string& gate_at);
// A server on port serving dir/www that asks the gate about each request, as
// examples/gate/nginx.conf does.
std::string rp_nginx_gate_server(const std::string& dir, int port);
// Starts nginx on dir/nginx.conf, its output in dir. The pid, or -1.
pid_t rp_spawn_nginx(const std::string& dir);

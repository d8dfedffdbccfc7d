// Process plumbing of the proxy benchmarks (zeb-zudid-gate-ratios,
// zeb-zudid-spoe-ratios): spawning and stopping the peers, their CPU from
// /proc, wrk runs and medians.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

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

// One wrk run. False when a response was not 2xx/3xx, a socket failed or wrk
// failed; *why then says which.
bool rp_run_wrk(const rp_wrk_t& w, rp_wrk_result_t* r, std::string* why);

// The through-the-daemon side of the side-by-side benchmark: the real zeb-zudid
// driven by the parent client, the REQMOD bytes it sends (captured from a run, so
// the direct client sends the very same), and its system calls counted by strace.
#pragma once

#include <string>
#include <vector>

#include "parent/parent_client.h"
#include "ratios_direct.h"
#include "tests/kit/test_ca.h"

// One daemon with its scratch folder (configuration, traces, mail log).
struct ratio_daemon_t {
    parent_client_t parent;
    std::string dir;
    std::string message;                // the request message; its id is patched per request
    size_t tag_at = std::string::npos;  // where the id is written into the URL too (tagged runs)
    std::string error;

    ratio_daemon_t() = default;
    ~ratio_daemon_t();
    ratio_daemon_t(const ratio_daemon_t&) = delete;
    ratio_daemon_t& operator=(const ratio_daemon_t&) = delete;
};

// How a daemon is configured: filter server, and for kind 0 virus server, all
// 127.0.0.1; max is each server line's connection limit.
struct ratio_setup_t {
    int kind = 2;
    int filter_port = 0;
    std::vector<int> filter_ports;  // when not empty: these filter servers, weight 1 each, instead
    int virus_port = 0;
    int max_conns = 16;
    int max_events = 4000;
    int socket_timer_ms = 0;  // icap_socket_timer; 0 leaves the default
    bool tag_ids = false;     // the URL names the request's id (zc_arrivals_t's tag)
    std::string tls_words;    // option words after every server line's values ("tls tls_ca=..."); empty: plain text
    // Run as the relay (bench/relay.cpp): the bytes it sends for each request, to filter_port.
    std::vector<std::string> relay_legs;
    // The GET every request carries; null: ratio_get (ratio_get_tagged with tag_ids).
    const char* http_text = nullptr;
    // Words run before the binary, such as a profiler and its options; empty: the binary alone.
    std::vector<std::string> wrapper;
};

// The option words of a TLS server line trusting ca's CA and checking "localhost".
std::string ratio_tls_words(const test_ca_t& ca);

// The GET every request carries, through the daemon and direct.
extern const char ratio_get[];
// The same GET with the id tag of zc_arrivals_t in its URL.
extern const char ratio_get_tagged[];

// Spawns binary with the setup and reads its confirmation. False with d->error set.
bool ratio_daemon_start(ratio_daemon_t* d, const std::string& binary, const ratio_setup_t& setup);
// Sends warmup + n requests with at most in_flight outstanding and measures the
// last n: time, the daemon's CPU, latency from write to reply. Every reply must be
// the 204 pass; anything else fails with out->error set. budget_s > 0: a timed run,
// no new request once the measured part has run that long; the ones in flight are
// awaited for their latency, but seconds and completed cover only the sending time,
// so the last slow replies do not stretch the interval.
bool ratio_daemon_run(ratio_daemon_t* d, int warmup, int n, int in_flight, ratio_figures_t* out, double budget_s = 0);

// The REQMOD requests the daemon sends for one request of this kind (filter, then
// virus for kind 0), captured from a daemon talking to test servers, each with
// "127.0.0.1:PORT" written as ratio_port_mark so that it can be re-aimed. With tls,
// the test servers speak TLS with ca's server certificate and the daemon's lines
// say so: the bytes the daemon sends inside TLS.
bool ratio_capture_legs(const std::string& binary, int kind, std::vector<std::string>* legs, std::string* error,
                        const test_ca_t* tls = nullptr);
extern const char ratio_port_mark[];
// legs with the mark replaced by port.
std::vector<std::string> ratio_aim_legs(const std::vector<std::string>& legs, int port);

// System calls of a daemon over a short run of n requests, from strace -c.
struct ratio_syscalls_t {
    bool measured = false;
    double per_request = 0;
    std::string top;   // the most frequent calls, per request
    std::string note;  // why nothing was measured
};
ratio_syscalls_t ratio_strace(ratio_daemon_t* d, int n, int in_flight);

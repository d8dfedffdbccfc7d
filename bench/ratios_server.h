// The zero-cost ICAP server of the side-by-side benchmark: a process of its own
// (so its CPU is charged to neither client), one level-triggered epoll loop, every
// body-less REQMOD answered 204 at once, OPTIONS answered with the test server's
// canned reply and a high Max-Connections. Both clients pay it the same. In TLS
// mode every connection shakes hands first (OpenSSL, non-blocking, the library's
// default session cache and tickets).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Counters the server process shares with the benchmark (one shared page).
struct zc_shared_t {
    std::atomic<int> open{0};  // connections open now
    std::atomic<int> hold{0};  // > 0: hold the 204s back until this many connections are open
    std::atomic<long> reqmods{0};
    std::atomic<long> options{0};
    std::atomic<long> bad{0};         // requests that were neither a body-less REQMOD nor OPTIONS
    std::atomic<long> handshakes{0};  // TLS handshakes completed
    std::atomic<long> resumed{0};     // of them, with a resumed session
};

struct zc_server_t {
    pid_t pid = -1;
    int port = 0;
    zc_shared_t* shared = nullptr;
};

// Arrival times of tagged requests, shared by every server of a run: a REQMOD whose
// HTTP head names ZC_TAG followed by eight digits stamps at[id] with the monotonic
// clock in ns when its last byte is read. Mapped before the servers are forked.
struct zc_arrivals_t {
    std::atomic<int64_t>* at = nullptr;
    size_t cap = 0;
};
constexpr char ZC_TAG[] = "/id/";
constexpr int ZC_TAG_DIGITS = 8;

// How a server answers: a REQMOD's 204 after delay_ms (0: at once); arrivals null
// when not recorded; TLS with this certificate chain and key (PEM files) when
// tls_cert is not empty.
struct zc_options_t {
    int delay_ms = 0;
    zc_arrivals_t* arrivals = nullptr;
    std::string tls_cert;
    std::string tls_key;
};

// Maps a shared, zeroed arrivals table for ids [0, cap). 0, or -1 with *a unchanged.
int zc_arrivals_map(zc_arrivals_t* a, size_t cap);
// Zeroes every stamp.
void zc_arrivals_clear(zc_arrivals_t* a);
// Unmaps the table; an unmapped one is left alone.
void zc_arrivals_unmap(zc_arrivals_t* a);

// A held-back server lets go after this long even when the count was not reached,
// so a daemon that opens fewer connections shows up as a figure, not as a hang.
constexpr int ZC_HOLD_LIMIT_MS = 5000;

// Forks the server listening on 127.0.0.1 at a free port. 0, or -1 with nothing
// left running and *s unchanged (also when the TLS files do not load).
int zc_server_start(zc_server_t* s, const zc_options_t& o = {});
// Ends the server process, reaps it and unmaps the counters; a stopped or never
// started server is left alone.
void zc_server_stop(zc_server_t* s);

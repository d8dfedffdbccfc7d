// Figures kept per server for the status file: counters by outcome and a latency
// histogram. Fixed size, so counting never allocates.
#pragma once

#include <cstdint>
#include <ctime>

// Kinds of a good REQMOD reply.
enum stats_reply_kind_t {
    STATS_REPLY_204,       // 204: no modification
    STATS_REPLY_RESPONSE,  // 200 carrying an HTTP response
    STATS_REPLY_REQUEST,   // 200 carrying the (modified) HTTP request
    STATS_REPLY_EMPTY,     // 200 without an encapsulated HTTP head
    STATS_REPLY_STATUS,    // another ICAP status (an error answered by the server)
    STATS_REPLY_KINDS
};

constexpr int STATS_REASONS = 32;  // failure reason codes 0..31 (core/wire.h's codes)
constexpr int STATS_ISTAG_MAX = 32;
// Upper bounds of the latency histogram's buckets in microseconds, 1 ms to 30 s (the
// usual reply timers); one more bucket takes what is slower. Every daemon writes the
// same bounds, so their histograms add up.
constexpr int STATS_LAT_BOUNDS = 14;
inline constexpr int64_t STATS_LAT_BOUND_US[STATS_LAT_BOUNDS] = {
    1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000, 30000000,
};

struct icap_server_stats_t {
    uint64_t sent;           // REQMOD requests written whole
    uint64_t probes_sent;    // OPTIONS requests written whole
    uint64_t probe_replies;  // OPTIONS replies completed
    uint64_t replies[STATS_REPLY_KINDS];
    uint64_t failures[STATS_REASONS];  // by reason code; codes past the array count at 0
    uint64_t queue_timeouts;           // requests that waited a socket timer for a connection and moved on
    int last_failure;                  // reason code of the last failure, 0 none yet
    time_t last_failure_time;
    char istag[STATS_ISTAG_MAX + 1];  // of the last OPTIONS reply, printable ASCII, no quotes
    // Replies by latency: latency[b] counts those above bound b - 1 and at most bound
    // b (not cumulative); latency[STATS_LAT_BOUNDS] those above the last bound.
    uint64_t latency[STATS_LAT_BOUNDS + 1];
    uint64_t latency_sum_us;
};

// Figures kept per server for the status file: counters by outcome and a minute of
// latency in log-scaled buckets. Fixed size, so counting never allocates.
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
// Latency buckets: four per power of two of microseconds, so a bucket is at most a
// quarter of its lower bound wide; the last one takes everything from 2^29 us (537 s) on.
constexpr int STATS_LAT_BUCKETS = 112;
// Ten-second slots, six of them: the percentiles cover the last 50 to 60 seconds.
constexpr int STATS_LAT_SLOTS = 6;
constexpr int STATS_LAT_SLOT_SECONDS = 10;

struct stats_latency_slot_t {
    int64_t epoch;  // time / STATS_LAT_SLOT_SECONDS of the samples held; 0 unused
    uint32_t count[STATS_LAT_BUCKETS];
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
    stats_latency_slot_t latency[STATS_LAT_SLOTS];
};

// The engine's figures for the status file: counting hooks called where a request
// is written, a reply completes and a failure is charged, the per-daemon counters,
// and the read side (state in words, connection counts).
#pragma once

#include <cstdint>
#include <ctime>

#include "core/records.h"

// Per-daemon figures; the parent channel counts its own side.
struct icap_daemon_stats_t {
    uint64_t received;  // request messages taken from the parent
    uint64_t written;   // replies written to the parent whole
};
extern icap_daemon_stats_t g_daemon_stats;
// Clears the per-daemon figures (the per-server ones live in the server records).
void icap_stats_reset();

// Request r was written whole on conn: counts it for conn's server and stamps the
// pass time on r. Nothing when conn has no server.
void icap_stats_sent(const icap_socket_t* conn, icap_event_t* r);
// A good REQMOD reply for w read on sockp from s: counts its kind and its latency.
// Nothing when s is null.
void icap_stats_reply(icap_server_t* s, const icap_socket_t* sockp, const icap_event_t* w);
// A good OPTIONS reply from s: counts it and keeps its ISTag (the reply head is
// rbuf[0, icap_hdr_len) of sockp). Nothing when s is null.
void icap_stats_probe_reply(icap_server_t* s, const icap_socket_t* sockp);
// A failure of s with reason code reason at now. Nothing when s is null.
void icap_stats_failure(icap_server_t* s, int reason, time_t now);

// Histogram bucket of a latency of us microseconds: the first whose bound is at least
// us (below 0 counts as 0), STATS_LAT_BOUNDS when us is above them all.
int icap_stats_bucket(int64_t us);

// Health state of a server in words.
enum stats_state_t {
    STATS_IN_SERVICE,
    STATS_OUT_OF_SERVICE,  // until *at (a time already past: the next choice begins a check)
    STATS_RESTORE_CHECK,   // since *at
};
// State of s at now; *at gets the time that goes with it (0 in service).
stats_state_t icap_stats_state(const icap_server_t* s, time_t now, time_t* at);
// Connections of s without a request.
int icap_stats_idle(const icap_server_t* s);
// Requests that keep s and wait for one of its connections.
int icap_stats_parked(const icap_server_t* s);
// Requests waiting for a server or a connection, the parked ones included.
int icap_stats_waiting();

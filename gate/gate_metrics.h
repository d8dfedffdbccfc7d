// zeb-zudid-gate's figures and their Prometheus text for /metrics.
#pragma once

#include <cstddef>
#include <string>

// How a check was answered.
enum gate_outcome_t {
    GATE_OUT_PASS,          // 200: the daemon let it through
    GATE_OUT_BLOCK,         // the server's page (nginx: 403 and a token)
    GATE_OUT_POLICY_DENY,   // no decision, --on-error deny
    GATE_OUT_POLICY_ALLOW,  // no decision, --on-error allow
    GATE_OUT_BAD_REQUEST,   // the check itself was unusable (4xx)
    GATE_OUT_COUNT
};

// Why the failure policy answered.
enum gate_cause_t {
    GATE_CAUSE_ERROR,     // an error reply (after its retry, where one is made)
    GATE_CAUSE_STATUS,    // the server answered another ICAP status
    GATE_CAUSE_PAGE,      // a returned response that was no HTTP response
    GATE_CAUSE_DEADLINE,  // no reply within --deadline-ms
    GATE_CAUSE_OVERLOAD,  // --max-in-flight reached
    GATE_CAUSE_DOWN,      // the daemon was not running
    GATE_CAUSE_COUNT
};

// Where a check came in.
enum gate_listener_t {
    GATE_LISTENER_HTTP,  // a proxy's forward-auth request
    GATE_LISTENER_SPOP,  // HAProxy's NOTIFY
    GATE_LISTENER_COUNT
};

constexpr size_t GATE_LATENCY_BUCKETS = 14;
constexpr int GATE_SPOP_STATUS_SLOTS = 15;  // DISCONNECT status codes 0..13, then every other

struct gate_metrics_t {
    long outcomes[GATE_LISTENER_COUNT][GATE_OUT_COUNT] = {};
    long causes[GATE_CAUSE_COUNT] = {};
    long retries = 0;
    long late_replies = 0;  // replies whose request was already answered
    long daemon_restarts = 0;
    long pages_served = 0;
    long pages_missing = 0;  // /_block/ for a token not (or no longer) stored
    long in_flight = 0;
    long latency_counts[GATE_LISTENER_COUNT][GATE_LATENCY_BUCKETS + 1] = {};  // the last one: +Inf
    double latency_sum_s[GATE_LISTENER_COUNT] = {};
    long spop_connections = 0;
    long spop_disconnects[GATE_SPOP_STATUS_SLOTS] = {};  // AGENT-DISCONNECT frames sent, by status
};

// Bucket bounds in seconds, ascending.
extern const double GATE_LATENCY_BOUNDS[GATE_LATENCY_BUCKETS];

// Counts one answered check of listener with its latency.
void gate_metrics_answer(gate_metrics_t* m, gate_listener_t listener, gate_outcome_t outcome, double seconds);
// Counts one AGENT-DISCONNECT sent with status.
void gate_metrics_disconnect(gate_metrics_t* m, int status);

// The figures as Prometheus text, with the page store's and the daemon's state
// and the gate's health (the verdict of /healthz).
std::string gate_metrics_text(const gate_metrics_t& m, size_t pages_stored, size_t pages_bytes, bool daemon_up,
                              bool healthy);

// Label value of a listener, an outcome and a cause.
const char* gate_listener_name(gate_listener_t listener);
const char* gate_outcome_name(gate_outcome_t outcome);
const char* gate_cause_name(gate_cause_t cause);

// zeb-zudid-gate's /healthz: the daemon runs, each server group the gate's
// requests reach has a server in service (from the daemon's status file), and
// the checks of the last seconds were not mostly answered by the failure policy.
#pragma once

#include <string>

#include "gate/gate_metrics.h"
#include "gate/gate_options.h"

// The window over the checks' answers: its length, the fewest answers it judges
// (a failure or two of a quiet gate say nothing), and the share of policy
// answers above which the gate is unhealthy. A working gate answers a few per
// cent by its policy (deadlines, overload); a stopped or refusing server, all.
constexpr int GATE_HEALTH_WINDOW_S = 10;
constexpr long GATE_HEALTH_MIN_ANSWERS = 5;
constexpr int GATE_HEALTH_POLICY_PERCENT = 50;

// Answers of one second.
struct gate_health_bucket_t {
    long second = -1;   // the second (clock ms / 1000) counted here; -1: none yet
    long answered = 0;  // checks answered, bad requests left out
    long policy = 0;    // of them, by the failure policy
    long causes[GATE_CAUSE_COUNT] = {};
};

// The last GATE_HEALTH_WINDOW_S seconds, one bucket a second, reused in turn.
// It reads no clock: every call is given the time.
struct gate_health_window_t {
    gate_health_bucket_t buckets[GATE_HEALTH_WINDOW_S];
};

// The sums over the window at one moment.
struct gate_health_sums_t {
    long answered = 0;
    long policy = 0;
    long causes[GATE_CAUSE_COUNT] = {};
};

// Counts one answered check at now_ms. A bad request is left out: a client's
// unusable check says nothing of the servers.
void gate_health_answer(gate_health_window_t* w, long now_ms, gate_outcome_t outcome);
// Counts n policy answers of cause at now_ms (beside their gate_health_answer).
void gate_health_cause(gate_health_window_t* w, long now_ms, gate_cause_t cause, long n);
// The sums of the seconds (now_ms - GATE_HEALTH_WINDOW_S s, now_ms]; older buckets are left out.
gate_health_sums_t gate_health_sum(const gate_health_window_t& w, long now_ms);
// True unless at least GATE_HEALTH_MIN_ANSWERS were answered and more than
// GATE_HEALTH_POLICY_PERCENT of them by the policy.
bool gate_health_checks_ok(const gate_health_sums_t& s);

// True when healthy. *text gets one line per finding for a person; the checks'
// line names the causes of the policy answers. Without a status file in the
// daemon's configuration the servers cannot be seen; that is said, and the
// daemon's state and the checks count.
bool gate_health(bool daemon_up, const gate_daemon_conf_t& conf, int kind, const gate_health_window_t& w, long now_ms,
                 std::string* text);

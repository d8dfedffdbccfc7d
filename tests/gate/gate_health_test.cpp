// The gate's health window as a unit, on a clock the test moves: what it
// counts, when it judges, when old seconds leave it, and the /healthz text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gate/gate_health.h"

namespace {

// A batch of n equal answers given at the same time.
struct answers_t {
    long ms;
    gate_outcome_t outcome;
    int n;
};

// Batches go in one answer at a time, in the order listed; the cases list them with times that
// never go back.
void feed(gate_health_window_t* w, const std::vector<answers_t>& answers)
{
    for (const answers_t& a : answers) {
        for (int i = 0; i < a.n; i++) {
            gate_health_answer(w, a.ms, a.outcome);
        }
    }
}

// The rules these cases pin: whole seconds over a window of ten, no verdict below 5 answers, and
// unhealthy only when the policy gave more than half of them.
TEST(GateHealth, WindowJudgesThePolicyShareOfTheLastSeconds)
{
    struct window_case_t {
        const char* name;
        std::vector<answers_t> answers;
        long at_ms;
        long answered;
        long policy;
        bool ok;
    };
    // 5 of 10 is still healthy, 6 of 10 is not. The 20 bad requests are left out of the total, so
    // 6 of 6 are the policy's. An answer at 1000 counts until 10999 and is out at 11000. Times
    // 3000 and 13000 lie one window apart and share a place, so the old 6 must be cleared before
    // the new 5 are counted.
    const std::vector<window_case_t> cases = {
        {"nothing answered", {}, 5000, 0, 0, true},
        {"below the minimum count", {{1000, GATE_OUT_POLICY_DENY, 4}}, 1500, 4, 4, true},
        {"at the minimum count, all by the policy", {{1000, GATE_OUT_POLICY_DENY, 5}}, 1500, 5, 5, false},
        {"share at the bound", {{1000, GATE_OUT_POLICY_DENY, 5}, {1200, GATE_OUT_PASS, 5}}, 1500, 10, 5, true},
        {"share above the bound, --on-error allow",
         {{1000, GATE_OUT_POLICY_ALLOW, 6}, {1200, GATE_OUT_BLOCK, 4}},
         1500,
         10,
         6,
         false},
        {"bad requests say nothing of the servers",
         {{1000, GATE_OUT_POLICY_DENY, 6}, {1000, GATE_OUT_BAD_REQUEST, 20}},
         1500,
         6,
         6,
         false},
        {"the oldest second still in",
         {{1000, GATE_OUT_POLICY_DENY, 6}, {9999, GATE_OUT_PASS, 4}},
         10999,
         10,
         6,
         false},
        {"the oldest second dropped out",
         {{1000, GATE_OUT_POLICY_DENY, 6}, {9999, GATE_OUT_PASS, 4}},
         11000,
         4,
         0,
         true},
        {"its place reused one window later",
         {{3000, GATE_OUT_POLICY_DENY, 6}, {13000, GATE_OUT_PASS, 5}},
         13000,
         5,
         0,
         true},
        {"a gap of an hour, nothing since", {{1000, GATE_OUT_POLICY_DENY, 6}}, 3601000, 0, 0, true},
        {"a gap of an hour, then answers",
         {{1000, GATE_OUT_POLICY_DENY, 6}, {3601000, GATE_OUT_PASS, 2}},
         3601500,
         2,
         0,
         true},
    };
    for (const window_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, so no counts carry over from the one before.
        gate_health_window_t w;
        feed(&w, c.answers);
        gate_health_sums_t sums = gate_health_sum(w, c.at_ms);
        EXPECT_EQ(sums.answered, c.answered);
        EXPECT_EQ(sums.policy, c.policy);
        EXPECT_EQ(gate_health_checks_ok(sums), c.ok);
    }
}

// The verdict and its text are checked together. A daemon that is down is unhealthy even with 0 of
// 9 by the policy, and its text leaves out the servers line. 2 of 3 is over half but too few to
// judge, so it stays healthy and the text says why. 37 of 40 is both enough and above 50%.
TEST(GateHealth, TextNamesTheCausesAndTheVerdict)
{
    const std::string no_servers = "servers: not seen (no icap_status_file in the daemon's configuration)\n";
    struct text_case_t {
        const char* name;
        bool daemon_up;
        std::vector<answers_t> answers;
        // Kept apart from the answers, because feed() records outcomes without a cause. Where the
        // policy answered, the numbers must add up to its share, as 30 and 7 do for 37.
        std::vector<std::pair<gate_cause_t, long>> causes;
        bool ok;
        std::string text;
    };
    const std::vector<text_case_t> cases = {
        {"up, nothing answered",
         true,
         {},
         {},
         true,
         "daemon: up\n" + no_servers + "checks: none answered in the last 10 s\n"},
        {"down: unhealthy whatever the checks",
         false,
         {{1000, GATE_OUT_PASS, 9}},
         {},
         false,
         "daemon: down\nchecks: 0 of 9 answered by the failure policy in the last 10 s\n"},
        {"a few policy answers among many",
         true,
         {{1000, GATE_OUT_PASS, 9}, {1000, GATE_OUT_POLICY_DENY, 1}},
         {{GATE_CAUSE_OVERLOAD, 1}},
         true,
         "daemon: up\n" + no_servers +
             "checks: 1 of 10 answered by the failure policy in the last 10 s (overload 1)\n"},
        {"too few to judge",
         true,
         {{1000, GATE_OUT_PASS, 1}, {1000, GATE_OUT_POLICY_DENY, 2}},
         {{GATE_CAUSE_ERROR, 2}},
         true,
         "daemon: up\n" + no_servers +
             "checks: 2 of 3 answered by the failure policy in the last 10 s (error 2), fewer than 5: not judged\n"},
        {"mostly the policy, two causes",
         true,
         {{1000, GATE_OUT_PASS, 3}, {1000, GATE_OUT_POLICY_DENY, 37}},
         {{GATE_CAUSE_DEADLINE, 30}, {GATE_CAUSE_DOWN, 7}},
         false,
         "daemon: up\n" + no_servers +
             "checks: 37 of 40 answered by the failure policy in the last 10 s (deadline 30, daemon_down 7), above "
             "50%\n"},
    };
    // The filter is in use but no status file is set, which is what brings the "servers: not seen"
    // line into the text.
    gate_daemon_conf_t conf;
    conf.filter_in_use = true;
    for (const text_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        gate_health_window_t w;
        feed(&w, c.answers);
        for (const auto& [cause, n] : c.causes) {
            // Recorded at 1000, the time of the answers, and read at 2000, so both are still
            // inside the window.
            gate_health_cause(&w, 1000, cause, n);
        }
        std::string text;
        EXPECT_EQ(gate_health(c.daemon_up, conf, 2, w, 2000, &text), c.ok);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace

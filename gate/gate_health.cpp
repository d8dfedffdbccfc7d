// zeb-zudid-gate: health from the daemon's state, its status file and the
// checks' answers of the last seconds.
#include "gate/gate_health.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "parent/status_reader.h"

namespace {

// Servers of group in service, or -1 when the group has none listed.
int in_service(const std::vector<status_server_t>& servers, const char* group, int* listed)
{
    int n = 0;
    *listed = 0;
    for (const status_server_t& s : servers) {
        if (s.group == group) {
            (*listed)++;
            n += s.get("state/in_service") > 0 ? 1 : 0;
        }
    }
    return n;
}

// The bucket of now_ms's second, emptied first when it held an older second.
gate_health_bucket_t* bucket_at(gate_health_window_t* w, long now_ms)
{
    long second = now_ms / 1000;
    // Seconds ten apart share a bucket: 27 and 37 both land on index 7. The stored second tells
    // whether the counts belong to the current one.
    gate_health_bucket_t* b = &w->buckets[second % GATE_HEALTH_WINDOW_S];
    if (b->second != second) {
        *b = gate_health_bucket_t{};
        // The reset put second back to -1, which gate_health_sum skips, so it must be set before
        // the counts can be seen.
        b->second = second;
    }
    return b;
}

// The checks' line: "checks: 37 of 40 answered by the failure policy in the last 10 s (deadline 30, error 7)".
std::string checks_line(const gate_health_sums_t& sums, bool ok)
{
    char buf[128];
    if (sums.answered == 0) {
        snprintf(buf, sizeof(buf), "checks: none answered in the last %d s\n", GATE_HEALTH_WINDOW_S);
        return buf;
    }
    snprintf(buf, sizeof(buf), "checks: %ld of %ld answered by the failure policy in the last %d s", sums.policy,
             sums.answered, GATE_HEALTH_WINDOW_S);
    std::string line = buf;
    // sep also records whether a cause was written: it starts as an opening bracket and turns into
    // a comma after the first one, so the bracket is closed below only if it was opened.
    const char* sep = " (";
    for (int c = 0; c < GATE_CAUSE_COUNT; c++) {
        if (sums.causes[c] > 0) {
            line += sep + std::string(gate_cause_name((gate_cause_t)c)) + " " + std::to_string(sums.causes[c]);
            sep = ", ";
        }
    }
    line += sep[0] == ',' ? ")" : "";
    if (sums.answered < GATE_HEALTH_MIN_ANSWERS) {
        line += ", fewer than " + std::to_string(GATE_HEALTH_MIN_ANSWERS) + ": not judged";
    } else if (!ok) {
        line += ", above " + std::to_string(GATE_HEALTH_POLICY_PERCENT) + "%";
    }
    return line + "\n";
}

}  // namespace

void gate_health_answer(gate_health_window_t* w, long now_ms, gate_outcome_t outcome)
{
    if (outcome == GATE_OUT_BAD_REQUEST) {
        return;
    }
    gate_health_bucket_t* b = bucket_at(w, now_ms);
    b->answered++;
    b->policy += outcome == GATE_OUT_POLICY_DENY || outcome == GATE_OUT_POLICY_ALLOW ? 1 : 0;
}

void gate_health_cause(gate_health_window_t* w, long now_ms, gate_cause_t cause, long n)
{
    bucket_at(w, now_ms)->causes[cause] += n;
}

gate_health_sums_t gate_health_sum(const gate_health_window_t& w, long now_ms)
{
    gate_health_sums_t sums;
    long now_s = now_ms / 1000;
    for (const gate_health_bucket_t& b : w.buckets) {
        // A bucket keeps its old counts until its index comes round again, so its age is tested
        // here. At second 37 the seconds 28 to 37 are summed; 27 is ten old and drops out.
        if (b.second < 0 || b.second > now_s || now_s - b.second >= GATE_HEALTH_WINDOW_S) {
            continue;
        }
        sums.answered += b.answered;
        sums.policy += b.policy;
        for (int c = 0; c < GATE_CAUSE_COUNT; c++) {
            sums.causes[c] += b.causes[c];
        }
    }
    return sums;
}

bool gate_health_checks_ok(const gate_health_sums_t& s)
{
    // Multiplying both sides keeps this in whole numbers. 3 policy answers of 5 give 300 against
    // 250 and fail; 5 of 10 give 500 against 500 and still pass.
    return s.answered < GATE_HEALTH_MIN_ANSWERS || s.policy * 100 <= s.answered * GATE_HEALTH_POLICY_PERCENT;
}

bool gate_health(bool daemon_up, const gate_daemon_conf_t& conf, int kind, const gate_health_window_t& w, long now_ms,
                 std::string* text)
{
    // Summed before anything else because each return below, healthy or not, adds the checks' line
    // to the text.
    gate_health_sums_t sums = gate_health_sum(w, now_ms);
    bool checks_ok = gate_health_checks_ok(sums);
    std::string checks = checks_line(sums, checks_ok);
    if (!daemon_up) {
        *text = "daemon: down\n" + checks;
        return false;
    }
    *text = "daemon: up\n";
    if (conf.status_file.empty()) {
        *text += "servers: not seen (no icap_status_file in the daemon's configuration)\n" + checks;
        return checks_ok;
    }
    std::ifstream in(conf.status_file, std::ios::binary);
    std::ostringstream raw;
    raw << in.rdbuf();
    std::vector<status_sample_t> samples;
    std::string why;
    // A file that could not be opened leaves the stream failed, so it ends here just like one that
    // does not parse: unhealthy, even when the checks are fine.
    if (!in || !status_parse(raw.str(), &samples, &why)) {
        *text += "servers: status file not readable yet\n" + checks;
        return false;
    }
    std::vector<status_server_t> servers = status_servers(samples);
    // Starts from the checks' result and can only turn false from here on. The loop does not stop
    // at the first bad group, so each group in use gets its line.
    bool ok = checks_ok;
    struct group_t {
        const char* name;
        bool used;
    };
    // The virus group is judged only for kind 0; for another kind its servers neither appear in
    // the text nor affect the result.
    const group_t groups[] = {{"filter", conf.filter_in_use}, {"virus", conf.virus_in_use && kind == 0}};
    for (const group_t& g : groups) {
        if (!g.used) {
            continue;
        }
        int listed = 0;
        int n = in_service(servers, g.name, &listed);
        *text +=
            std::string(g.name) + ": " + std::to_string(n) + " of " + std::to_string(listed) + " servers in service\n";
        // A group in use that the status file does not list reads "0 of 0" and makes the gate
        // unhealthy.
        ok = ok && n > 0;
    }
    *text += checks;
    return ok;
}

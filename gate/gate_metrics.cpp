// zeb-zudid-gate: figures as Prometheus text.
#include "gate/gate_metrics.h"

#include <cstdarg>
#include <cstdio>

const double GATE_LATENCY_BOUNDS[GATE_LATENCY_BUCKETS] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,    0.25,  0.5,    1,     2.5,  5,     10};

namespace {

const char* const LISTENER_NAMES[GATE_LISTENER_COUNT] = {"http", "spop"};
const char* const OUTCOME_NAMES[GATE_OUT_COUNT] = {"pass", "block", "policy_deny", "policy_allow", "bad_request"};
const char* const CAUSE_NAMES[GATE_CAUSE_COUNT] = {"error",    "icap_status", "bad_page",
                                                   "deadline", "overload",    "daemon_down"};

void line(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void line(std::string* out, const char* format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (n > 0) {
        out->append(buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
    }
}

void head(std::string* out, const char* name, const char* type, const char* help)
{
    line(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

const char* gate_listener_name(gate_listener_t listener) { return LISTENER_NAMES[listener]; }

const char* gate_outcome_name(gate_outcome_t outcome) { return OUTCOME_NAMES[outcome]; }

const char* gate_cause_name(gate_cause_t cause) { return CAUSE_NAMES[cause]; }

void gate_metrics_answer(gate_metrics_t* m, gate_listener_t listener, gate_outcome_t outcome, double seconds)
{
    m->outcomes[listener][outcome]++;
    size_t b = 0;
    while (b < GATE_LATENCY_BUCKETS && seconds > GATE_LATENCY_BOUNDS[b]) {
        b++;
    }
    m->latency_counts[listener][b]++;
    m->latency_sum_s[listener] += seconds;
}

void gate_metrics_disconnect(gate_metrics_t* m, int status)
{
    m->spop_disconnects[status >= 0 && status < GATE_SPOP_STATUS_SLOTS - 1 ? status : GATE_SPOP_STATUS_SLOTS - 1]++;
}

std::string gate_metrics_text(const gate_metrics_t& m, size_t pages_stored, size_t pages_bytes, bool daemon_up,
                              bool healthy)
{
    std::string out;
    out.reserve(4096);
    head(&out, "zeb_zudid_gate_requests_total", "counter", "Checks answered, by listener and outcome.");
    for (int l = 0; l < GATE_LISTENER_COUNT; l++) {
        for (int o = 0; o < GATE_OUT_COUNT; o++) {
            line(&out, "zeb_zudid_gate_requests_total{listener=\"%s\",outcome=\"%s\"} %ld\n", LISTENER_NAMES[l],
                 OUTCOME_NAMES[o], m.outcomes[l][o]);
        }
    }
    head(&out, "zeb_zudid_gate_policy_total", "counter", "Checks the failure policy answered, by cause.");
    for (int c = 0; c < GATE_CAUSE_COUNT; c++) {
        line(&out, "zeb_zudid_gate_policy_total{cause=\"%s\"} %ld\n", CAUSE_NAMES[c], m.causes[c]);
    }
    head(&out, "zeb_zudid_gate_request_duration_seconds", "histogram", "Time from a check's arrival to its answer.");
    for (int l = 0; l < GATE_LISTENER_COUNT; l++) {
        const char* name = LISTENER_NAMES[l];
        long cumulative = 0;
        for (size_t b = 0; b < GATE_LATENCY_BUCKETS; b++) {
            cumulative += m.latency_counts[l][b];
            line(&out, "zeb_zudid_gate_request_duration_seconds_bucket{listener=\"%s\",le=\"%g\"} %ld\n", name,
                 GATE_LATENCY_BOUNDS[b], cumulative);
        }
        cumulative += m.latency_counts[l][GATE_LATENCY_BUCKETS];
        line(&out, "zeb_zudid_gate_request_duration_seconds_bucket{listener=\"%s\",le=\"+Inf\"} %ld\n", name,
             cumulative);
        line(&out, "zeb_zudid_gate_request_duration_seconds_sum{listener=\"%s\"} %.6f\n", name, m.latency_sum_s[l]);
        line(&out, "zeb_zudid_gate_request_duration_seconds_count{listener=\"%s\"} %ld\n", name, cumulative);
    }
    head(&out, "zeb_zudid_gate_in_flight", "gauge", "Checks waiting for the daemon's reply.");
    line(&out, "zeb_zudid_gate_in_flight %ld\n", m.in_flight);
    head(&out, "zeb_zudid_gate_retries_total", "counter", "Requests sent a second time after an error reply.");
    line(&out, "zeb_zudid_gate_retries_total %ld\n", m.retries);
    head(&out, "zeb_zudid_gate_late_replies_total", "counter", "Replies dropped because their check was answered.");
    line(&out, "zeb_zudid_gate_late_replies_total %ld\n", m.late_replies);
    head(&out, "zeb_zudid_gate_daemon_restarts_total", "counter", "Daemon starts after the first.");
    line(&out, "zeb_zudid_gate_daemon_restarts_total %ld\n", m.daemon_restarts);
    head(&out, "zeb_zudid_gate_daemon_up", "gauge", "1 while the daemon runs and has confirmed its start-up.");
    line(&out, "zeb_zudid_gate_daemon_up %d\n", daemon_up ? 1 : 0);
    head(&out, "zeb_zudid_gate_healthy", "gauge",
         "1 while /healthz answers 200 (daemon, servers, and the checks not mostly answered by the policy).");
    line(&out, "zeb_zudid_gate_healthy %d\n", healthy ? 1 : 0);
    head(&out, "zeb_zudid_gate_pages_stored", "gauge", "Block pages kept for nginx.");
    line(&out, "zeb_zudid_gate_pages_stored %zu\n", pages_stored);
    head(&out, "zeb_zudid_gate_pages_stored_bytes", "gauge", "Bytes of the block pages kept.");
    line(&out, "zeb_zudid_gate_pages_stored_bytes %zu\n", pages_bytes);
    head(&out, "zeb_zudid_gate_pages_served_total", "counter", "Block pages fetched by their token.");
    line(&out, "zeb_zudid_gate_pages_served_total %ld\n", m.pages_served);
    head(&out, "zeb_zudid_gate_pages_missing_total", "counter", "Fetches of a token not or no longer stored.");
    line(&out, "zeb_zudid_gate_pages_missing_total %ld\n", m.pages_missing);
    head(&out, "zeb_zudid_gate_spop_connections", "gauge", "Open connections of the SPOP listener.");
    line(&out, "zeb_zudid_gate_spop_connections %ld\n", m.spop_connections);
    head(&out, "zeb_zudid_gate_spop_disconnects_total", "counter", "AGENT-DISCONNECT frames sent, by status code.");
    for (int i = 0; i < GATE_SPOP_STATUS_SLOTS; i++) {
        if (m.spop_disconnects[i] > 0 || i == 0) {
            if (i < GATE_SPOP_STATUS_SLOTS - 1) {
                line(&out, "zeb_zudid_gate_spop_disconnects_total{status=\"%d\"} %ld\n", i, m.spop_disconnects[i]);
            } else {
                line(&out, "zeb_zudid_gate_spop_disconnects_total{status=\"other\"} %ld\n", m.spop_disconnects[i]);
            }
        }
    }
    return out;
}

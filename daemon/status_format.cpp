// The status file's text: the engine's figures in the Prometheus text format.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/config.h"
#include "core/codes.h"
#include "daemon/daemon.h"
#include "daemon/status.h"
#include "icap/icap.h"
#include "icap/stats.h"

// Builds one growing text buffer from the daemon's figures and the server records. status_format
// empties the buffer, takes the pid and has make_servers prepare a label set per server; the
// format_ functions then append their metric families in a fixed order, reading the figures
// straight from the records. All output ends in text_append, which grows the buffer through
// text_room; put and put_daemon do the printf work in front of it. The pid has to be set before
// the labels are built, and the labels have to live until the last family is written.
status_text_t g_status_text;
// Zero means not set; format_daemon then reports the time of the current formatting as the start
// time.
time_t g_status_start;

namespace {

// Makes room for n more bytes. False when memory is short (the text is left as it was).
bool text_room(status_text_t* t, size_t n)
{
    // Also the way out for n of 0 on an empty buffer, so nothing is allocated for it.
    if (t->len + n <= t->cap) {
        return true;
    }
    // Capacity starts at 4096 and doubles until the bytes fit, so many small appends cost few
    // reallocations. An empty buffer asked for 5000 bytes goes 4096, then 8192.
    size_t cap = t->cap == 0 ? 4096 : t->cap;
    while (cap < t->len + n) {
        cap *= 2;
    }
    // The result goes to a separate pointer because a failed realloc leaves the old block valid;
    // assigning it to t->p directly would lose that block. With a null t->p this is a plain
    // allocation.
    char* grown = static_cast<char*>(realloc(t->p, cap));
    if (grown == nullptr) {
        return false;
    }
    t->p = grown;
    t->cap = cap;
    return true;
}

// Adds exactly n bytes and no terminating NUL, so the text is bounded by len. When room cannot be
// made the piece is dropped without a report to the caller.
void text_append(status_text_t* t, const char* data, size_t n)
{
    if (text_room(t, n)) {
        memcpy(t->p + t->len, data, n);
        t->len += n;
    }
}

// What a server's label set needs; the label text is escaped once per write.
struct status_server_t {
    // Borrowed from the group's table; only the label text beside it is freed after the
    // formatting.
    const icap_server_t* s;
    status_text_t labels;  // group="..",server="..",service=".." (NUL-terminated)
};

long g_status_pid;  // the pid label, taken once per formatting

// Formats through a fixed buffer, so one call adds at most 511 bytes. The format attribute lets
// the compiler check the arguments against the format string.
__attribute__((format(printf, 2, 3))) void put(status_text_t* out, const char* format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf returns the length the whole output would have had, not what it stored. For a
        // wanted length of 600 the append has to stop at 511, or it would read past line.
        text_append(out, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
    }
}

// A label value: backslash, quote and line feed escaped as the format asks.
void put_label_value(status_text_t* out, const char* text)
{
    // A null text adds nothing, the same as an empty one.
    for (const char* p = text; p != nullptr && *p != '\0'; p++) {
        if (*p == '\\' || *p == '"') {
            char pair[2] = {'\\', *p};
            text_append(out, pair, 2);
        } else if (*p == '\n') {
            text_append(out, "\\n", 2);
        } else {
            text_append(out, p, 1);
        }
    }
}

// Writes the two header lines that go before a family's samples. Both pass through one put call,
// so name, help and type together have to stay within its line buffer.
void put_family(status_text_t* out, const char* name, const char* type, const char* help)
{
    put(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Fills list with the servers of group 0, then group 1, and returns their number. The list needs
// room for both groups; status_format gives it 2 * MAX_SERVER entries. Each entry's label text is
// allocated here and released by status_format.
int make_servers(status_server_t* list)
{
    int n = 0;
    for (int sv = 0; sv <= 1; sv++) {
        icap_server_t** table = icap_group_servers(sv);
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            const icap_server_t* s = table[i];
            status_text_t labels;
            put(&labels, "pid=\"%ld\",%s", g_status_pid,
                sv == 0 ? "group=\"filter\",server=\"" : "group=\"virus\",server=\"");
            put_label_value(&labels, s->host);
            put(&labels, ":%d\",service=\"", (int)s->port);
            put_label_value(&labels, s->service);
            // A length of 2 takes the closing quote and the literal's own NUL, which is what lets
            // labels_of hand the text to %s.
            text_append(&labels, "\"", 2);  // with its NUL
            list[n++] = {s, labels};
        }
    }
    return n;
}

// The label text of a server, for name{labels} value.
const char* labels_of(const status_server_t& e) { return e.labels.p != nullptr ? e.labels.p : ""; }

// One sample per server: name{labels} value.
template <typename F>
void put_servers(status_text_t* out, const status_server_t* list, int n, const char* name, F value)
{
    // Calls value once per server and prints the result as a signed 64-bit number, so one loop
    // serves each family that has a single figure per server.
    for (int i = 0; i < n; i++) {
        put(out, "%s{%s} %lld\n", name, labels_of(list[i]), (long long)value(list[i].s));
    }
}

// Brings unsigned counters to the signed type that put_servers prints.
long long num(uint64_t v) { return (long long)v; }

// One sample of the daemon: name{pid="..."} value.
__attribute__((format(printf, 3, 4))) void put_daemon(status_text_t* out, const char* name, const char* format, ...)
{
    put(out, "%s{pid=\"%ld\"} ", name, g_status_pid);
    // A 64-bit integer takes at most 20 characters in decimal, so the integer values passed by
    // format_daemon fit.
    char value[64];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(value, sizeof(value), format, ap);
    va_end(ap);
    if (n > 0 && (size_t)n < sizeof(value)) {
        text_append(out, value, (size_t)n);
    }
    text_append(out, "\n", 1);
}

void format_daemon(status_text_t* out, time_t now)
{
    put_family(out, "zeb_zudid_status_timestamp_seconds", "gauge",
               "When this file was written (Unix time); rewritten every 10 s at least while the daemon runs.");
    // time_from and time_to enclose the timestamp's sample line, newline included and header lines
    // excluded. They are offsets into the text, not pointers, so they stay right when a later
    // append moves the buffer.
    out->time_from = out->len;
    put_daemon(out, "zeb_zudid_status_timestamp_seconds", "%lld", (long long)now);
    out->time_to = out->len;
    put_family(out, "zeb_zudid_start_time_seconds", "gauge", "When the daemon started (Unix time).");
    put_daemon(out, "zeb_zudid_start_time_seconds", "%lld", (long long)(g_status_start != 0 ? g_status_start : now));
    put_family(out, "zeb_zudid_requests_received_total", "counter", "Request messages taken from the parent.");
    // The cast makes the argument match %llu whatever the width of the counter's type.
    put_daemon(out, "zeb_zudid_requests_received_total", "%llu", (unsigned long long)g_daemon_stats.received);
    put_family(out, "zeb_zudid_replies_written_total", "counter", "Replies written to the parent whole.");
    put_daemon(out, "zeb_zudid_replies_written_total", "%llu", (unsigned long long)g_daemon_stats.written);
    put_family(out, "zeb_zudid_requests_waiting", "gauge", "Requests waiting for a server or a connection.");
    put_daemon(out, "zeb_zudid_requests_waiting", "%d", icap_stats_waiting());
    put_family(out, "zeb_zudid_events_in_use", "gauge", "Request records in use (probes and queued replies included).");
    put_daemon(out, "zeb_zudid_events_in_use", "%d", g_event_num);
    put_family(out, "zeb_zudid_events_limit", "gauge", "Request records allowed (icap_max_event_num).");
    put_daemon(out, "zeb_zudid_events_limit", "%d", g_max_event_num);
}

void format_state(status_text_t* out, const status_server_t* list, int n, time_t now)
{
    // Indexed by the numeric value of stats_state_t, so the order of the words has to follow the
    // enum.
    static const char* const words[] = {"in_service", "out_of_service", "restore_check"};
    put_family(out, "zeb_zudid_server_state", "gauge", "1 for the server's health state, 0 for the others.");
    for (int i = 0; i < n; i++) {
        time_t at = 0;
        stats_state_t state = icap_stats_state(list[i].s, now, &at);
        // Each state gets its own sample. A state of value 1 gives 0 for in_service, 1 for
        // out_of_service and 0 for restore_check.
        for (int w = 0; w < 3; w++) {
            put(out, "zeb_zudid_server_state{%s,state=\"%s\"} %d\n", labels_of(list[i]), words[w],
                (int)state == w ? 1 : 0);
        }
    }
    put_family(out, "zeb_zudid_server_out_until_timestamp_seconds", "gauge",
               "End of the waiting time of a server out of service (Unix time), else 0.");
    put_servers(out, list, n, "zeb_zudid_server_out_until_timestamp_seconds", [now](const icap_server_t* s) {
        time_t at = 0;
        // The time that icap_stats_state hands back depends on the state: here it is the end of
        // the waiting time, in the next family the start of the check. Testing the state first
        // keeps one from being shown as the other.
        return num(icap_stats_state(s, now, &at) == STATS_OUT_OF_SERVICE ? (uint64_t)at : 0);
    });
    put_family(out, "zeb_zudid_server_check_since_timestamp_seconds", "gauge",
               "Start of the running restore check (Unix time), else 0.");
    put_servers(out, list, n, "zeb_zudid_server_check_since_timestamp_seconds", [now](const icap_server_t* s) {
        time_t at = 0;
        return num(icap_stats_state(s, now, &at) == STATS_RESTORE_CHECK ? (uint64_t)at : 0);
    });
    put_family(out, "zeb_zudid_server_failures_in_row", "gauge",
               "Failures counted since the last good reply (against main_icap_timeout_max).");
    put_servers(out, list, n, "zeb_zudid_server_failures_in_row",
                [](const icap_server_t* s) { return num(s->timeout_cnt); });
}

void format_connections(status_text_t* out, const status_server_t* list, int n)
{
    put_family(out, "zeb_zudid_server_connections_open", "gauge", "Open connections to the server.");
    // A count below zero is shown as 0.
    put_servers(out, list, n, "zeb_zudid_server_connections_open",
                [](const icap_server_t* s) { return num(s->conn_num > 0 ? (uint64_t)s->conn_num : 0); });
    put_family(out, "zeb_zudid_server_connections_idle", "gauge", "Open connections without a request.");
    put_servers(out, list, n, "zeb_zudid_server_connections_idle",
                [](const icap_server_t* s) { return num((uint64_t)icap_stats_idle(s)); });
    put_family(out, "zeb_zudid_server_connections_limit", "gauge",
               "Connections allowed: the server line's limit or Max-Connections, the smaller.");
    // With s->max at 50 and s->max_connections at 200 the limit is 50.
    put_servers(out, list, n, "zeb_zudid_server_connections_limit",
                [](const icap_server_t* s) { return num(s->max < s->max_connections ? s->max : s->max_connections); });
    put_family(out, "zeb_zudid_server_max_connections", "gauge",
               "Max-Connections of the last OPTIONS reply (200 until one says otherwise).");
    put_servers(out, list, n, "zeb_zudid_server_max_connections",
                [](const icap_server_t* s) { return num(s->max_connections); });
    put_family(out, "zeb_zudid_server_requests_waiting", "gauge",
               "Requests that keep this server and wait for one of its connections.");
    put_servers(out, list, n, "zeb_zudid_server_requests_waiting",
                [](const icap_server_t* s) { return num((uint64_t)icap_stats_parked(s)); });
    put_family(
        out, "zeb_zudid_server_options_ttl_seconds", "gauge",
        "Options-TTL in use (a TTL at or over icap_options_ttl is that cap plus 10); probes come 10 s before it ends.");
    put_servers(out, list, n, "zeb_zudid_server_options_ttl_seconds",
                [](const icap_server_t* s) { return (long long)s->ttl; });
    put_family(out, "zeb_zudid_server_info", "gauge",
               "Always 1; istag is the ISTag of the last OPTIONS reply, transport tcp or tls.");
    // The value is constant because the information is in the labels; queries join this family to
    // others to pick up istag or transport.
    for (int i = 0; i < n; i++) {
        put(out, "zeb_zudid_server_info{%s,istag=\"%s\",transport=\"%s\"} 1\n", labels_of(list[i]),
            list[i].s->stats.istag, sv_tls(list[i].s) ? "tls" : "tcp");
    }
}

// Only TLS servers whose certificate was verified have a sample; a file without
// one leaves the family out, as exporters do with a family that has no samples.
void format_tls(status_text_t* out, const status_server_t* list, int n)
{
    bool any = false;
    for (int i = 0; i < n; i++) {
        const icap_server_t* s = list[i].s;
        // An expiry of 0 stands for no verified certificate; printed as a sample it would read as
        // a certificate that ran out in 1970.
        if (!sv_tls(s) || s->cert_expiry == 0) {
            continue;
        }
        // The header waits for the first server that passes the test, so it is written once and
        // not at all when none does.
        if (!any) {
            put_family(out, "zeb_zudid_server_cert_expiry_timestamp_seconds", "gauge",
                       "notAfter of the server's certificate last verified (Unix time); TLS servers only.");
            any = true;
        }
        put(out, "zeb_zudid_server_cert_expiry_timestamp_seconds{%s} %lld\n", labels_of(list[i]),
            (long long)s->cert_expiry);
    }
}

void format_counters(status_text_t* out, const status_server_t* list, int n)
{
    put_family(out, "zeb_zudid_server_requests_sent_total", "counter", "REQMOD requests written whole.");
    put_servers(out, list, n, "zeb_zudid_server_requests_sent_total",
                [](const icap_server_t* s) { return num(s->stats.sent); });
    put_family(out, "zeb_zudid_server_queue_timeouts_total", "counter",
               "Requests that waited a socket timer for a connection of this full server and moved on.");
    put_servers(out, list, n, "zeb_zudid_server_queue_timeouts_total",
                [](const icap_server_t* s) { return num(s->stats.queue_timeouts); });
    put_family(out, "zeb_zudid_server_probes_sent_total", "counter", "OPTIONS requests written whole.");
    put_servers(out, list, n, "zeb_zudid_server_probes_sent_total",
                [](const icap_server_t* s) { return num(s->stats.probes_sent); });
    put_family(out, "zeb_zudid_server_probe_replies_total", "counter", "Good OPTIONS replies.");
    put_servers(out, list, n, "zeb_zudid_server_probe_replies_total",
                [](const icap_server_t* s) { return num(s->stats.probe_replies); });
    // Indexed like stats.replies, so the names have to keep the order of the reply kinds. A kind
    // added without a name here would leave a null pointer for %s.
    static const char* const kinds[STATS_REPLY_KINDS] = {"204", "http_response", "http_request", "empty",
                                                         "icap_status"};
    put_family(out, "zeb_zudid_server_replies_total", "counter", "Good REQMOD replies by kind.");
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < STATS_REPLY_KINDS; k++) {
            put(out, "zeb_zudid_server_replies_total{%s,kind=\"%s\"} %llu\n", labels_of(list[i]), kinds[k],
                (unsigned long long)list[i].s->stats.replies[k]);
        }
    }
    // The reasons a server can be charged with are always present; others when seen.
    bool fixed[STATS_REASONS] = {};
    // Marks by reason code, so each code in ICAP_REASONS has to be below STATS_REASONS.
    for (const icap_reason_t& reason : ICAP_REASONS) {
        fixed[reason.code] = reason.server_failure;
    }
    put_family(out, "zeb_zudid_server_failures_total", "counter",
               "Failures by reason code (the result codes of error replies; 0 other).");
    for (int i = 0; i < n; i++) {
        const icap_server_stats_t& st = list[i].s->stats;
        for (int r = 0; r < STATS_REASONS; r++) {
            // A series that exists at 0 lets a rate query see the first failure as an increase.
            // The remaining codes appear once their count is not 0, which keeps the file short.
            if (fixed[r] || st.failures[r] != 0) {
                put(out, "zeb_zudid_server_failures_total{%s,reason=\"%d\"} %llu\n", labels_of(list[i]), r,
                    (unsigned long long)st.failures[r]);
            }
        }
    }
    put_family(out, "zeb_zudid_server_timeouts_total", "counter",
               "Replies that did not come within the reply timer (also failures with reason 13).");
    // The same counter as the timeout reason in the failures family, so adding the two families
    // together would count timeouts twice.
    put_servers(out, list, n, "zeb_zudid_server_timeouts_total",
                [](const icap_server_t* s) { return num(s->stats.failures[ICAP_ERR_TIMEOUT]); });
    put_family(out, "zeb_zudid_server_last_failure_reason", "gauge", "Reason code of the last failure, 0 none.");
    put_servers(out, list, n, "zeb_zudid_server_last_failure_reason",
                [](const icap_server_t* s) { return (long long)s->stats.last_failure; });
    put_family(out, "zeb_zudid_server_last_failure_timestamp_seconds", "gauge",
               "When the last failure was seen (Unix time), 0 none.");
    put_servers(out, list, n, "zeb_zudid_server_last_failure_timestamp_seconds",
                [](const icap_server_t* s) { return num((uint64_t)s->stats.last_failure_time); });
}

void format_latency(status_text_t* out, const status_server_t* list, int n)
{
    // The le labels: the bounds in seconds, the same text in every daemon.
    static char le[STATS_LAT_BOUNDS + 1][16];
    // The labels are built on the first call and kept; a filled first label marks the table as
    // done.
    if (le[0][0] == '\0') {
        for (int b = 0; b < STATS_LAT_BOUNDS; b++) {
            // Bounds are held in microseconds and shown in seconds; %g drops trailing zeros, so
            // 250000 becomes 0.25 and 1000000 becomes 1.
            snprintf(le[b], sizeof(le[b]), "%g", (double)STATS_LAT_BOUND_US[b] / 1e6);
        }
        snprintf(le[STATS_LAT_BOUNDS], sizeof(le[STATS_LAT_BOUNDS]), "%s", "+Inf");
    }
    put_family(out, "zeb_zudid_server_latency_seconds", "histogram",
               "Time from writing a REQMOD request whole to completing its good reply.");
    for (int i = 0; i < n; i++) {
        const icap_server_stats_t& st = list[i].s->stats;
        uint64_t below = 0;
        // The record counts each reply in one bucket, while the format wants each bucket to
        // include all the smaller ones. Counts of 3, 2 and 1 are written as 3, 5 and 6. The loop
        // runs one past the bounds to take in the +Inf bucket.
        for (int b = 0; b <= STATS_LAT_BOUNDS; b++) {
            below += st.latency[b];
            put(out, "zeb_zudid_server_latency_seconds_bucket{%s,le=\"%s\"} %llu\n", labels_of(list[i]), le[b],
                (unsigned long long)below);
        }
        // Kept in microseconds, written in seconds: 1500000 becomes 1.500000.
        put(out, "zeb_zudid_server_latency_seconds_sum{%s} %.6f\n", labels_of(list[i]),
            (double)st.latency_sum_us / 1e6);
        // After the loop the running sum is the +Inf bucket, which the format requires to equal
        // the count.
        put(out, "zeb_zudid_server_latency_seconds_count{%s} %llu\n", labels_of(list[i]), (unsigned long long)below);
    }
}

}  // namespace

// Returns the text and puts its length in *len. The text has no terminating NUL, so the caller has
// to go by the length. It stays in g_status_text and holds until the next call, which overwrites
// it and may move it. If no buffer could be allocated, the result is an empty string with length
// 0.
const char* status_format(time_t now, size_t* len)
{
    status_text_t* out = &g_status_text;
    // Only the length is reset; the allocated block is kept, so later calls rarely need to grow
    // it.
    out->len = 0;
    // Has to come before make_servers, which writes the pid into each label set. Asking on each
    // call gives the pid of the process that formats, even after a fork.
    g_status_pid = (long)getpid();
    status_server_t list[2 * MAX_SERVER];
    int n = make_servers(list);
    format_daemon(out, now);
    format_state(out, list, n, now);
    format_connections(out, list, n);
    format_tls(out, list, n);
    format_counters(out, list, n);
    format_latency(out, list, n);
    // A reader can tell a whole file by this last line.
    text_append(out, "# EOF\n", 6);
    // The format_ functions read the labels through list, so they can be released only now.
    for (int i = 0; i < n; i++) {
        text_free(&list[i].labels);
    }
    *len = out->len;
    return out->p != nullptr ? out->p : "";
}

// The status file: the engine's figures in the Prometheus text format, written at
// most once a second when they changed, through a new file in the same folder and
// a rename, so a reader sees the old file or the new one and never a mix.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "icap/icap.h"
#include "icap/stats.h"
#include "main/main.h"
#include "trace/trace.h"

namespace {

// What a server's label set needs; the label text is escaped once per write.
struct status_server_t {
    const icap_server_t* s;
    std::string labels;  // group="..",server="..",service=".."
};

std::string g_status_text;     // the text being made (its buffer is kept between writes)
std::string g_status_written;  // the text of the last successful write
time_t g_status_last_try;      // second of the last look at the figures
bool g_status_failing;         // a failure was traced; the next success says so

__attribute__((format(printf, 2, 3))) void put(std::string* out, const char* format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    if (n > 0) {
        out->append(line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
    }
}

// A label value: backslash, quote and line feed escaped as the format asks.
void put_label_value(std::string* out, const char* text)
{
    for (const char* p = text; p != nullptr && *p != '\0'; p++) {
        if (*p == '\\' || *p == '"') {
            out->push_back('\\');
            out->push_back(*p);
        } else if (*p == '\n') {
            out->append("\\n");
        } else {
            out->push_back(*p);
        }
    }
}

void put_family(std::string* out, const char* name, const char* type, const char* help)
{
    put(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

int make_servers(status_server_t* list)
{
    int n = 0;
    for (int sv = 0; sv <= 1; sv++) {
        icap_server_t** table = icap_group_servers(sv);
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            const icap_server_t* s = table[i];
            std::string labels = sv == 0 ? "group=\"filter\",server=\"" : "group=\"virus\",server=\"";
            put_label_value(&labels, s->host);
            put(&labels, ":%d\",service=\"", (int)s->port);
            put_label_value(&labels, s->service);
            labels.push_back('"');
            list[n++] = {s, std::move(labels)};
        }
    }
    return n;
}

// One sample per server: name{labels} value.
template <typename F>
void put_servers(std::string* out, const status_server_t* list, int n, const char* name, F value)
{
    for (int i = 0; i < n; i++) {
        put(out, "%s{%s} %s\n", name, list[i].labels.c_str(), value(list[i].s).c_str());
    }
}

std::string num(uint64_t v) { return std::to_string(v); }

void format_daemon(std::string* out, time_t now)
{
    put_family(out, "zeb_zudid_status_timestamp_seconds", "gauge", "When these figures were taken (Unix time).");
    put(out, "zeb_zudid_status_timestamp_seconds %lld\n", (long long)now);
    put_family(out, "zeb_zudid_requests_received_total", "counter", "Request messages taken from the parent.");
    put(out, "zeb_zudid_requests_received_total %llu\n", (unsigned long long)g_daemon_stats.received);
    put_family(out, "zeb_zudid_replies_written_total", "counter", "Replies written to the parent whole.");
    put(out, "zeb_zudid_replies_written_total %llu\n", (unsigned long long)g_daemon_stats.written);
    put_family(out, "zeb_zudid_requests_waiting", "gauge", "Requests waiting for a server or a connection.");
    put(out, "zeb_zudid_requests_waiting %d\n", icap_stats_waiting());
    put_family(out, "zeb_zudid_events_in_use", "gauge", "Request records in use (probes and queued replies included).");
    put(out, "zeb_zudid_events_in_use %d\n", g_event_num);
    put_family(out, "zeb_zudid_events_limit", "gauge", "Request records allowed (icap_max_event_num).");
    put(out, "zeb_zudid_events_limit %d\n", g_max_event_num);
}

void format_state(std::string* out, const status_server_t* list, int n, time_t now)
{
    static const char* const words[] = {"in_service", "out_of_service", "restore_check"};
    put_family(out, "zeb_zudid_server_state", "gauge", "1 for the server's health state, 0 for the others.");
    for (int i = 0; i < n; i++) {
        time_t at = 0;
        stats_state_t state = icap_stats_state(list[i].s, now, &at);
        for (int w = 0; w < 3; w++) {
            put(out, "zeb_zudid_server_state{%s,state=\"%s\"} %d\n", list[i].labels.c_str(), words[w],
                (int)state == w ? 1 : 0);
        }
    }
    put_family(out, "zeb_zudid_server_out_until_timestamp_seconds", "gauge",
               "End of the waiting time of a server out of service (Unix time), else 0.");
    put_servers(out, list, n, "zeb_zudid_server_out_until_timestamp_seconds", [now](const icap_server_t* s) {
        time_t at = 0;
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

void format_connections(std::string* out, const status_server_t* list, int n)
{
    put_family(out, "zeb_zudid_server_connections_open", "gauge", "Open connections to the server.");
    put_servers(out, list, n, "zeb_zudid_server_connections_open",
                [](const icap_server_t* s) { return num(s->conn_num > 0 ? (uint64_t)s->conn_num : 0); });
    put_family(out, "zeb_zudid_server_connections_idle", "gauge", "Open connections without a request.");
    put_servers(out, list, n, "zeb_zudid_server_connections_idle",
                [](const icap_server_t* s) { return num((uint64_t)icap_stats_idle(s)); });
    put_family(out, "zeb_zudid_server_connections_limit", "gauge",
               "Connections allowed: the server line's limit or Max-Connections, the smaller.");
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
                [](const icap_server_t* s) { return std::to_string(s->ttl); });
    put_family(out, "zeb_zudid_server_info", "gauge", "Always 1; istag is the ISTag of the last OPTIONS reply.");
    for (int i = 0; i < n; i++) {
        put(out, "zeb_zudid_server_info{%s,istag=\"%s\"} 1\n", list[i].labels.c_str(), list[i].s->stats.istag);
    }
}

void format_counters(std::string* out, const status_server_t* list, int n)
{
    put_family(out, "zeb_zudid_server_requests_sent_total", "counter", "REQMOD requests written whole.");
    put_servers(out, list, n, "zeb_zudid_server_requests_sent_total",
                [](const icap_server_t* s) { return num(s->stats.sent); });
    put_family(out, "zeb_zudid_server_probes_sent_total", "counter", "OPTIONS requests written whole.");
    put_servers(out, list, n, "zeb_zudid_server_probes_sent_total",
                [](const icap_server_t* s) { return num(s->stats.probes_sent); });
    put_family(out, "zeb_zudid_server_probe_replies_total", "counter", "Good OPTIONS replies.");
    put_servers(out, list, n, "zeb_zudid_server_probe_replies_total",
                [](const icap_server_t* s) { return num(s->stats.probe_replies); });
    static const char* const kinds[STATS_REPLY_KINDS] = {"204", "http_response", "http_request", "empty",
                                                         "icap_status"};
    put_family(out, "zeb_zudid_server_replies_total", "counter", "Good REQMOD replies by kind.");
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < STATS_REPLY_KINDS; k++) {
            put(out, "zeb_zudid_server_replies_total{%s,kind=\"%s\"} %llu\n", list[i].labels.c_str(), kinds[k],
                (unsigned long long)list[i].s->stats.replies[k]);
        }
    }
    // The reasons a server can be charged with are always present; others when seen.
    static const bool fixed[STATS_REASONS] = {false, false, false, false, true,  true,  true,
                                              true,  true,  true,  false, false, false, true};
    put_family(out, "zeb_zudid_server_failures_total", "counter",
               "Failures by reason code (the result codes of error replies; 0 other).");
    for (int i = 0; i < n; i++) {
        const icap_server_stats_t& st = list[i].s->stats;
        for (int r = 0; r < STATS_REASONS; r++) {
            if (fixed[r] || st.failures[r] != 0) {
                put(out, "zeb_zudid_server_failures_total{%s,reason=\"%d\"} %llu\n", list[i].labels.c_str(), r,
                    (unsigned long long)st.failures[r]);
            }
        }
    }
    put_family(out, "zeb_zudid_server_timeouts_total", "counter",
               "Replies that did not come within the reply timer (also failures with reason 13).");
    put_servers(out, list, n, "zeb_zudid_server_timeouts_total",
                [](const icap_server_t* s) { return num(s->stats.failures[ICAP_ERR_TIMEOUT]); });
    put_family(out, "zeb_zudid_server_last_failure_reason", "gauge", "Reason code of the last failure, 0 none.");
    put_servers(out, list, n, "zeb_zudid_server_last_failure_reason",
                [](const icap_server_t* s) { return std::to_string(s->stats.last_failure); });
    put_family(out, "zeb_zudid_server_last_failure_timestamp_seconds", "gauge",
               "When the last failure was seen (Unix time), 0 none.");
    put_servers(out, list, n, "zeb_zudid_server_last_failure_timestamp_seconds",
                [](const icap_server_t* s) { return num((uint64_t)s->stats.last_failure_time); });
}

void format_latency(std::string* out, const status_server_t* list, int n, time_t now)
{
    static const double q[3] = {0.5, 0.9, 0.99};
    static const char* const qtext[3] = {"0.5", "0.9", "0.99"};
    put_family(out, "zeb_zudid_server_latency_seconds", "gauge",
               "Time from writing a REQMOD request to its good reply, percentiles of the last minute (NaN: none).");
    uint64_t samples[2 * MAX_SERVER];
    for (int i = 0; i < n; i++) {
        int64_t us[3] = {0, 0, 0};
        samples[i] = icap_stats_latency(&list[i].s->stats, now, q, us, 3);
        for (int k = 0; k < 3; k++) {
            if (samples[i] == 0) {
                put(out, "zeb_zudid_server_latency_seconds{%s,quantile=\"%s\"} NaN\n", list[i].labels.c_str(),
                    qtext[k]);
            } else {
                put(out, "zeb_zudid_server_latency_seconds{%s,quantile=\"%s\"} %.6f\n", list[i].labels.c_str(),
                    qtext[k], (double)us[k] / 1e6);
            }
        }
    }
    put_family(out, "zeb_zudid_server_latency_samples", "gauge", "Replies the latency percentiles are taken from.");
    for (int i = 0; i < n; i++) {
        put(out, "zeb_zudid_server_latency_samples{%s} %llu\n", list[i].labels.c_str(), (unsigned long long)samples[i]);
    }
}

// Writes text to a new file beside path, then renames it over path. 0, or -1 with
// errno set and nothing left behind.
int status_write_file(const char* path, const std::string& text)
{
    std::string tmp = path;
    size_t slash = tmp.rfind('/');
    std::string base = slash == std::string::npos ? tmp : tmp.substr(slash + 1);
    tmp.resize(slash == std::string::npos ? 0 : slash + 1);
    // Hidden and not ending in .prom: a textfile collector passes it over.
    tmp += "." + base + "." + std::to_string((long)getpid()) + ".tmp";
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier run of this pid, or placed there: unlink takes the name
        // away without following it.
        unlink(tmp.c_str());
        fd = open(tmp.c_str(), flags, 0644);
    }
    if (fd < 0) {
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            int err = w < 0 ? errno : EIO;
            close(fd);
            unlink(tmp.c_str());
            errno = err;
            return -1;
        }
        done += (size_t)w;
    }
    // The umask must not make the file unreadable to the collector.
    if (fchmod(fd, 0644) != 0 || close(fd) != 0 || rename(tmp.c_str(), path) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

// Where the figures after the time line begin, or npos.
size_t status_after_time(const std::string& text)
{
    static const char time_line[] = "\nzeb_zudid_status_timestamp_seconds ";
    size_t at = text.find(time_line);
    if (at == std::string::npos) {
        return at;
    }
    size_t end = text.find('\n', at + 1);
    return end == std::string::npos ? end : end + 1;
}

}  // namespace

void status_format(std::string* out, time_t now)
{
    out->clear();
    status_server_t list[2 * MAX_SERVER];
    int n = make_servers(list);
    format_daemon(out, now);
    format_state(out, list, n, now);
    format_connections(out, list, n);
    format_counters(out, list, n);
    format_latency(out, list, n, now);
    // A reader can tell a whole file by this last line.
    out->append("# EOF\n");
}

void status_file_tick(time_t now)
{
    if (g_icap_status_file == nullptr || now == g_status_last_try) {
        return;
    }
    // Formatted once a second at most, changed or not.
    g_status_last_try = now;
    status_format(&g_status_text, now);
    // The time line changes every second; only the figures after it decide.
    size_t skip = status_after_time(g_status_text);
    size_t skip_old = status_after_time(g_status_written);
    if (skip != std::string::npos && skip_old != std::string::npos &&
        g_status_text.compare(skip, std::string::npos, g_status_written, skip_old, std::string::npos) == 0) {
        return;
    }
    if (status_write_file(g_icap_status_file, g_status_text) != 0) {
        if (!g_status_failing) {
            trace(ERROR, "status file: write err(%s): %s\n", g_icap_status_file, strerror(errno));
            g_status_failing = true;
        }
        return;
    }
    if (g_status_failing) {
        trace(INFO, "status file: written again(%s)\n", g_icap_status_file);
        g_status_failing = false;
    }
    g_status_written.swap(g_status_text);
}

void status_reset()
{
    g_status_text.clear();
    g_status_written.clear();
    g_status_last_try = 0;
    g_status_failing = false;
}

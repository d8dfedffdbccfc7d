// The status file: the engine's figures in the Prometheus text format, written at
// most once a second when they changed, through a new file in the same folder and
// a rename, so a reader sees the old file or the new one and never a mix.
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "core/codes.h"
#include "icap/icap.h"
#include "icap/stats.h"
#include "main/main.h"
#include "trace/trace.h"

namespace {

// A growing text; the daemon keeps its buffers between writes (no C++ library needed).
struct status_text_t {
    // Owned through malloc and realloc. Copying the struct copies only the pointer, so just one
    // copy may be freed or grown afterwards.
    char* p = nullptr;
    size_t len = 0;
    size_t cap = 0;
};

// Makes room for n more bytes. False when memory is short (the text is left as it was).
bool text_room(status_text_t* t, size_t n)
{
    // len + n may equal cap, since the text carries no NUL of its own unless a caller appends one.
    if (t->len + n <= t->cap) {
        return true;
    }
    // Doubles from 4096 until the text fits: with len 4000 and n 5000 the capacity goes 4096,
    // 8192, 16384.
    size_t cap = t->cap == 0 ? 4096 : t->cap;
    while (cap < t->len + n) {
        cap *= 2;
    }
    // The result goes to a separate pointer first, because a failed realloc leaves the old block
    // allocated and t->p must still own it.
    char* grown = static_cast<char*>(realloc(t->p, cap));
    if (grown == nullptr) {
        return false;
    }
    t->p = grown;
    t->cap = cap;
    return true;
}

// When memory is short the piece is dropped whole and the caller is not told; len then still
// matches the bytes present.
void text_append(status_text_t* t, const char* data, size_t n)
{
    if (text_room(t, n)) {
        memcpy(t->p + t->len, data, n);
        t->len += n;
    }
}

// Leaves an empty text that can be filled again, and a second call is harmless because free
// accepts null.
void text_free(status_text_t* t)
{
    free(t->p);
    *t = status_text_t{};
}

// What a server's label set needs; the label text is escaped once per write.
struct status_server_t {
    // Borrowed from the server table, not owned; the list lives only for one status_format call.
    const icap_server_t* s;
    status_text_t labels;  // group="..",server="..",service=".." (NUL-terminated)
};

// This buffer and the next trade places after a successful write, so both keep their memory and
// the figures need not be copied.
status_text_t g_status_text;     // the text being made
status_text_t g_status_written;  // the text of the last successful write
time_t g_status_last_try;        // second of the last look at the figures
// Keeps a lasting failure to one trace line instead of one for each second's attempt.
bool g_status_failing;           // a failure was traced; the next success says so

// The attribute lets the compiler check the arguments against the format. Output passes through a
// 512-byte line buffer, so one call adds at most 511 bytes.
__attribute__((format(printf, 2, 3))) void put(status_text_t* out, const char* format, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    if (n > 0) {
        // vsnprintf returns the length the full text would have had, which may exceed the buffer;
        // only the bytes really stored may be appended, without the NUL.
        text_append(out, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
    }
}

// A label value: backslash, quote and line feed escaped as the format asks.
void put_label_value(status_text_t* out, const char* text)
{
    // A null text gives an empty value. For example, a"b comes out as a\"b, so the quote cannot
    // end the label early.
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

// The HELP and TYPE lines must come before the samples of their family, so each family is opened
// with this call and its samples follow directly.
void put_family(status_text_t* out, const char* name, const char* type, const char* help)
{
    put(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// Fills list with group 0 and then group 1 and returns the count. The list must have room for both
// groups. Each entry owns its label text, which status_format frees after the last family is
// written.
int make_servers(status_server_t* list)
{
    int n = 0;
    for (int sv = 0; sv <= 1; sv++) {
        icap_server_t** table = icap_group_servers(sv);
        // A null slot ends the group even when the group's count is higher.
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            const icap_server_t* s = table[i];
            status_text_t labels;
            put(&labels, "%s", sv == 0 ? "group=\"filter\",server=\"" : "group=\"virus\",server=\"");
            put_label_value(&labels, s->host);
            put(&labels, ":%d\",service=\"", (int)s->port);
            put_label_value(&labels, s->service);
            // The length 2 takes in the literal's NUL, because labels_of hands this text to %s.
            // Other texts here are used by length and have none.
            text_append(&labels, "\"", 2);  // with its NUL
            // The struct copy passes the label buffer to the list, so the local must not be freed
            // here.
            list[n++] = {s, labels};
        }
    }
    return n;
}

// One sample per server: name{labels} value.
const char* labels_of(const status_server_t& e) { return e.labels.p != nullptr ? e.labels.p : ""; }

// One sample per server: name{labels} value.
template <typename F>
void put_servers(status_text_t* out, const status_server_t* list, int n, const char* name, F value)
{
    for (int i = 0; i < n; i++) {
        put(out, "%s{%s} %lld\n", name, labels_of(list[i]), (long long)value(list[i].s));
    }
}

long long num(uint64_t v) { return (long long)v; }

// Writes the figures that belong to the daemon as a whole. The time line comes first, since
// status_after_time compares only what follows it; a figure placed before it would not cause a new
// file when it changes.
void format_daemon(status_text_t* out, time_t now)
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

void format_state(status_text_t* out, const status_server_t* list, int n, time_t now)
{
    // Indexed by the numeric value of stats_state_t, so the order must follow that enum.
    static const char* const words[] = {"in_service", "out_of_service", "restore_check"};
    put_family(out, "zeb_zudid_server_state", "gauge", "1 for the server's health state, 0 for the others.");
    for (int i = 0; i < n; i++) {
        time_t at = 0;
        stats_state_t state = icap_stats_state(list[i].s, now, &at);
        // Each server gets one line per word, and the one matching its state is 1. State value 1
        // gives 0, 1, 0, so a change of state moves the 1 and no series disappears.
        for (int w = 0; w < 3; w++) {
            put(out, "zeb_zudid_server_state{%s,state=\"%s\"} %d\n", labels_of(list[i]), words[w],
                (int)state == w ? 1 : 0);
        }
    }
    put_family(out, "zeb_zudid_server_out_until_timestamp_seconds", "gauge",
               "End of the waiting time of a server out of service (Unix time), else 0.");
    put_servers(out, list, n, "zeb_zudid_server_out_until_timestamp_seconds", [now](const icap_server_t* s) {
        time_t at = 0;
        // The time that icap_stats_state hands back depends on the state, so it is used here only
        // for a server out of service and in the next family only for a running check.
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
    // A negative count is shown as 0; without the test the cast to unsigned would turn it into a
    // huge number.
    put_servers(out, list, n, "zeb_zudid_server_connections_open",
                [](const icap_server_t* s) { return num(s->conn_num > 0 ? (uint64_t)s->conn_num : 0); });
    put_family(out, "zeb_zudid_server_connections_idle", "gauge", "Open connections without a request.");
    put_servers(out, list, n, "zeb_zudid_server_connections_idle",
                [](const icap_server_t* s) { return num((uint64_t)icap_stats_idle(s)); });
    put_family(out, "zeb_zudid_server_connections_limit", "gauge",
               "Connections allowed: the server line's limit or Max-Connections, the smaller.");
    // With a configured max of 50 and a Max-Connections of 200 this shows 50; if the server later
    // announces 20, it shows 20.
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
    put_family(out, "zeb_zudid_server_info", "gauge", "Always 1; istag is the ISTag of the last OPTIONS reply.");
    // The ISTag is text and cannot be a sample value, so it travels as a label on a constant 1. A
    // new tag therefore starts a new series.
    for (int i = 0; i < n; i++) {
        put(out, "zeb_zudid_server_info{%s,istag=\"%s\"} 1\n", labels_of(list[i]), list[i].s->stats.istag);
    }
}

void format_counters(status_text_t* out, const status_server_t* list, int n)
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
    // Indexed like stats.replies, so the order must match the reply kinds. A kind added without a
    // word here would leave a null pointer for %s.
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
    // Each code in the table is used as an index, so it must stay below STATS_REASONS.
    for (const icap_reason_t& reason : ICAP_REASONS) {
        fixed[reason.code] = reason.server_failure;
    }
    put_family(out, "zeb_zudid_server_failures_total", "counter",
               "Failures by reason code (the result codes of error replies; 0 other).");
    for (int i = 0; i < n; i++) {
        const icap_server_stats_t& st = list[i].s->stats;
        for (int r = 0; r < STATS_REASONS; r++) {
            // Failures that count against a server appear even at 0, so a reader sees them rise
            // from 0. Other reasons stay out until their first case, which keeps the list short.
            if (fixed[r] || st.failures[r] != 0) {
                put(out, "zeb_zudid_server_failures_total{%s,reason=\"%d\"} %llu\n", labels_of(list[i]), r,
                    (unsigned long long)st.failures[r]);
            }
        }
    }
    put_family(out, "zeb_zudid_server_timeouts_total", "counter",
               "Replies that did not come within the reply timer (also failures with reason 13).");
    // Reads the same counter as the failures family at ICAP_ERR_TIMEOUT, so adding the two
    // families together would count timeouts twice.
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

void format_latency(status_text_t* out, const status_server_t* list, int n, time_t now)
{
    // The two arrays run in parallel: q is what is asked for and qtext is the label printed for
    // it.
    static const double q[3] = {0.5, 0.9, 0.99};
    static const char* const qtext[3] = {"0.5", "0.9", "0.99"};
    put_family(out, "zeb_zudid_server_latency_seconds", "gauge",
               "Time from writing a REQMOD request to its good reply, percentiles of the last minute (NaN: none).");
    // Kept from the first loop for the second, because all samples of one family must stand
    // together and the two families cannot be written in a single pass.
    uint64_t samples[2 * MAX_SERVER];
    for (int i = 0; i < n; i++) {
        int64_t us[3] = {0, 0, 0};
        samples[i] = icap_stats_latency(&list[i].s->stats, now, q, us, 3);
        for (int k = 0; k < 3; k++) {
            // With no replies in the window there is no percentile, and NaN keeps that apart from
            // a true latency of 0.
            if (samples[i] == 0) {
                put(out, "zeb_zudid_server_latency_seconds{%s,quantile=\"%s\"} NaN\n", labels_of(list[i]), qtext[k]);
            } else {
                // The figures are in microseconds and the metric in seconds: 1500 is printed as
                // 0.001500.
                put(out, "zeb_zudid_server_latency_seconds{%s,quantile=\"%s\"} %.6f\n", labels_of(list[i]), qtext[k],
                    (double)us[k] / 1e6);
            }
        }
    }
    put_family(out, "zeb_zudid_server_latency_samples", "gauge", "Replies the latency percentiles are taken from.");
    for (int i = 0; i < n; i++) {
        put(out, "zeb_zudid_server_latency_samples{%s} %llu\n", labels_of(list[i]), (unsigned long long)samples[i]);
    }
}

// Writes text to a new file beside path, then renames it over path. 0, or -1 with
// errno set and nothing left behind.
int status_write_file(const char* path, const status_text_t& text)
{
    const char* slash = strrchr(path, '/');
    // Length of the folder part with its slash. For /run/x/a.prom it is 7, base is a.prom, and pid
    // 123 gives /run/x/.a.prom.123.tmp. Without a slash it is 0 and the file goes to the current
    // folder. Staying in the same folder matters because rename cannot cross file systems.
    int dir_len = slash == nullptr ? 0 : (int)(slash - path) + 1;
    const char* base = path + dir_len;
    // Hidden and not ending in .prom: a textfile collector passes it over.
    char tmp[4096];
    int n = snprintf(tmp, sizeof(tmp), "%.*s.%s.%ld.tmp", dir_len, path, base, (long)getpid());
    // A cut name could belong to some other file, so a path that does not fit is refused.
    if (n < 0 || n >= (int)sizeof(tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // O_EXCL makes open fail when the name exists, even as a symbolic link, so the text goes only
    // into a file created by this call.
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier run of this pid, or placed there: unlink takes the name
        // away without following it.
        unlink(tmp);
        fd = open(tmp, flags, 0644);
    }
    if (fd < 0) {
        return -1;
    }
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done until all is written.
    while (done < text.len) {
        ssize_t w = write(fd, text.p + done, text.len - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            // errno is saved because close and unlink may change it before the caller reads it. A
            // write of 0 bytes sets no errno, so EIO stands in.
            int err = w < 0 ? errno : EIO;
            close(fd);
            unlink(tmp);
            errno = err;
            return -1;
        }
        done += (size_t)w;
    }
    // The umask must not make the file unreadable to the collector.
    if (fchmod(fd, 0644) != 0 || close(fd) != 0 || rename(tmp, path) != 0) {
        int err = errno;
        unlink(tmp);
        errno = err;
        return -1;
    }
    return 0;
}

// Where the figures after the time line begin; -1 when there is no time line.
long status_after_time(const status_text_t& text)
{
    // The leading line feed and the trailing space pick out the sample line; in the HELP and TYPE
    // lines the same name follows other words.
    static const char time_line[] = "\nzeb_zudid_status_timestamp_seconds ";
    const size_t tl = sizeof(time_line) - 1;
    for (size_t at = 0; at + tl <= text.len; at++) {
        if (memcmp(text.p + at, time_line, tl) == 0) {
            // The search starts one byte on, past the line feed that begins the match, and so
            // finds the one that ends the time line.
            const void* end = memchr(text.p + at + 1, '\n', text.len - at - 1);
            return end == nullptr ? -1 : (long)((const char*)end - text.p) + 1;
        }
    }
    return -1;
}

}  // namespace

// Builds the whole text in g_status_text and returns a pointer into it. The pointer is good only
// until the next status_format, status_file_tick or status_reset. The text has no NUL at its end,
// so callers must use *len.
const char* status_format(time_t now, size_t* len)
{
    status_text_t* out = &g_status_text;
    // Only the length is reset; the memory of earlier rounds is used again.
    out->len = 0;
    status_server_t list[2 * MAX_SERVER];
    int n = make_servers(list);
    format_daemon(out, now);
    format_state(out, list, n, now);
    format_connections(out, list, n);
    format_counters(out, list, n);
    format_latency(out, list, n, now);
    // A reader can tell a whole file by this last line.
    text_append(out, "# EOF\n", 6);
    // The list entries own their label texts, and no later step needs them.
    for (int i = 0; i < n; i++) {
        text_free(&list[i].labels);
    }
    *len = out->len;
    return out->p != nullptr ? out->p : "";
}

// Meant to be called often. Without a configured path, or again within the same second, it returns
// before any formatting.
void status_file_tick(time_t now)
{
    if (g_icap_status_file == nullptr || now == g_status_last_try) {
        return;
    }
    // Formatted once a second at most, changed or not.
    g_status_last_try = now;
    size_t len = 0;
    status_format(now, &len);
    // The time line changes every second; only the figures after it decide.
    long skip = status_after_time(g_status_text);
    long skip_old = status_after_time(g_status_written);
    // With nothing written yet skip_old is -1, so the first call goes on to write. Lengths are
    // compared before memcmp so that it cannot run past the shorter text.
    if (skip >= 0 && skip_old >= 0 && g_status_text.len - (size_t)skip == g_status_written.len - (size_t)skip_old &&
        memcmp(g_status_text.p + skip, g_status_written.p + skip_old, g_status_text.len - (size_t)skip) == 0) {
        return;
    }
    if (status_write_file(g_icap_status_file, g_status_text) != 0) {
        if (!g_status_failing) {
            trace(ERROR, "status file: write err(%s): %s\n", g_icap_status_file, strerror(errno));
            g_status_failing = true;
        }
        // g_status_written keeps the last text that reached the file, so the next second tries
        // again even if the figures stay the same.
        return;
    }
    if (g_status_failing) {
        trace(INFO, "status file: written again(%s)\n", g_icap_status_file);
        g_status_failing = false;
    }
    // Swaps the two buffers by their pointers. The written text becomes the one to compare with,
    // and the old one is overwritten next time.
    status_text_t written = g_status_written;
    g_status_written = g_status_text;
    g_status_text = written;
}

// Forgets the last written text as well, so the next tick writes the file even when the figures
// are unchanged.
void status_reset()
{
    text_free(&g_status_text);
    text_free(&g_status_written);
    g_status_last_try = 0;
    g_status_failing = false;
}

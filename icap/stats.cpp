// Counting hooks and the read side of the per-server figures.
#include "core/wire.h"
#include "icap/stats.h"

#include <cstring>

#include "config/config.h"
#include "core/codes.h"
#include "icap/icap.h"
#include "parse/parse.h"
#include "trace/trace.h"

// Keeps traffic figures inside the server records, so they last as long as the record does, while
// the daemon-wide totals sit in one global. Writing a request stamps its pass time on the event,
// and the matching reply later subtracts that stamp to get a latency for the histogram. The read
// functions change nothing: they derive health from the restore field and count connections and
// requests by walking the lists afresh on each call.
icap_daemon_stats_t g_daemon_stats;

namespace {

// Runs at compile time. Code 0 is refused as well, because slot 0 of the failure counters collects
// reasons outside the table's range.
constexpr bool reasons_fit()
{
    for (const icap_reason_t& r : ICAP_REASONS) {
        if (r.code <= 0 || r.code >= STATS_REASONS) {
            return false;
        }
    }
    return true;
}
static_assert(reasons_fit(), "every error code has its own failure counter");

// Lists are walked once a second by the writer; a cap keeps a broken list from
// holding the loop.
constexpr int WALK_MAX = 1 << 20;

// A failing clock gives 0, which icap_stats_reply takes as no stamp.
int64_t pass_us()
{
    struct timeval tv = {0, 0};
    if (clock_gettimeofday(&tv) != 0) {
        return 0;
    }
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

}  // namespace

void icap_stats_reset() { g_daemon_stats = icap_daemon_stats_t{}; }

int icap_stats_bucket(int64_t us)
{
    int b = 0;
    // Bounds are inclusive: a latency equal to a bound stays in that bucket, one microsecond more
    // moves it to the next.
    while (b < STATS_LAT_BOUNDS && us > STATS_LAT_BOUND_US[b]) {
        b++;
    }
    return b;
}

void icap_stats_sent(const icap_socket_t* conn, icap_event_t* r)
{
    icap_server_t* s = conn->server;
    if (s == nullptr) {
        return;
    }
    r->sent_us = pass_us();
    if (r->status == EVT_OPTIONS) {
        s->stats.probes_sent++;
    } else {
        s->stats.sent++;
    }
}

void icap_stats_reply(icap_server_t* s, const icap_socket_t* sockp, const icap_event_t* w)
{
    if (s == nullptr) {
        return;
    }
    stats_reply_kind_t kind = STATS_REPLY_STATUS;
    // The status is tested first, so a 204 counts as such whatever result_kind says.
    if (sockp->icap_status == 204) {
        kind = STATS_REPLY_204;
    } else if (sockp->result_kind == ICAP_RESULT_RESPONSE) {
        kind = STATS_REPLY_RESPONSE;
    } else if (sockp->result_kind == ICAP_RESULT_REQUEST) {
        kind = STATS_REPLY_REQUEST;
    } else if (sockp->result_kind == ICAP_RESULT_NO_HTTP) {
        kind = STATS_REPLY_EMPTY;
    }
    s->stats.replies[kind]++;
    if (w->sent_us <= 0) {
        return;  // answered before it was written whole: no latency to speak of
    }
    // If the clock fails here, the difference is negative and lands in the first bucket as 0.
    int64_t us = pass_us() - w->sent_us;
    if (us < 0) {
        us = 0;  // the clock went back
    }
    s->stats.latency[icap_stats_bucket(us)]++;
    s->stats.latency_sum_us += (uint64_t)us;
}

void icap_stats_probe_reply(icap_server_t* s, const icap_socket_t* sockp)
{
    if (s == nullptr) {
        return;
    }
    s->stats.probe_replies++;
    // Only OPTIONS replies are searched: they are rare, and their ISTag is the one
    // a server announces for its service.
    const char* p = sockp->rbuf;
    // Stops at the bytes really read when the header length exceeds them.
    const char* end = p + (sockp->icap_hdr_len <= sockp->readnext ? sockp->icap_hdr_len : sockp->readnext);
    while (p != nullptr && p < end) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', (size_t)(end - p)));
        const char* line_end = eol != nullptr ? eol : end;
        const char* value = icap_MatchHeader(p, line_end, "ISTag");
        if (value != nullptr) {
            value = icap_SkipBlanks(value, line_end);
            size_t n = 0;
            // n advances only for kept characters, so "a b" in quotes is stored as ab. The array
            // needs one byte beyond STATS_ISTAG_MAX for the terminator. A reply without the header
            // leaves the earlier tag in place.
            for (; value < line_end && n < (size_t)STATS_ISTAG_MAX; value++) {
                char c = *value;
                // Quotes and anything that is not plain printable text stay out of
                // the status file's label values.
                if (c > ' ' && c < 127 && c != '"' && c != '\\') {
                    s->stats.istag[n++] = c;
                }
            }
            s->stats.istag[n] = '\0';
            return;
        }
        p = eol != nullptr ? eol + 1 : nullptr;
    }
}

void icap_stats_failure(icap_server_t* s, int reason, time_t now)
{
    if (s == nullptr) {
        return;
    }
    // An out-of-range reason is counted in slot 0, but last_failure keeps the raw code.
    s->stats.failures[reason > 0 && reason < STATS_REASONS ? reason : 0]++;
    s->stats.last_failure = reason;
    s->stats.last_failure_time = now;
}

stats_state_t icap_stats_state(const icap_server_t* s, time_t now, time_t* at)
{
    (void)now;
    if (s->restore == RESTORE_CHECK) {
        *at = s->restore_since;
        return STATS_RESTORE_CHECK;
    }
    // Above RESTORE_CHECK the field is itself the time at which the waiting ends.
    if (s->restore > RESTORE_CHECK) {
        *at = s->restore;
        return STATS_OUT_OF_SERVICE;
    }
    *at = 0;
    return STATS_IN_SERVICE;
}

int icap_stats_idle(const icap_server_t* s)
{
    int n = 0;
    for (const icap_socket_t* c = s->idle; c != nullptr && n < WALK_MAX; c = c->idle_next) {
        n++;
        // The list is a ring: a lone connection points to itself and counts as 1.
        if (c->idle_next == s->idle) {
            break;
        }
    }
    return n;
}

static int count_events(const icap_event_t* head)
{
    int n = 0;
    for (const icap_event_t* e = head; e != nullptr && n < WALK_MAX; e = e->next) {
        n++;
        if (e->next == head) {
            break;
        }
    }
    return n;
}

int icap_stats_parked(const icap_server_t* s) { return count_events(s->waiting); }

int icap_stats_waiting()
{
    // A parked request hangs on its server's waiting list, not on the common queue, so adding both
    // counts none twice.
    int n = count_events(g_event_queue_w);
    for (int sv = 0; sv <= 1; sv++) {
        icap_server_t** table = icap_group_servers(sv);
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            n += icap_stats_parked(table[i]);
        }
    }
    return n;
}

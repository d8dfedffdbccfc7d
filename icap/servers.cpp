// Server selection by weight and the health rules: failures take a server out of
// service for a waiting time, a restore check brings it back after one good reply;
// and the probe schedule that follows each outcome of a server's OPTIONS probe.
#include <cstdint>
#include <cstdio>

#include "config/config.h"
#include "core/wire.h"
#include "icap/pools.h"
#include "icap/reply.h"
#include "icap/resolve.h"
#include "icap/servers.h"
#include "trace/trace.h"

namespace {

constexpr uint32_t TOTAL_LIMIT = 2147483647u;

uint32_t tried_bit(const icap_server_t* s) { return 1u << ((uint32_t)s->sv_index % 32u); }

// An idle connection, or room to open one: a request sent there starts at once.
bool server_has_room(const icap_server_t* s)
{
    return s->idle != nullptr || ((uint32_t)s->conn_num < sv_conn_limit(s) && !icap_resolve_pending(s));
}

// Out of service, in a restore check, unusable as a divisor, or allowed no connection.
bool server_unselectable(const icap_server_t* s, time_t now)
{
    if (s->restore == RESTORE_CHECK || icap_server_out(s, now)) {
        return true;
    }
    return s->weight == 0 || s->max == 0;
}

enum mail_kind_t { MAIL_DOWN, MAIL_SUCCESS };

void mail_line(mail_kind_t kind, time_t now, const icap_server_t* s)
{
    char line[512];
    if (kind == MAIL_DOWN) {
        snprintf(line, sizeof(line), "%ld [zeb-zudid]Down:server skip(%s:%d)\n", (long)now, s->host, (int)s->port);
    } else {
        snprintf(line, sizeof(line), "%ld [zeb-zudid]Success:server restore(%s:%d)\n", (long)now, s->host,
                 (int)s->port);
    }
    (void)TraceMailLog(line);
}

// The skip line of place (the server leaves service).
void failure_trace_skip(failure_place_t place, const icap_server_t* s, int sv)
{
    switch (place) {
    case FAIL_NONE: break;
    case FAIL_MAIN_FIRST: trace(ERROR, "main: server skip(%s, %d, current:1)\n", s->host, sv); break;
    case FAIL_MAIN_OTHER: trace(ERROR, "main: server skip(%s, %d, current:%d)\n", s->host, sv, (int)s->conn_num); break;
    case FAIL_SEND: trace(ERROR, "icap_process_send: server skip(%s,%d)\n", s->host, sv); break;
    case FAIL_RECV: trace(ERROR, "icap_process_recv: server skip(%s,%d)\n", s->host, sv); break;
    case FAIL_TIMER: trace(ERROR, "icap_timer: server skip(%s,%d)\n", s->host, sv); break;
    case FAIL_EVENT_FIRST: trace(ERROR, "icap_event: server skip(%s, %d)\n", s->host, sv); break;
    case FAIL_EVENT_OTHER: trace(ERROR, "icap_event: server skip(%s,%d)\n", s->host, sv); break;
    }
}

// The no-restore line of place (a restore check failed).
void failure_trace_no_restore(failure_place_t place, const icap_server_t* s, int sv)
{
    switch (place) {
    case FAIL_NONE: break;
    case FAIL_MAIN_FIRST: trace(ERROR, "main: server no restore(%s, %d, current:1)\n", s->host, sv); break;
    case FAIL_MAIN_OTHER:
        trace(ERROR, "main: server no restore(%s, %d, current:%d)\n", s->host, sv, (int)s->conn_num);
        break;
    case FAIL_SEND: trace(ERROR, "icap_process_send: server no restore(%s, %d)\n", s->host, sv); break;
    case FAIL_RECV: trace(ERROR, "icap_process_recv: server no restore(%s, %d)\n", s->host, sv); break;
    case FAIL_TIMER: trace(ERROR, "icap_timer: server no restore(%s, %d)\n", s->host, sv); break;
    case FAIL_EVENT_FIRST:
    case FAIL_EVENT_OTHER: trace(ERROR, "icap_event: server no restore(%s, %d)\n", s->host, sv); break;
    }
}

// Answers every request waiting for a connection of s with code.
void answer_waiting(icap_server_t* s, int code)
{
    while (s->waiting != nullptr) {
        icap_event_t* e = s->waiting;
        icap_event_unlink(&s->waiting, e);
        e->parked = 0;
        icap_make_err_event(e, code);
    }
}

// The restored server would otherwise draw all traffic until it caught up.
void reset_access_counters(icap_server_t** table, int num)
{
    trace(INFO, "icap_search_server: reset access counter\n");
    for (int i = 0; i < num && table[i] != nullptr; i++) {
        table[i]->total = 1;
    }
}

icap_server_t* search_single(icap_event_t* w_evt, icap_server_t* s, int* found, bool room_only)
{
    if (s->sv_select != 0) {
        trace(ERROR, "sv_select error(sv_select: %d, sv_num: %d)\n", s->sv_select, 1);
        *found = -1;
        return nullptr;
    }
    // A request given to a server that may open no connection would wait for ever.
    if (s->max == 0) {
        trace(ERROR, "no server(max: 0)\n");
        *found = -1;
        return nullptr;
    }
    *found = 0;
    if (room_only && !server_has_room(s)) {
        return nullptr;
    }
    w_evt->attempts++;
    return s;
}

}  // namespace

// Returns the server of w_evt's group with the smallest total/weight quotient that is
// in service (or due for its restore check) and not yet tried by w_evt, or null.
// *found is -1 when nothing was selectable, 0 otherwise.
icap_server_t* icap_search_server(icap_event_t* w_evt, int* found, bool room_only)
{
    time_t now = clock_now();
    int select_sv = w_evt->select_sv;
    icap_server_t** table = icap_group_servers(select_sv);
    int num = icap_group_num(select_sv);

    if (trace_on(DEBUG)) {
        trace(DEBUG, "icap_search_server: w_evt->id=%d, w_evt->select_sv=%d, w_evt->reason=%d\n", (int)w_evt->id,
              w_evt->select_sv, w_evt->reason);
    }
    // A group that is switched off has no connections: its server would never answer.
    if (!icap_group_in_use(select_sv)) {
        trace(ERROR, "no server(group not in use: %d)\n", select_sv);
        *found = -1;
        return nullptr;
    }
    if (num <= 0 || table[0] == nullptr) {
        trace(ERROR, "no server(sv_num: %d)\n", num);
        *found = -1;
        return nullptr;
    }
    if (num == 1) {
        return search_single(w_evt, table[0], found, room_only);
    }

    *found = -1;
    // The draw is made among the servers with room; only when none has room is it
    // made among all, and the request then waits for the server drawn.
    icap_server_t* best = nullptr;
    icap_server_t* best_full = nullptr;
    uint32_t smallest = TOTAL_LIMIT;
    uint32_t smallest_full = TOTAL_LIMIT;
    for (int i = 0; i < num && table[i] != nullptr; i++) {
        icap_server_t* s = table[i];
        if (server_unselectable(s, now)) {
            continue;
        }
        if (w_evt->tried & tried_bit(s)) {
            *found = 0;
            continue;
        }
        trace(DEBUG, "icap_search_server(%s): total=%d weight=%d", s->host, (int)s->total, (int)s->weight);
        uint32_t quotient = s->total / s->weight;
        if (server_has_room(s)) {
            if (quotient < smallest) {
                smallest = quotient;
                best = s;
            }
        } else if (quotient < smallest_full) {
            smallest_full = quotient;
            best_full = s;
        }
    }
    if (best == nullptr && !room_only) {
        best = best_full;
    }
    if (best == nullptr) {
        if (best_full != nullptr) {
            *found = 0;
        }
        return nullptr;
    }

    *found = 0;
    best->total++;
    if (best->restore > 1 && best->restore <= now) {
        trace(INFO, "icap_search_server: restore check(%s, %d)\n", best->host, best->sv_select);
        icap_server_check_begin(best, now);
    }
    if (best->total == TOTAL_LIMIT || best->total == 0 || best->restore == RESTORE_CHECK) {
        reset_access_counters(table, num);
    }
    w_evt->attempts++;
    w_evt->tried |= tried_bit(best);
    return best;
}

// Applies one failure of s (request w, may be null) judged with group select_sv's
// settings. Does nothing when the group's connect-error switch is off.
void icap_server_failure(icap_server_t* s, icap_event_t* w, int select_sv, unsigned how, failure_place_t place,
                         time_t now)
{
    if (!icap_group_connect_error(select_sv)) {
        return;
    }
    if (how & FAILURE_COUNTED) {
        s->timeout_cnt++;
    }
    bool reached = (how & FAILURE_AT_ONCE) || s->timeout_cnt >= icap_group_timeout_max(select_sv);
    if (reached) {
        // A lone server never leaves service; its request is answered instead, and
        // so are those waiting for its connections, as the next one would be.
        if (icap_group_num(select_sv) == 1) {
            if (w != nullptr) {
                w->reason = ICAP_ERR_SKIP;
            }
            answer_waiting(s, ICAP_ERR_SKIP);
            return;
        }
        if (s->restore == RESTORE_IN_SERVICE) {
            failure_trace_skip(place, s, select_sv);
            icap_server_down(s, select_sv, now);
            return;
        }
    }
    if (s->restore == RESTORE_CHECK) {
        failure_trace_no_restore(place, s, select_sv);
        s->restore = now + icap_group_restore_timer(select_sv);
    }
}

// Takes s out of service until now plus group select_sv's waiting time; writes the Down mail line.
void icap_server_down(icap_server_t* s, int select_sv, time_t now)
{
    mail_line(MAIL_DOWN, now, s);
    s->restore = now + icap_group_restore_timer(select_sv);
}

// A good reply from s: clears its failure count and ends a running restore check.
void icap_server_restore(icap_server_t* s, time_t now)
{
    s->timeout_cnt = 0;
    icap_server_restore_finish(s, now);
}

bool icap_server_good_reply(icap_server_t* s)
{
    s->timeout_cnt = 0;
    return s->restore == RESTORE_CHECK;
}

bool icap_server_dbupdate(icap_server_t* s, int select_sv, time_t now)
{
    if (!icap_group_connect_error(select_sv) || icap_group_dbupdate_cnt(select_sv) != 1) {
        icap_server_restore(s, now);
        return true;
    }
    // Counted marks from a lone server: the one that would reach the threshold is
    // handed back instead, so the failure rule answers it.
    if (icap_group_num(select_sv) == 1) {
        if (s->timeout_cnt + 1 >= icap_group_timeout_max(select_sv)) {
            return false;
        }
        s->timeout_cnt++;
    }
    return true;
}

// Puts s back in service when a restore check is running, with the Success mail line;
// otherwise changes nothing.
void icap_server_restore_finish(icap_server_t* s, time_t now)
{
    if (s->restore != RESTORE_CHECK) {
        return;
    }
    trace(INFO, "restore!(%s)\n", s->host);
    s->restore = RESTORE_IN_SERVICE;
    mail_line(MAIL_SUCCESS, now, s);
}

bool icap_server_out(const icap_server_t* s, time_t now) { return s->restore > RESTORE_CHECK && s->restore > now; }

void icap_server_check_begin(icap_server_t* s, time_t now)
{
    s->restore = RESTORE_CHECK;
    s->restore_since = now;
    // The check may find the server where its name now points.
    icap_resolve_start(s);
}

void icap_server_check_undo(icap_server_t* s)
{
    if (s->restore == RESTORE_CHECK) {
        s->restore = s->restore_since;
    }
}

void icap_server_no_restore(icap_server_t* s, time_t now, restore_end_t why)
{
    if (s->restore != RESTORE_CHECK) {
        return;
    }
    switch (why) {
    case RESTORE_END_PROBE_LOST: trace(ERROR, "socket free: server no restore(%s, %d)\n", s->host, s->group); break;
    case RESTORE_END_PROBE_UNSENT: trace(ERROR, "icap_event: server no restore(%s, %d)\n", s->host, s->group); break;
    case RESTORE_END_OVERDUE: trace(ERROR, "icap_timer: restore check over(%s, %d)\n", s->host, s->group); break;
    }
    s->restore = now + icap_group_restore_timer(s->group);
}

// A check waits at most for one reply time-out and one probe retry; past that its
// request or probe was lost on a path that reported nothing.
static time_t check_bound(int group)
{
    return (time_t)((icap_group_socket_timer(group) + 999) / 1000) + (time_t)g_options_retry_timer;
}

void icap_server_checks_expire(time_t now)
{
    for (int group = 0; group <= 1; group++) {
        icap_server_t** table = icap_group_servers(group);
        int num = icap_group_num(group);
        time_t bound = check_bound(group);
        for (int i = 0; i < num && table[i] != nullptr; i++) {
            icap_server_t* s = table[i];
            if (s->restore == RESTORE_CHECK && now - s->restore_since >= bound) {
                icap_server_no_restore(s, now, RESTORE_END_OVERDUE);
            }
        }
    }
}

// The probe schedule: what follows each outcome of a server's OPTIONS probe.

void icap_probe_answered(icap_server_t* s, time_t now)
{
    if (s->status != SV_STATUS_OPTIONS) {
        trace(INFO, "icap_svrecv: sts(0x%x)!=OPTIONS\n", (unsigned)s->status);
    }
    s->status = SV_STATUS_IDLE;
    s->options_time = now + s->ttl - 10;
}

void icap_probe_failed(icap_server_t* s, time_t now, restore_end_t why)
{
    if (s->status == SV_STATUS_OPTIONS) {
        s->status = SV_STATUS_IDLE;
        s->options_time = now + g_options_retry_timer;
    }
    icap_server_no_restore(s, now, why);
}

// Timers: the OPTIONS probe schedule of every server and the expiry of
// connections whose reply timer ran out.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "core/wire.h"
#include "icap/failure.h"
#include "icap/pools.h"
#include "icap/resolve.h"
#include "icap/servers.h"
#include "icap/timer.h"
#include "icap/stats.h"
#include "trace/trace.h"

constexpr int TIMER_NEVER = 2147483647;
constexpr int TIMER_RESOLVE_MS = 10;

// Queues an OPTIONS request for s. Returns 0, or -1 when no record or buffer was had.
static int timer_send_probe(icap_server_t* s, time_t now)
{
    icap_event_t* evtp = icap_newevent();
    if (evtp == nullptr) {
        trace(INFO, "timer: newevent err\n");
        return -1;
    }
    // Two hosts and ports, the service and the fixed words.
    size_t size = strlen(s->service) + 2 * strlen(s->uri_host) + 64;
    char* text = (char*)calloc(1, size);
    if (text == nullptr) {
        trace(INFO, "timer: calloc(size: %d,OPTIONS)\n", (int)size);
        icap_event_free(evtp);
        return -1;
    }
    int len = snprintf(text, size, "OPTIONS icap://%s:%d/%s ICAP/1.0\r\nHost: %s:%d\r\n\r\n", s->uri_host, s->port,
                       s->service, s->uri_host, s->port);
    evtp->id = 0;
    evtp->status = EVT_OPTIONS;
    evtp->server = s;
    evtp->select_sv = 0;
    evtp->wbuf = text;
    evtp->wbuf_len = (uint32_t)(len < (int)size ? len : (int)size - 1);
    evtp->wbuf_sent = 0;
    icap_event_lqin_all(evtp);
    icap_event_lqin(&g_event_queue_w, evtp);
    s->status = SV_STATUS_OPTIONS;
    s->options_time = now + s->ttl - 10;
    if (s->restore > RESTORE_CHECK) {
        trace(INFO, "icap_timer: restore check(%s(ttl:%d):OPTIONS)\n", s->host, s->ttl);
        icap_server_check_begin(s, now);
    }
    return 0;
}

// One server of the schedule; returns whether it takes part in the earliest time.
static bool timer_server(icap_server_t* s, time_t now)
{
    if (s->options_time > now) {
        return true;
    }
    bool probe = s->restore == RESTORE_IN_SERVICE || (s->restore > RESTORE_CHECK && s->restore <= now);
    if (!probe) {
        return true;
    }
    if (icap_resolve_pending(s)) {
        return true;  // probed once its name has an address
    }
    if (s->status == SV_STATUS_IDLE) {
        if (timer_send_probe(s, now) != 0) {
            s->options_time = now + g_options_retry_timer;
            return false;
        }
    } else if (s->status == SV_STATUS_OPTIONS) {
        trace(INFO, "timer: timeout(OPTIONS)\n");
        s->status = SV_STATUS_IDLE;
        s->options_time = now + s->ttl - 10;
    } else {
        trace(ERROR, "timer: unknown status(0x%x)\n", (unsigned)s->status);
    }
    return true;
}

static void timer_servers(int select_sv, time_t now, time_t* earliest)
{
    // Servers of a group that is not in use get no connections, so they are not probed.
    if (!icap_group_in_use(select_sv)) {
        return;
    }
    icap_server_t** table = icap_group_servers(select_sv);
    int num = icap_group_num(select_sv);
    for (int i = 0; i < num && table[i] != nullptr; i++) {
        icap_server_t* s = table[i];
        if (timer_server(s, now) && s->options_time != -1 && s->options_time < *earliest) {
            *earliest = s->options_time;
        }
    }
}

static bool timer_expired(const icap_socket_t* sockp, const struct timeval* tv_now)
{
    if (sockp->SocketTimer.tv_sec < tv_now->tv_sec) {
        trace(ERROR, "socket timeout:sockp->SocketTimer.tv_sec=%d, tv_now.tv_sec=%d\n", (int)sockp->SocketTimer.tv_sec,
              (int)tv_now->tv_sec);
        return true;
    }
    if (sockp->SocketTimer.tv_sec == tv_now->tv_sec && sockp->SocketTimer.tv_usec < tv_now->tv_usec) {
        trace(ERROR, "socket timeout:sockp->SocketTimer.tv_usec=%d, tv_now.tv_usec=%d\n",
              (int)sockp->SocketTimer.tv_usec, (int)tv_now->tv_usec);
        return true;
    }
    return false;
}

// Expires sockp when its timer ran out (the connection is released). Returns whether it did.
static bool timer_socket(icap_socket_t* sockp, time_t now)
{
    trace(DEBUG, "socket timer(check)\n");
    struct timeval tv_now = {0, 0};
    if (clock_gettimeofday(&tv_now) != 0) {
        trace(ERROR, "gettimeofday error = %d\n", errno);
    }
    if (!timer_expired(sockp, &tv_now)) {
        return false;
    }
    icap_connection_fail(sockp, FAIL_TIMER, now);
    return true;
}

// Milliseconds from now to tv, at least 0.
static long long timer_ms_until(const struct timeval* tv, const struct timeval* now)
{
    long long ms = ((long long)tv->tv_sec - (long long)now->tv_sec) * 1000 +
                   ((long long)tv->tv_usec - (long long)now->tv_usec + 999) / 1000;
    return ms < 0 ? 0 : ms;
}

static bool tv_passed(const struct timeval* tv, const struct timeval* now)
{
    return tv->tv_sec < now->tv_sec || (tv->tv_sec == now->tv_sec && tv->tv_usec <= now->tv_usec);
}

// A request that waited a socket timer for a connection of its server moves on:
// to a server of its group with room that it has not tried, else it gets 13 (the
// dispatcher decides). Busy is not failed: its server is not charged.
static void timer_queue_expire(icap_server_t* s, icap_event_t* evtp)
{
    trace(INFO, "icap_timer: queue timeout(%s, id: %d)\n", s->host, (int)evtp->id);
    icap_event_unlink(&s->waiting, evtp);
    evtp->parked = 0;
    evtp->server = nullptr;
    evtp->reason = ICAP_ERR_TIMEOUT;
    evtp->queue_expired = 1;
    s->stats.queue_timeouts++;
    icap_event_lqin(&g_event_queue_w, evtp);
}

// The waiting lists are in arrival order, so only their heads are looked at.
static void timer_queues(const struct timeval* now, long long* next_ms)
{
    for (int sv = 0; sv <= 1; sv++) {
        icap_server_t** table = icap_group_servers(sv);
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            icap_server_t* s = table[i];
            while (s->waiting != nullptr && tv_passed(&s->waiting->queue_deadline, now)) {
                timer_queue_expire(s, s->waiting);
            }
            if (s->waiting != nullptr) {
                long long ms = timer_ms_until(&s->waiting->queue_deadline, now);
                *next_ms = ms < *next_ms ? ms : *next_ms;
            }
        }
    }
}

// The earliest running reply timer, in ms from now.
static void timer_sockets_next(const struct timeval* now, long long* next_ms)
{
    for (int sv = 0; sv <= 1; sv++) {
        if (g_timer_queue[sv] != nullptr) {
            long long ms = timer_ms_until(&g_timer_queue[sv]->SocketTimer, now);
            *next_ms = ms < *next_ms ? ms : *next_ms;
        }
    }
}

// Only connections with a running timer are looked at, each group's in deadline
// order, up to the first that has not run out.
static void timer_sockets(time_t now)
{
    for (int sv = 0; sv <= 1; sv++) {
        while (g_timer_queue[sv] != nullptr) {
            icap_socket_t* sockp = g_timer_queue[sv];
            if (!timer_socket(sockp, now)) {
                break;
            }
        }
    }
}

void icap_timer(int* timeout)
{
    time_t now = clock_now();
    time_t earliest = TIMER_NEVER;
    timer_servers(0, now, &earliest);
    timer_servers(1, now, &earliest);
    timer_sockets(now);
    icap_server_checks_expire(now);
    struct timeval tv_now = {0, 0};
    long long next_ms = TIMER_NEVER;
    if (clock_gettimeofday(&tv_now) == 0) {
        timer_queues(&tv_now, &next_ms);
        timer_sockets_next(&tv_now, &next_ms);
    }
    // A running resolution is looked at again soon.
    if (icap_resolve_poll() && next_ms > TIMER_RESOLVE_MS) {
        next_ms = TIMER_RESOLVE_MS;
    }
    if (earliest != TIMER_NEVER) {
        long long ms = ((long long)earliest - (long long)now) * 1000;
        next_ms = ms < next_ms ? ms : next_ms;
    }
    if (*timeout > next_ms) {
        *timeout = (int)(next_ms < -2147483647LL ? -2147483647LL : next_ms);
    }
}

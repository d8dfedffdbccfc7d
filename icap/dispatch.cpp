// Dispatcher: gives every waiting request a server and a connection.
#include <cerrno>

#include "config/config.h"
#include "core/wire.h"
#include "icap/connection.h"
#include "icap/dispatch.h"
#include "icap/failure.h"
#include "icap/intake.h"
#include "icap/pools.h"
#include "icap/reply.h"
#include "icap/servers.h"
#include "icap/socket.h"
#include "icap/stats.h"
#include "trace/trace.h"

// Takes evtp off the list it waits on: g_event_queue_w, or its server's own.
static void dispatch_unlink(icap_event_t* evtp)
{
    if (evtp->parked) {
        icap_event_unlink(&evtp->server->waiting, evtp);
        evtp->parked = 0;
    } else {
        icap_event_unlink(&g_event_queue_w, evtp);
    }
}

// A request that keeps server s waits on s's own list, so that only s's next free
// connection looks at it again.
static void dispatch_park(icap_event_t* evtp, icap_server_t* s)
{
    if (evtp->parked && evtp->server == s) {
        return;
    }
    dispatch_unlink(evtp);
    evtp->server = s;
    icap_event_lqin(&s->waiting, evtp);
    evtp->parked = 1;
    // A full server is busy, not failed: the wait for it is bounded like a reply.
    if (clock_gettimeofday(&evtp->queue_deadline) != 0) {
        trace(ERROR, "gettimeofday error = %d\n", errno);
    }
    tv_add(&evtp->queue_deadline, icap_group_socket_timer(evtp->select_sv));
}

// Back to the requests that need a server.
static void dispatch_requeue(icap_event_t* evtp)
{
    if (evtp->parked) {
        dispatch_unlink(evtp);
        icap_event_lqin(&g_event_queue_w, evtp);
    }
}

static void dispatch_attach(icap_event_t* evtp, icap_socket_t* sockp)
{
    dispatch_unlink(evtp);
    if (sockp->idle_next != nullptr) {
        icap_idle_unlink(sockp->server, sockp);
    }
    icap_event_lqin(&sockp->events, evtp);
    sockp->current++;
    if (sockp->currentevent == nullptr) {
        sockp->currentevent = evtp;
    }
    evtp->socket = sockp;
    // The timer runs from here: a connect that never completes times out like a
    // silent reply.
    if (sockp->timer_flg == -1) {
        icap_socket_arm_timer(sockp, evtp->select_sv);
    }
    // An open connection takes the request at once, without waiting to be told it
    // is writable; the rest waits for room (or for the connect).
    if ((sockp->flags & SOCK_CONNECTED) && sockp->currentevent == evtp) {
        icap_process_send(sockp);
    } else {
        icap_socket_watch(sockp);
    }
}

static void dispatch_drop_probe(icap_event_t* evtp)
{
    dispatch_unlink(evtp);
    icap_event_qout_all(evtp);
    icap_event_free(evtp);
}

static void dispatch_options(icap_event_t* evtp, time_t now)
{
    icap_server_t* s = evtp->server;
    if (s == nullptr) {
        trace(ERROR, "server is null(evt: OPTIONS)\n");
        dispatch_drop_probe(evtp);
        return;
    }
    int err = 0;
    icap_socket_t* sockp = icap_select_socket(s, &err);
    if (sockp == nullptr || err != 0) {
        if (sockp != nullptr) {
            icap_connection_fail(sockp, FAIL_NONE, now);  // a probe's refused connect is not charged
        }
        trace(ERROR, "socket is null(evt: OPTIONS)\n");
        dispatch_drop_probe(evtp);
        // A restore check whose probe never left would keep the server out for good.
        icap_probe_failed(s, now, RESTORE_END_PROBE_UNSENT);
        return;
    }
    dispatch_attach(evtp, sockp);
}

static void dispatch_answer(icap_event_t* evtp, int code)
{
    dispatch_unlink(evtp);
    icap_make_err_event(evtp, code);
}

// connect() failed at once for a REQMOD request on server s: the unopened record
// goes through the failure door, then the request is answered or looks again.
static void dispatch_connect_failure(icap_event_t* evtp, icap_socket_t* sockp, time_t now)
{
    icap_server_t* s = sockp->server;
    sockp->currentevent = evtp;
    icap_connection_fail(sockp, s->conn_num == 0 ? FAIL_EVENT_FIRST : FAIL_EVENT_OTHER, now);
    if (icap_group_num(evtp->select_sv) == 1) {
        dispatch_answer(evtp, evtp->reason);
        return;
    }
    dispatch_requeue(evtp);
    evtp->server = nullptr;
}

// Returns 0 to go on with the queue, -1 to end the pass.
static int dispatch_reqmod(icap_event_t* evtp, time_t now)
{
    icap_server_t* s = evtp->server;
    // A request waiting for a connection of its server moves once that server is out.
    if (s != nullptr && icap_server_out(s, now) && icap_group_num(evtp->select_sv) > 1) {
        dispatch_requeue(evtp);
        evtp->server = nullptr;
        s = nullptr;
    }
    bool drawn_now = s == nullptr;
    if (s == nullptr) {
        int found = -1;
        s = icap_search_server(evtp, &found, evtp->queue_expired != 0);
        // A new server: its own kept connection may be resent on once.
        evtp->retry = EVT_RETRY_NONE;
        if (s == nullptr) {
            if (found == -1) {
                dispatch_answer(evtp, icap_group_connect_error(evtp->select_sv) ? ICAP_ERR_SKIP : ICAP_ERR_NO_SERVER);
            } else {
                int code = evtp->reason != 0 ? evtp->reason : ICAP_ERR_CONNECT;
                trace(ERROR, "icap_event: errno=%d\n", code);
                dispatch_answer(evtp, code);
            }
            return 0;
        }
    }
    int err = 0;
    icap_socket_t* sockp = icap_select_socket(s, &err, evtp->retry == EVT_RETRY_DUE);
    if (err == 0 && sockp == nullptr && !drawn_now && !evtp->parked && evtp->retry != EVT_RETRY_DUE &&
        icap_group_num(evtp->select_sv) > 1) {
        // The room its server had when it was drawn went to a request drawn with it
        // from the same read: another server with room takes it rather than a wait.
        int found = -1;
        icap_server_t* other = icap_search_server(evtp, &found, true);
        if (other != nullptr) {
            // A restore check its draw began would wait for a request that went elsewhere.
            icap_server_check_undo(s);
            s = other;
            sockp = icap_select_socket(s, &err);
        }
    }
    if (err != 0) {
        dispatch_connect_failure(evtp, sockp, now);
        return 0;
    }
    if (sockp == nullptr) {
        // Busy is not failed: the request keeps its server and waits for a connection.
        dispatch_park(evtp, s);
        return 0;
    }
    evtp->server = s;
    if (evtp->retry == EVT_RETRY_DUE) {
        evtp->retry = EVT_RETRY_USED;
    }
    if (evtp->attempts > 1) {
        int code = icap_remake_request(evtp);
        if (code != 0) {
            if (icap_group_num(evtp->select_sv) == 1) {
                dispatch_answer(evtp, code);
            } else {
                evtp->reason = code;
            }
            return -1;
        }
    }
    dispatch_attach(evtp, sockp);
    return 0;
}

// Requests that keep server s, oldest first, while s has a connection for them.
static int dispatch_parked(icap_server_t* s, time_t now)
{
    while (s->waiting != nullptr) {
        icap_event_t* head = s->waiting;
        if (dispatch_reqmod(head, now) < 0) {
            return -1;
        }
        if (s->waiting == head) {
            break;  // no connection for it yet
        }
    }
    return 0;
}

int icap_event()
{
    time_t now = clock_now();
    for (int sv = 0; sv <= 1; sv++) {
        icap_server_t** table = icap_group_servers(sv);
        for (int i = 0; i < icap_group_num(sv) && table[i] != nullptr; i++) {
            if (table[i]->waiting != nullptr && dispatch_parked(table[i], now) < 0) {
                return -1;
            }
        }
    }
    if (g_event_queue_w == nullptr) {
        trace(DEBUG, "g_event_queue_w: empty\n");
        return 0;
    }
    icap_event_t* tail = g_event_queue_w->prev;
    icap_event_t* evtp = g_event_queue_w;
    for (;;) {
        icap_event_t* next = evtp->next;
        bool last = evtp == tail;
        if (evtp->status == EVT_OPTIONS) {
            dispatch_options(evtp, now);
        } else if (evtp->status == EVT_REQMOD) {
            if (dispatch_reqmod(evtp, now) < 0) {
                return -1;
            }
        }
        if (last || g_event_queue_w == nullptr || next == nullptr) {
            break;
        }
        evtp = next;
    }
    return 0;
}

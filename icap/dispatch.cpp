// Dispatcher: gives every waiting request a server and a connection.
#include "config/config.h"
#include "icap/icap.h"
#include "trace/trace.h"

static void dispatch_attach(icap_event_t* evtp, icap_socket_t* sockp)
{
    icap_event_qout(&g_event_queue_w, evtp);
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
    icap_event_qout(&g_event_queue_w, evtp);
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
    if (sockp == nullptr) {
        trace(ERROR, "socket is null(evt: OPTIONS)\n");
        dispatch_drop_probe(evtp);
        if (s->status == SV_STATUS_OPTIONS) {
            s->status = SV_STATUS_IDLE;
            s->options_time = now + g_options_retry_timer;
        }
        // A restore check whose probe never left would keep the server out for good.
        icap_server_no_restore(s, now, RESTORE_END_PROBE_UNSENT);
        return;
    }
    dispatch_attach(evtp, sockp);
}

static void dispatch_answer(icap_event_t* evtp, int code)
{
    icap_event_qout(&g_event_queue_w, evtp);
    icap_make_err_event(evtp, code);
}

// connect() failed at once for a REQMOD request on server s.
static void dispatch_connect_failure(icap_event_t* evtp, icap_server_t* s, time_t now)
{
    int sv = evtp->select_sv;
    int single = icap_group_num(sv) == 1;
    if (s->conn_num == 0) {
        trace(INFO, "icap_event: 1st connect err(%s)\n", s->host);
        if (single) {
            if (icap_group_connect_error(sv)) {
                trace(INFO, "icap_event: icapsv skip.\n");
                dispatch_answer(evtp, ICAP_ERR_SKIP);
            } else {
                dispatch_answer(evtp, ICAP_ERR_FIRST_CONNECT);
            }
            return;
        }
        icap_server_failure(s, evtp, sv, FAILURE_AT_ONCE, FAIL_EVENT_FIRST, now);
        evtp->reason = ICAP_ERR_FIRST_CONNECT;
        evtp->server = nullptr;
        return;
    }
    trace(INFO, "icap_event: icapsv connect err(%s).\n", s->host);
    if (single) {
        dispatch_answer(evtp, ICAP_ERR_CONNECT);
        return;
    }
    evtp->reason = ICAP_ERR_CONNECT;
    icap_server_failure(s, evtp, sv, FAILURE_COUNTED, FAIL_EVENT_OTHER, now);
    evtp->server = nullptr;
}

// Returns 0 to go on with the queue, -1 to end the pass.
static int dispatch_reqmod(icap_event_t* evtp, time_t now)
{
    icap_server_t* s = evtp->server;
    // A request waiting for a connection of its server moves once that server is out.
    if (s != nullptr && icap_server_out(s, now) && icap_group_num(evtp->select_sv) > 1) {
        evtp->server = nullptr;
        s = nullptr;
    }
    if (s == nullptr) {
        int found = -1;
        s = icap_search_server(evtp, &found);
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
    icap_socket_t* sockp = icap_select_socket(s, &err);
    if (sockp == nullptr) {
        if (err != 0) {
            dispatch_connect_failure(evtp, s, now);
        } else {
            // Busy is not failed: the request keeps its server and waits for a connection.
            evtp->server = s;
        }
        return 0;
    }
    evtp->server = s;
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

int icap_event()
{
    time_t now = clock_now();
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

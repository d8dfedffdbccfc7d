// The one door through which a server's connection fails: the figures, the health
// rule of the place where the failure was seen, and the release of the connection.
#include "config/config.h"
#include "core/wire.h"
#include "icap/failure.h"
#include "icap/resolve.h"
#include "icap/servers.h"
#include "icap/socket.h"
#include "icap/stats.h"
#include "trace/trace.h"

namespace {

// The group whose rules judge a failure of w: a probe's server's own group (probes
// carry group 0 for their timers, yet a virus server is judged as a virus server).
int judged_group(const icap_event_t* w)
{
    if (w->status == EVT_OPTIONS && w->server != nullptr) {
        return w->server->group;
    }
    return w->select_sv;
}

// A kept connection closed under a request before any byte of its reply: the server
// most likely ended the connection as the request left (keep-alive time-out). The
// request goes once more, on a new connection to the same server, uncharged.
bool fail_retry(icap_socket_t* conn, failure_place_t place)
{
    icap_event_t* w = conn->events;
    if (!(conn->flags & SOCK_REUSED) || conn->readnext != 0 || w == nullptr || conn->server == nullptr) {
        return false;
    }
    if (w->status != EVT_REQMOD || w->retry != EVT_RETRY_NONE || w->next != w) {
        return false;
    }
    bool lost = (place == FAIL_RECV && w->reason == ICAP_ERR_CLOSED) || place == FAIL_SEND;
    if (!lost) {
        return false;
    }
    trace(INFO, "kept connection lost before the reply, sent again(%s, id: %d)\n", conn->server->host, (int)w->id);
    w->retry = EVT_RETRY_DUE;
    w->reason = 0;
    return true;
}

// Error bits on a connection before anything was written: a connect failure.
void fail_main(icap_socket_t* conn, failure_place_t place, time_t now)
{
    icap_server_t* s = conn->server;
    icap_event_t* w = conn->events->prev;
    bool first = place == FAIL_MAIN_FIRST;
    icap_stats_failure(s, first ? ICAP_ERR_FIRST_CONNECT : ICAP_ERR_CONNECT, now);
    if (first) {
        trace(INFO, "main: 1st connect err(%s)\n", s->host);
        w->reason = ICAP_ERR_FIRST_CONNECT;
        icap_server_failure(s, w, judged_group(w), FAILURE_AT_ONCE, place, now);
        return;
    }
    trace(INFO, "main: connect err(%s)\n", s->host);
    w->reason = ICAP_ERR_CONNECT;
    icap_server_failure(s, w, judged_group(w), FAILURE_COUNTED, place, now);
}

// connect() failed at once for request w, before a connection existed. In a lone
// server's group the request is answered by the caller with w->reason.
void fail_event(icap_server_t* s, icap_event_t* w, failure_place_t place, time_t now)
{
    int sv = w->select_sv;
    bool single = icap_group_num(sv) == 1;
    bool first = place == FAIL_EVENT_FIRST;
    icap_stats_failure(s, first ? ICAP_ERR_FIRST_CONNECT : ICAP_ERR_CONNECT, now);
    if (first) {
        trace(INFO, "icap_event: 1st connect err(%s)\n", s->host);
        if (single) {
            bool skip = icap_group_connect_error(sv);
            if (skip) {
                trace(INFO, "icap_event: icapsv skip.\n");
            }
            w->reason = skip ? ICAP_ERR_SKIP : ICAP_ERR_FIRST_CONNECT;
            return;
        }
        icap_server_failure(s, w, sv, FAILURE_AT_ONCE, place, now);
        w->reason = ICAP_ERR_FIRST_CONNECT;
        return;
    }
    trace(INFO, "icap_event: icapsv connect err(%s).\n", s->host);
    w->reason = ICAP_ERR_CONNECT;
    if (!single) {
        icap_server_failure(s, w, sv, FAILURE_COUNTED, place, now);
    }
}

// The request write failed (its reason is set by the writer).
void fail_send(icap_socket_t* conn, time_t now)
{
    icap_event_t* w = conn->events;
    if (conn->server != nullptr && w != nullptr) {
        icap_stats_failure(conn->server, ICAP_ERR_WRITE, now);
        icap_server_failure(conn->server, w, judged_group(w), FAILURE_COUNTED, FAIL_SEND, now);
    }
}

// The reply timer ran out: the newest request on the connection takes the reason.
void fail_timer(icap_socket_t* conn, time_t now)
{
    if (conn->events == nullptr) {
        return;
    }
    icap_event_t* w = conn->events->prev;
    w->reason = ICAP_ERR_TIMEOUT;
    icap_stats_failure(conn->server, ICAP_ERR_TIMEOUT, now);
    if (w->server != nullptr) {
        icap_server_failure(w->server, w, judged_group(w), FAILURE_COUNTED, FAIL_TIMER, now);
    }
}

// The receiver failed; the oldest request carries the receiver's reason.
void fail_recv(icap_socket_t* conn, time_t now)
{
    icap_event_t* w = conn->events;
    icap_server_t* s = conn->server;
    // Counted whatever the connect-error switch says: the figures show what happened.
    if (w != nullptr) {
        icap_stats_failure(s, w->reason, now);
    }
    if (w == nullptr || s == nullptr || !icap_group_connect_error(judged_group(w))) {
        return;
    }
    int sv = judged_group(w);
    unsigned how = 0;
    // An uncounted database-update reply is no failure of the server.
    if (!((conn->flags & SOCK_DBUPDATE) && icap_group_dbupdate_cnt(sv) == 0)) {
        how |= FAILURE_COUNTED;
    }
    if (conn->RequestWriteCheck == 0 && s->conn_num == 1) {
        how |= FAILURE_AT_ONCE;
    }
    icap_server_failure(s, w, sv, how, FAIL_RECV, now);
}

}  // namespace

void icap_connection_fail(icap_socket_t* conn, failure_place_t place, time_t now)
{
    if (fail_retry(conn, place)) {
        place = FAIL_NONE;
    }
    if (place == FAIL_MAIN_FIRST || place == FAIL_MAIN_OTHER || place == FAIL_EVENT_FIRST ||
        place == FAIL_EVENT_OTHER) {
        icap_resolve_failed(conn->server);
    }
    switch (place) {
    case FAIL_NONE: break;
    case FAIL_MAIN_FIRST:
    case FAIL_MAIN_OTHER: fail_main(conn, place, now); break;
    case FAIL_SEND: fail_send(conn, now); break;
    case FAIL_RECV: fail_recv(conn, now); break;
    case FAIL_TIMER: fail_timer(conn, now); break;
    case FAIL_EVENT_FIRST:
    case FAIL_EVENT_OTHER:
        // An unopened record: its request was never on it and stays where it waits.
        fail_event(conn->server, conn->currentevent, place, now);
        break;
    }
    icap_socket_free(conn);
}

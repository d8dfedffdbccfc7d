// The connection record's life: what the loop watches for it, its reply timer,
// its place among its server's idle connections, and its release with every
// request on it handed on. Nothing here handles an event or charges a failure.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "config/config.h"
#include "core/wire.h"
#include "icap/pools.h"
#include "icap/reply.h"
#include "icap/servers.h"
#include "icap/socket.h"
#include "icap/tls.h"
#include "trace/trace.h"

void (*g_socket_release_hook)(icap_socket_t* sockp);
void (*g_socket_watch_hook)(icap_socket_t* conn, int want);

void icap_socket_watch(icap_socket_t* conn)
{
    int want = SOCK_WATCH_READ;
    if (conn->flags & SOCK_HANDSHAKE) {
        if (conn->flags & SOCK_TLS_WRITE) {
            want |= SOCK_WATCH_WRITE;
        }
    } else if (!(conn->flags & SOCK_CONNECTED) || conn->currentevent != nullptr || (conn->flags & SOCK_TLS_WRITE)) {
        want |= SOCK_WATCH_WRITE;
    }
    if (want != conn->watched && g_socket_watch_hook != nullptr) {
        g_socket_watch_hook(conn, want);
    }
}

void icap_socket_arm_timer(icap_socket_t* conn, int select_sv)
{
    icap_socket_disarm(conn);
    if (clock_gettimeofday(&conn->SocketTimer) != 0) {
        trace(ERROR, "gettimeofday error = %d\n", errno);
    }
    conn->timer_flg = 1;
    // One duration per group: appending keeps each group's list in deadline order.
    conn->timer_sv = select_sv == 0 ? 0 : 1;
    tv_add(&conn->SocketTimer, icap_group_socket_timer(select_sv));
    icap_timer_lqin(&g_timer_queue[conn->timer_sv], conn);
}

void icap_socket_disarm(icap_socket_t* conn)
{
    if (conn->timer_next != nullptr) {
        icap_timer_unlink(&g_timer_queue[conn->timer_sv], conn);
    }
    conn->timer_flg = -1;
}

void icap_socket_idle(icap_socket_t* conn)
{
    if (conn->events == nullptr && conn->server != nullptr && conn->idle_next == nullptr) {
        icap_idle_push(conn->server, conn);
    }
}

static const char* socket_free_word(const icap_event_t* last)
{
    if (last->status == EVT_REQMOD) {
        return "REQMOD";
    }
    return last->status == EVT_OPTIONS ? "OPTIONS" : "unknown";
}

// Hands one request of a released connection on: back to the waiting queue,
// an error reply, or (a probe) freed.
static void socket_free_event(icap_event_t* evtp, time_t now)
{
    int single = icap_group_num(evtp->select_sv) == 1;
    if (evtp->status == EVT_OPTIONS) {
        icap_server_t* s = evtp->server;
        // A lost probe is the end of the restore check it carried, whatever group
        // judged the failure; otherwise nothing would ever end the check.
        if (s != nullptr) {
            icap_probe_failed(s, now, RESTORE_END_PROBE_LOST);
        }
        icap_event_qout_all(evtp);
        icap_event_free(evtp);
        return;
    }
    if (evtp->status == EVT_REQMOD) {
        // A due resend keeps its server; anything else chooses again.
        if (evtp->retry != EVT_RETRY_DUE) {
            evtp->server = nullptr;
        }
        evtp->socket = nullptr;
        evtp->wbuf_sent = 0;
        if (evtp->reason != 0) {
            trace(INFO, "socket free(reason: %d)\n", evtp->reason);
            if (single) {
                icap_make_err_event(evtp, evtp->reason);
                return;
            }
        }
        icap_event_lqin(&g_event_queue_w, evtp);
        return;
    }
    if (evtp->id != 0) {
        evtp->reason = ICAP_ERR_STATE;
        if (single) {
            icap_make_err_event(evtp, ICAP_ERR_STATE);
        } else {
            icap_event_lqin(&g_event_queue_w, evtp);
        }
    }
}

void icap_socket_free(icap_socket_t* conn)
{
    if (conn == nullptr) {
        trace(ERROR, "socket_free: sockp is null\n");
        return;
    }
    time_t now = clock_now();
    icap_socket_disarm(conn);
    // An unopened record (connect() failed at once) was never counted on its server.
    if (conn->server != nullptr && !(conn->flags & SOCK_NOQUEUE)) {
        if (conn->idle_next != nullptr) {
            icap_idle_unlink(conn->server, conn);
        }
        icap_socket_unlink(&conn->server->sockets, conn);
        conn->server->conn_num--;
    }
    conn->server = nullptr;
    if (conn->events != nullptr) {
        trace(INFO, "socket free(current: %d, evt: %s)\n", conn->current, socket_free_word(conn->events->prev));
        while (conn->events != nullptr) {
            icap_event_t* evtp = icap_event_qout(&conn->events, conn->events->prev);
            if (evtp == nullptr) {
                break;
            }
            socket_free_event(evtp, now);
        }
    }
    conn->currentevent = nullptr;
    if (!(conn->flags & SOCK_NOQUEUE)) {
        icap_socket_qout_all(conn);
    }
    g_socket_num--;
    if (g_socket_num < 0) {
        trace(ERROR, "socket free(socket_num<0)\n");
        g_socket_num = 0;
    }
    if (g_socket_release_hook != nullptr) {
        g_socket_release_hook(conn);
    }
    free(conn->rbuf);
    free(conn->category);
    free(conn->https_c_host);
    icap_tls_close(conn->tls);
    if (conn->fd != -1) {
        close(conn->fd);
    }
    free(conn);
}

void icap_server_trim(icap_server_t* server)
{
    while (server->idle != nullptr && (uint32_t)server->conn_num > sv_conn_limit(server)) {
        icap_socket_t* idle = server->idle;
        // NOLINTNEXTLINE(clang-analyzer-unix.Malloc): icap_socket_free takes an idle record off server->idle
        int fd = idle->fd;
        trace(INFO, "above max connections(%d), idle connection closed(fd: %d)\n", (int)sv_conn_limit(server), fd);
        icap_socket_free(idle);
    }
}

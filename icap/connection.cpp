// Connections to the ICAP servers: choosing or opening one, writing requests,
// and releasing a connection with every request on it handed on.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "core/wire.h"
#include "icap/connection.h"
#include "icap/failure.h"
#include "icap/pools.h"
#include "icap/receive.h"
#include "icap/resolve.h"
#include "icap/servers.h"
#include "icap/socket.h"
#include "icap/tls.h"
#include "icap/stats.h"
#include "trace/trace.h"

icap_socket_t* icap_select_socket(icap_server_t* server, int* err, bool fresh)
{
    *err = 0;
    icap_server_trim(server);
    // One request per connection: a free connection is an idle one.
    icap_socket_t* sockp = server->idle;
    if (sockp != nullptr) {
        if (!fresh) {
            return sockp;
        }
        // Room for the new connection: an idle one may be as stale as the one lost.
        // A name not resolved yet: busy, not failed, until its first answer.
        if ((uint32_t)server->conn_num >= sv_conn_limit(server) || icap_resolve_pending(server)) {
            icap_socket_free(sockp);
        }
    }
    // A name not resolved yet: busy, not failed, until its first answer.
    if ((uint32_t)server->conn_num >= sv_conn_limit(server) || icap_resolve_pending(server)) {
        trace(DEBUG, "connection max(max: %d,max_connections: %d)\n", server->max, (int)server->max_connections);
        return nullptr;
    }
    sockp = icap_newsocket();
    if (sockp == nullptr) {
        return nullptr;
    }
    if (icap_connect(server, sockp) != 0) {
        // Never pooled: the caller hands it to icap_connection_fail.
        sockp->flags |= SOCK_NOQUEUE;
        sockp->server = server;
        *err = ICAP_ERR_CONNECT;
        return sockp;
    }
    icap_socket_lqin_all(sockp);
    icap_socket_lqin(&server->sockets, sockp);
    server->conn_num++;
    icap_socket_watch(sockp);
    return sockp;
}

int icap_connect(icap_server_t* server, icap_socket_t* conn)
{
    if (server == nullptr) {
        trace(ERROR, "server null.\n");
        return -1;
    }
    if (server->peer_num == 0) {
        trace(ERROR, "connect(%s): no address(%s)\n", server->host,
              server->resolve_error[0] != '\0' ? server->resolve_error : "not resolved");
        return -1;
    }
    const icap_peer_t* peer = &server->peers[server->peer_next % server->peer_num];
    int fd = socket(peer->addr.ss_family, SOCK_STREAM, 0);
    if (fd < 0) {
        trace(ERROR, "socket err: %d\n", errno);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        trace(ERROR, "fcntl err: %d\n", errno);
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(&peer->addr), peer->len) < 0 && errno != EINPROGRESS) {
        trace(ERROR, "connect err: %d\n", errno);
        close(fd);
        return -1;
    }
    if (sv_tls(server)) {
        char err[TLS_ERROR_MAX];
        conn->tls = icap_tls_open(server, fd, err, sizeof(err));
        if (conn->tls == nullptr) {
            trace(ERROR, "tls(%s:%d): %s\n", server->host, (int)server->port, err);
            close(fd);
            return -1;
        }
    }
    conn->server = server;
    conn->fd = fd;
    return 0;
}

// Writes to conn's server as send() does, through TLS for a TLS server.
static ssize_t socket_write(icap_socket_t* conn, const char* buf, size_t len)
{
    if (conn->tls == nullptr) {
        // A server that resets the connection must not end the process through SIGPIPE.
        return send(conn->fd, buf, len, MSG_NOSIGNAL);
    }
    bool want_write = false;  // a write that waits for room is watched already
    return icap_tls_write(conn->tls, buf, len, &want_write);
}

int icap_svsend(icap_socket_t* conn)
{
    if (conn->currentevent == nullptr) {
        trace(ERROR, "icap_svsend(sockp: 0x%x currentevent: NULL)\n", (unsigned)(uintptr_t)conn);
        return 0;
    }
    uint32_t limit = conn->server != nullptr ? conn->server->pipeline_limit : 1;
    if (conn->pipeline >= limit) {
        trace(INFO, "icap_svsend(pipeline: %d)\n", (int)limit);
        return 0;
    }
    for (;;) {
        icap_event_t* r = conn->currentevent;
        conn->RequestWriteCheck = 1;
        ssize_t n = socket_write(conn, r->wbuf + r->wbuf_sent, r->wbuf_len - r->wbuf_sent);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                trace(INFO, "icap_svsend(write err: %d)\n", errno);
                return 0;
            }
            trace(ERROR, "icap_svsend(write err: %d)\n", errno);
            if (conn->tls != nullptr && conn->server != nullptr && errno == EPROTO) {
                trace(ERROR, "tls(%s:%d): %s\n", conn->server->host, (int)conn->server->port,
                      icap_tls_last_error(conn->tls));
            }
            r->reason = ICAP_ERR_WRITE;
            return -1;
        }
        r->wbuf_sent += (uint32_t)n;
        if (r->wbuf_sent < r->wbuf_len) {
            return 0;
        }
        icap_stats_sent(conn, r);
        conn->pipeline++;
        if (r->next == conn->events || r->next == nullptr) {
            conn->currentevent = nullptr;
            return 0;
        }
        conn->currentevent = r->next;
        if (conn->pipeline >= limit) {
            return 0;
        }
    }
}

void icap_process_send(icap_socket_t* conn)
{
    if (icap_svsend(conn) >= 0) {
        icap_socket_watch(conn);
        return;
    }
    icap_connection_fail(conn, FAIL_SEND, clock_now());
}

// Error bits on a connection: a connect failure, or a receive failure once the
// server had the request.
static failure_place_t socket_error_place(icap_socket_t* sockp)
{
    if (sockp->events == nullptr) {
        trace(INFO, "no event(timer_flg=%d)\n", sockp->timer_flg);
        return FAIL_NONE;
    }
    icap_event_t* w = sockp->events->prev;
    if (w == nullptr) {
        trace(INFO, "no prev(sockp->rdstatus=%d)\n", sockp->rdstatus);
        return FAIL_NONE;
    }
    // After a write the server had the request: losing the connection now is a
    // receive failure, so the request cannot go back to the same server unmarked.
    if (sockp->RequestWriteCheck) {
        trace(INFO, "sockp->RequestWriteCheck=%d\n", sockp->RequestWriteCheck);
        icap_recv_lost(sockp);
        return FAIL_RECV;
    }
    if (w->reason != 0) {
        trace(INFO, "evtp->reason=%d\n", w->reason);
        return FAIL_NONE;
    }
    if (sockp->server == nullptr) {
        trace(INFO, "no server(sockp->rdstatus=%d)\n", sockp->rdstatus);
        return FAIL_NONE;
    }
    return sockp->server->conn_num == 1 ? FAIL_MAIN_FIRST : FAIL_MAIN_OTHER;
}

void icap_socket_on_error(icap_socket_t* sockp) { icap_connection_fail(sockp, socket_error_place(sockp), clock_now()); }

// One step of a TLS server's handshake, which comes between the connect and the
// first write; a failed one is a failed connect, with the library's reason traced.
static void socket_handshake(icap_socket_t* sockp)
{
    if (!(sockp->flags & SOCK_HANDSHAKE)) {
        sockp->flags |= SOCK_HANDSHAKE;
        if (sockp->timer_flg == -1) {
            icap_socket_arm_timer(sockp, sockp->events != nullptr ? sockp->events->select_sv : 0);
        }
    }
    char err[TLS_ERROR_MAX];
    switch (icap_tls_handshake(sockp->tls, err, sizeof(err))) {
    case TLS_DONE:
        sockp->flags = (uint8_t)((sockp->flags & ~(SOCK_HANDSHAKE | SOCK_TLS_WRITE)) | SOCK_CONNECTED);
        if (sockp->currentevent != nullptr) {
            icap_process_send(sockp);
            return;
        }
        break;
    case TLS_WANT_READ: sockp->flags &= (uint8_t)~SOCK_TLS_WRITE; break;
    case TLS_WANT_WRITE: sockp->flags |= SOCK_TLS_WRITE; break;
    case TLS_FAILED:
        trace(ERROR, "tls(%s:%d): %s\n", sockp->server->host, (int)sockp->server->port, err);
        icap_socket_on_error(sockp);
        return;
    }
    icap_socket_watch(sockp);
}

void icap_socket_on_readable(icap_socket_t* sockp)
{
    if (sockp->tls != nullptr && !(sockp->flags & SOCK_CONNECTED)) {
        socket_handshake(sockp);
        return;
    }
    icap_process_recv(sockp);
}

void icap_socket_on_writable(icap_socket_t* sockp)
{
    if (sockp->tls != nullptr) {
        if (!(sockp->flags & SOCK_CONNECTED)) {
            socket_handshake(sockp);
            return;
        }
        if (sockp->flags & SOCK_TLS_WRITE) {  // a read waited for room to write
            sockp->flags &= (uint8_t)~SOCK_TLS_WRITE;
            icap_socket_watch(sockp);
            icap_process_recv(sockp);
            return;
        }
    }
    sockp->flags |= SOCK_CONNECTED;
    if (sockp->currentevent == nullptr) {
        icap_socket_watch(sockp);
        return;
    }
    if (sockp->timer_flg == -1) {
        icap_socket_arm_timer(sockp, sockp->events != nullptr ? sockp->events->select_sv : 0);
    }
    icap_process_send(sockp);
}

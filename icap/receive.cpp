// Receiving ICAP replies: reading into the connection's buffer and cutting the
// stream into replies (ICAP head, HTTP head, chunked body), resumable at any byte.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/config.h"
#include "core/wire.h"
#include "icap/failure.h"
#include "icap/receive.h"
#include "icap/socket.h"
#include "icap/tls.h"
#include "icap/stats.h"
#include "parse/parse.h"
#include "trace/trace.h"

ssize_t (*g_recv_read)(int fd, void* buf, size_t count) = ::read;

constexpr uint32_t RBUF_STEP = 32768;
constexpr int RECV_WAIT = 0;
constexpr int RECV_CLOSE = 1;
constexpr int RECV_FAIL = -1;
constexpr int RECV_EOF = -2;
constexpr int RECV_NEXT = 2;             // framing step done, go on with the next state
constexpr int RECV_TLS_READS_MAX = 256;  // reads of one readiness while TLS keeps bytes

static void recv_set_reason(icap_socket_t* sockp, int reason)
{
    if (sockp->events != nullptr) {
        sockp->events->reason = reason;
    }
}

static void recv_dump(const icap_socket_t* sockp, const char* title)
{
    trace_dump(ICAPSV, sockp->rbuf, sockp->readnext, "%s", title);
}

// Offset of the next line end at or after from, or -1. The first LF ends the line;
// a CR right before it belongs to the line end. (Searching the rest of the buffer
// for CR LF first would make a bare-LF line swallow the lines after it, and the
// framing would then depend on how the bytes happened to arrive.)
static int recv_line_end(const icap_socket_t* sockp, uint32_t from, int* eol_len)
{
    if (from >= sockp->readnext) {
        return -1;
    }
    int at = icap_FindString(sockp->rbuf + from, (int)(sockp->readnext - from), "\n");
    if (at < 0) {
        return -1;
    }
    if (at > 0 && sockp->rbuf[from + (uint32_t)at - 1] == '\r') {
        *eol_len = 2;
        return at - 1;
    }
    *eol_len = 1;
    return at;
}

static int recv_icap_head(icap_socket_t* sockp)
{
    sockp->rdstatus = RD_ICAP_HEAD;
    sockp->parsepos = 0;
    sockp->icap_hdr_len = 0;
    sockp->http_hdr_len = 0;
    char term[8];
    int end = icap_FindEndString(sockp->rbuf, (int)sockp->readnext, term);
    if (end < 0) {
        return RECV_WAIT;
    }
    sockp->icap_hdr_len = (uint32_t)(end + (int)strlen(term));
    int code = icap_DoParseReplyHeader(sockp, end);
    if (code != 0) {
        recv_dump(sockp, "<<< parse icap header err\n");
        recv_set_reason(sockp, code);
        return RECV_FAIL;
    }
    if (sockp->enc_req_body != 0 || sockp->enc_res_body != 0 || sockp->enc_null_body != 0) {
        sockp->rdstatus = RD_HTTP_HEAD;
    } else if (sockp->has_req_body || sockp->has_res_body) {
        sockp->rdstatus = RD_CHUNK_SIZE;
    } else {
        sockp->rdstatus = RD_COMPLETE;
    }
    sockp->parsepos = sockp->icap_hdr_len;
    return RECV_NEXT;
}

static int recv_http_head(icap_socket_t* sockp)
{
    char term[8];
    int end = icap_FindEndString(sockp->rbuf + sockp->parsepos, (int)(sockp->readnext - sockp->parsepos), term);
    if (end < 0) {
        return RECV_WAIT;
    }
    sockp->http_hdr_len = (uint32_t)(end + (int)strlen(term));
    int code = icap_DoParseHTTPReplyHeader(sockp, end);
    if (code != 0) {
        recv_dump(sockp, "<<< parse http header err\n");
        recv_set_reason(sockp, code);
        return RECV_FAIL;
    }
    sockp->rdstatus = (sockp->has_req_body || sockp->has_res_body) ? RD_CHUNK_SIZE : RD_COMPLETE;
    sockp->parsepos = sockp->icap_hdr_len + sockp->http_hdr_len;
    return RECV_NEXT;
}

static int recv_chunk_size(icap_socket_t* sockp)
{
    int eol = 0;
    int at = recv_line_end(sockp, sockp->parsepos, &eol);
    if (at < 0) {
        return RECV_WAIT;
    }
    uint64_t size = 0;
    HexNToLongLong(sockp->rbuf + sockp->parsepos, at, &size);
    if (size != 0) {
        sockp->rdstatus = RD_CHUNK_DATA;
        sockp->parsepos += (uint32_t)(at + eol);
        // A chunk can never be larger than the buffer limit; a bigger claim would
        // wrap the position arithmetic below.
        sockp->chunk_size = size >= (uint64_t)g_ICAP_IO_BUFSIZ ? (uint32_t)g_ICAP_IO_BUFSIZ : (uint32_t)size;
    } else {
        sockp->rdstatus = RD_LAST_CHUNK;
        sockp->parsepos += (uint32_t)at;
        sockp->chunk_size = 0;
    }
    return RECV_NEXT;
}

static int recv_chunk_data(icap_socket_t* sockp)
{
    uint64_t need = (uint64_t)sockp->parsepos + sockp->chunk_size + 2;
    if ((uint64_t)sockp->readnext < need) {
        return RECV_WAIT;
    }
    int eol = 0;
    int at = recv_line_end(sockp, sockp->parsepos + sockp->chunk_size, &eol);
    if (at < 0) {
        return RECV_WAIT;
    }
    sockp->parsepos += sockp->chunk_size + (uint32_t)(at + eol);
    sockp->chunk_size = 0;
    sockp->rdstatus = RD_CHUNK_SIZE;
    return RECV_NEXT;
}

static int recv_last_chunk(icap_socket_t* sockp)
{
    char term[8];
    int end = icap_FindEndString(sockp->rbuf + sockp->parsepos, (int)(sockp->readnext - sockp->parsepos), term);
    if (end < 0) {
        return RECV_WAIT;
    }
    sockp->parsepos += (uint32_t)(end + (int)strlen(term));
    sockp->rdstatus = RD_COMPLETE;
    return RECV_NEXT;
}

// Clears what belongs to one reply; connection-wide values stay.
static void recv_reset_reply(icap_socket_t* sockp)
{
    sockp->parsepos = 0;
    sockp->icap_hdr_len = 0;
    sockp->http_hdr_len = 0;
    sockp->chunk_size = 0;
    sockp->enc_req_hdr = sockp->enc_res_hdr = sockp->enc_req_body = 0;
    sockp->enc_res_body = sockp->enc_opt_body = sockp->enc_null_body = 0;
    sockp->has_req_hdr = sockp->has_res_hdr = sockp->has_req_body = 0;
    sockp->has_res_body = sockp->has_opt_body = sockp->has_null_body = 0;
    sockp->result_kind = 0;
    sockp->icap_status = 0;
    sockp->http_status = 0;
    free(sockp->category);
    sockp->category = nullptr;
    free(sockp->https_c_host);
    sockp->https_c_host = nullptr;
    sockp->flags &= (uint8_t)~SOCK_DBUPDATE;
    sockp->https_c_sv = -1;
    sockp->https_c_port = 0;
}

// Re-arms the reply timer while a request still waits for its reply; stops it otherwise.
static void recv_timer_touch(icap_socket_t* sockp)
{
    if (sockp->events != nullptr) {
        icap_socket_arm_timer(sockp, sockp->events->select_sv);
    } else {
        icap_socket_disarm(sockp);
    }
}

static int recv_complete(icap_socket_t* sockp, time_t now)
{
    icap_event_t* w = sockp->events;
    bool reqmod = w != nullptr && w->status == EVT_REQMOD;
    if (icap_complete_reply(sockp, now) != 0) {
        return RECV_FAIL;
    }
    sockp->rdstatus = RD_IDLE;
    sockp->flags |= SOCK_REUSED;
    uint32_t rest = sockp->readnext - sockp->parsepos;
    memmove(sockp->rbuf, sockp->rbuf + sockp->parsepos, rest);
    sockp->readnext = sockp->enc_null_body != 0 ? rest : 0;
    recv_reset_reply(sockp);
    if (sockp->events == nullptr) {
        icap_socket_disarm(sockp);
        icap_socket_idle(sockp);
    }
    if (reqmod && sockp->connection == 1) {
        trace(INFO, "icap_svrecv: sockp->connection=%d\n", sockp->connection);
        return RECV_CLOSE;
    }
    if (sockp->events == nullptr) {
        // Bytes past the end of the last reply answer nothing that was asked.
        if (rest > 0) {
            trace(INFO, "icap_svrecv: %d bytes after the reply, connection closed(fd: %d)\n", (int)rest, sockp->fd);
            return RECV_CLOSE;
        }
        // Above a lowered connection limit a connection closes once it is free.
        if (sockp->server != nullptr && (uint32_t)sockp->server->conn_num > sv_conn_limit(sockp->server)) {
            trace(INFO, "icap_svrecv: above max connections(%d), connection closed(fd: %d)\n",
                  (int)sv_conn_limit(sockp->server), sockp->fd);
            return RECV_CLOSE;
        }
    }
    return RECV_NEXT;
}

static int recv_frame(icap_socket_t* sockp, time_t now)
{
    for (;;) {
        int r;
        switch (sockp->rdstatus) {
        case RD_IDLE:
        case RD_ICAP_HEAD: r = recv_icap_head(sockp); break;
        case RD_HTTP_HEAD: r = recv_http_head(sockp); break;
        case RD_CHUNK_SIZE: r = recv_chunk_size(sockp); break;
        case RD_CHUNK_DATA: r = recv_chunk_data(sockp); break;
        case RD_LAST_CHUNK: r = recv_last_chunk(sockp); break;
        default: r = recv_complete(sockp, now); break;
        }
        if (r != RECV_NEXT) {
            return r;
        }
    }
}

static int recv_read_failure(icap_socket_t* sockp, int err)
{
    icap_socket_disarm(sockp);
    if (sockp->RequestWriteCheck) {
        trace(ERROR, "icap_svrecv(read err: %d)\n", err);
        recv_dump(sockp, "<<< icap read()<0\n");
        recv_set_reason(sockp, ICAP_ERR_CLOSED);
    } else if (sockp->server != nullptr && sockp->server->conn_num == 1) {
        trace(DEBUG, "icap_svrecv(first_connect_error)\n");
        recv_set_reason(sockp, ICAP_ERR_FIRST_CONNECT);
    } else {
        trace(DEBUG, "icap_svrecv(connect_error)\n");
        recv_set_reason(sockp, ICAP_ERR_CONNECT);
    }
    return RECV_EOF;
}

// Reads from sockp's server as read() does, through TLS for a TLS server; a TLS read
// that must first write has the connection watched for room.
static ssize_t recv_read(icap_socket_t* sockp, char* buf, size_t len)
{
    if (sockp->tls == nullptr) {
        return g_recv_read(sockp->fd, buf, len);
    }
    bool want_write = false;
    ssize_t n = icap_tls_read(sockp->tls, buf, len, &want_write);
    if (want_write) {
        sockp->flags |= SOCK_TLS_WRITE;
        icap_socket_watch(sockp);
    } else if (n < 0 && errno == EPROTO && sockp->server != nullptr) {
        trace(ERROR, "tls(%s:%d): %s\n", sockp->server->host, (int)sockp->server->port,
              icap_tls_last_error(sockp->tls));
    }
    return n;
}

int icap_svrecv(icap_socket_t* sockp)
{
    time_t now = clock_now();
    if (sockp->readnext == sockp->rbuflen) {
        uint32_t size = sockp->rbuflen + RBUF_STEP;
        char* grown = (char*)realloc(sockp->rbuf, size);
        if (grown == nullptr) {
            trace(ERROR, "icap_svrecv(size: %d realloc err: %d)\n", (int)size, errno);
            return RECV_WAIT;
        }
        sockp->rbuf = grown;
        sockp->rbuflen = size;
    }
    ssize_t n = recv_read(sockp, sockp->rbuf + sockp->readnext, sockp->rbuflen - sockp->readnext);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            trace(DEBUG, "icap_svrecv(read err: %d)\n", errno);
            return RECV_WAIT;
        }
        return recv_read_failure(sockp, errno);
    }
    if (n == 0) {
        trace(DEBUG, "icap_svrecv(read size: 0 fd: %d)\n", sockp->fd);
        if (sockp->events != nullptr) {
            recv_dump(sockp, "<<< icap read()=0\n");
            recv_set_reason(sockp, ICAP_ERR_CLOSED);
        }
        icap_socket_disarm(sockp);
        return RECV_EOF;
    }
    if (sockp->events == nullptr) {
        // Nothing was asked on this connection: whatever it says cannot be a reply.
        trace(INFO, "icap_svrecv: %d bytes on an idle connection, connection closed(fd: %d)\n", (int)n, sockp->fd);
        return RECV_CLOSE;
    }
    sockp->readnext += (uint32_t)n;
    // The timer measures silence: a server that keeps sending keeps its time.
    recv_timer_touch(sockp);
    if (sockp->readnext >= (uint32_t)g_ICAP_IO_BUFSIZ) {
        trace(ERROR, "icap_svrecv: readnext %d >= g_ICAP_IO_BUFSIZ\n", (int)sockp->readnext);
        recv_dump(sockp, "<<< icap resp too large\n");
        recv_set_reason(sockp, ICAP_ERR_REPLY);
        return RECV_FAIL;
    }
    return recv_frame(sockp, now);
}

void icap_recv_lost(icap_socket_t* sockp)
{
    icap_socket_disarm(sockp);
    recv_dump(sockp, "<<< icap connection lost\n");
    recv_set_reason(sockp, ICAP_ERR_CLOSED);
}

void icap_process_recv(icap_socket_t* sockp)
{
    time_t now = clock_now();
    // A TLS record holds at most 16 KB: far fewer reads than this empty what it keeps.
    for (int reads = 0; reads < RECV_TLS_READS_MAX; reads++) {
        int r = icap_svrecv(sockp);
        if (r == RECV_CLOSE) {
            icap_socket_free(sockp);
            return;
        }
        if (r < 0) {
            icap_connection_fail(sockp, FAIL_RECV, now);
            return;
        }
        // Bytes TLS already took from the socket raise no readiness: read them now.
        if (sockp->tls == nullptr || !icap_tls_pending(sockp->tls)) {
            return;
        }
    }
}

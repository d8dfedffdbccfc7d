// Completing replies: an OPTIONS reply updates its server; a REQMOD reply becomes
// the reply record for the parent, with the health rules of a good reply.
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "core/wire.h"
#include "icap/pools.h"
#include "icap/receive.h"
#include "icap/reply.h"
#include "icap/servers.h"
#include "icap/socket.h"
#include "icap/stats.h"
#include "parse/parse.h"
#include "trace/trace.h"

static void complete_options(icap_socket_t* sockp, icap_event_t* w, time_t now)
{
    icap_server_t* s = sockp->server;
    if (s != nullptr) {
        if (sockp->icap_status == 200) {
            if (sockp->options_ttl != 0) {
                s->ttl = sockp->options_ttl;
            }
            s->methods |= sockp->methods;
            if (sockp->max_connections != 0) {
                s->max_connections = (uint32_t)sockp->max_connections;
                icap_server_trim(s);
            }
            if (sockp->flags & SOCK_XINCLUDE) {
                s->flags |= SV_XINCLUDE;
            }
            icap_stats_probe_reply(s, sockp);
        }
        icap_probe_answered(s, now);
    }
    icap_server_t* probed = w->server;
    icap_event_qout_all(w);
    icap_event_free(w);
    if (probed != nullptr) {
        icap_server_restore(probed, now);
    }
}

// The reply cannot be used: answer w at once in a single-server group, else hand
// it back to the connection so its release moves it to another server.
static int complete_fail(icap_socket_t* sockp, icap_event_t* w, int code)
{
    if (icap_group_num(w->select_sv) == 1) {
        icap_make_err_event(w, code);
        return -1;
    }
    w->reason = code;
    icap_event_lqin(&sockp->events, w);
    return -1;
}

static int complete_requeue(icap_socket_t* sockp, icap_event_t* w, char* buf)
{
    icap_event_buf_free(w, buf);
    icap_event_lqin(&sockp->events, w);
    return -1;
}

static int reply_http_connection(const icap_socket_t* sockp, const icap_event_t* w)
{
    // The record's word: 1 close, 2 keep-alive.
    if (sockp->http_connection == 0) {
        return w->http_version == HTTP_VERSION_11 ? 2 : 1;
    }
    return sockp->http_connection == HTTP_CONN_KEEP_ALIVE ? 2 : 1;
}

// Room for a reply of size bytes: behind the request in w's own buffer when it fits
// there (the request stays whole, as it may go to another server yet), else zeroed memory.
static char* complete_room(icap_event_t* w, size_t size)
{
    size_t spare = 0;
    char* room = icap_event_spare(w, &spare);
    return room != nullptr && size <= spare ? room : (char*)calloc(1, size);
}

// Builds record and data into *out. Returns 0 or a failure code (-1 when w was answered).
[[nodiscard]] static int complete_build(icap_socket_t* sockp, icap_event_t* w, char** out, int* message_len)
{
    int c = sockp->category != nullptr ? (int)strlen(sockp->category) : 0;
    int h = sockp->https_c_host != nullptr ? (int)strlen(sockp->https_c_host) : 0;
    if (sockp->result_kind == ICAP_RESULT_STATUS) {
        // The status text is measured, then written straight after the record.
        parse_out_t text = parse_out_measure();
        int code = icap_ParseStatusInfo(sockp, &text);
        if (code != 0) {
            trace_dump(ICAPSV, sockp->rbuf, sockp->readnext, "<<< parse icap status err\n");
            return code;
        }
        int length = text.len;
        size_t size = (size_t)ICAP_REPLY_SIZE + (size_t)length + (size_t)c + (size_t)h;
        char* buf = complete_room(w, size);
        if (buf == nullptr) {
            trace(ERROR, "icap_svrecv: calloc err(rbuflen:%d)\n", (int)size);
            return ICAP_ERR_MEMORY;
        }
        parse_out_t area = parse_out_area(buf + ICAP_REPLY_SIZE, length);
        (void)icap_ParseStatusInfo(sockp, &area);  // the same line again: it fits
        *out = buf;
        *message_len = length;
        return 0;
    }
    int d = (int)(sockp->parsepos - sockp->icap_hdr_len);
    int room = 30;
    if (sockp->result_kind == ICAP_RESULT_RESPONSE) {
        room = icap_ResponseHeadRoom(sockp->rbuf + sockp->icap_hdr_len, (int)sockp->http_hdr_len);
    }
    size_t size = (size_t)d + (size_t)c + (size_t)h + (size_t)ICAP_REPLY_SIZE + (size_t)room;
    char* buf = complete_room(w, size);
    if (buf == nullptr) {
        trace(ERROR, "icap_svrecv: calloc err(rbuftmplen:%d)\n", (int)size);
        return ICAP_ERR_MEMORY;
    }
    int len = 0;
    int cap = (int)size - ICAP_REPLY_SIZE - c - h;
    int code = icap_DoReplaceHTTPResponse(sockp, w, buf + ICAP_REPLY_SIZE, cap, &len);
    if (code != 0) {
        trace_dump(ICAPSV, sockp->rbuf, sockp->readnext, "<<< replace http resp err\n");
        icap_event_buf_free(w, buf);
        return code;
    }
    int total = ICAP_REPLY_SIZE + len + c + h;
    if (total >= g_ICAP_IO_BUFSIZ) {
        trace(ERROR, "icap_svrecv: response size err(rbuflen:%d)\n", total);
        trace_dump(ICAPSV, sockp->rbuf, sockp->readnext, "<<< response size err\n");
        icap_event_buf_free(w, buf);
        return ICAP_ERR_REPLY;
    }
    *out = buf;
    *message_len = len;
    return 0;
}

static void complete_fill(icap_socket_t* sockp, icap_event_t* w, char* buf, int l)
{
    int c = sockp->category != nullptr ? (int)strlen(sockp->category) : 0;
    int h = sockp->https_c_host != nullptr ? (int)strlen(sockp->https_c_host) : 0;
    icap_reply_t rep;
    rep.length = ICAP_REPLY_SIZE + l + c + h;
    rep.id = (int32_t)w->id;
    rep.result = sockp->result_kind;
    rep.icap_status = sockp->icap_status;
    rep.http_status = sockp->http_status;
    rep.message_length = l;
    rep.category_length = c;
    rep.http_connection = reply_http_connection(sockp, w);
    rep.service = w->select_sv == 0 ? ICAP_SERVICE_FILTER : ICAP_SERVICE_VIRUS;
    rep.https_c_sv = sockp->https_c_sv;
    rep.https_c_port = sockp->https_c_port;
    rep.host_length = h;
    memcpy(buf, &rep, sizeof(rep));
    if (c > 0) {
        memcpy(buf + ICAP_REPLY_SIZE + l, sockp->category, (size_t)c);
    }
    if (h > 0) {
        memcpy(buf + ICAP_REPLY_SIZE + l + c, sockp->https_c_host, (size_t)h);
    }
    icap_event_buf_free(w, w->wbuf);
    free(w->username);
    free(w->dom);
    free(w->https_host);
    w->username = w->dom = w->https_host = nullptr;
    w->wbuf = buf;
    w->wbuf_len = (uint32_t)rep.length;
    w->wbuf_sent = 0;
    w->socket = nullptr;
    w->server = nullptr;
    w->status = EVT_REPLY;
}

// A filter server's 204 hands w on to the virus servers. That is a good reply: the
// filter connection stays for the next request and w waits for a virus server.
static void complete_pass_on(icap_event_t* w)
{
    w->select_sv = 1;
    w->server = nullptr;
    w->socket = nullptr;
    w->wbuf_sent = 0;
    // Failures and choices among the filter servers say nothing about the virus servers.
    w->reason = 0;
    w->tried = 0;
    w->queue_expired = 0;
    w->retry = EVT_RETRY_NONE;
    icap_event_lqin(&g_event_queue_w, w);
}

// Database-update mark. Returns 1 to deliver, -1 when w went back to the connection.
static int complete_dbupdate(icap_socket_t* sockp, icap_event_t* w, char* buf, time_t now)
{
    icap_server_t* s = w->server;
    int sv = w->select_sv;
    int single = icap_group_num(sv) == 1;
    if (s != nullptr && !icap_server_dbupdate(s, sv, now)) {
        return complete_requeue(sockp, w, buf);
    }
    trace(INFO, "ICAP_DBUPDATE\n");
    if (!single) {
        w->reason = ICAP_ERR_DBUPDATE;
        w->server = nullptr;
        return complete_requeue(sockp, w, buf);
    }
    return 1;
}

static int complete_reqmod(icap_socket_t* sockp, icap_event_t* w, time_t now)
{
    char* buf = nullptr;
    int l = 0;
    int code = complete_build(sockp, w, &buf, &l);
    if (code != 0) {
        // In a larger group the receiver charges the request handed back.
        if (icap_group_num(w->select_sv) == 1) {
            icap_stats_failure(sockp->server, code, now);
        }
        return complete_fail(sockp, w, code);
    }
    bool restore_pending = false;
    if (!(sockp->flags & SOCK_DBUPDATE)) {
        if (w->server != nullptr) {
            restore_pending = icap_server_good_reply(w->server);
        }
    } else if (complete_dbupdate(sockp, w, buf, now) < 0) {
        return -1;
    }
    icap_stats_reply(sockp->server, sockp, w);
    if (w->select_sv == 0 && g_used_icap_virus == 1 && w->kind != 2 && sockp->icap_status == 204) {
        icap_event_buf_free(w, buf);
        complete_pass_on(w);
    } else {
        complete_fill(sockp, w, buf, l);
        icap_event_lqin(&g_event_queue_stdout, w);
    }
    if (restore_pending && sockp->server != nullptr) {
        icap_server_restore_finish(sockp->server, now);
    }
    return 0;
}

int icap_complete_reply(icap_socket_t* sockp, time_t now)
{
    if (sockp->events == nullptr || sockp->events == sockp->currentevent) {
        trace(ERROR, "icap_svrecv: event==currentevent\n");
        if (sockp->events != nullptr) {
            sockp->events->reason = ICAP_ERR_STATE;
        }
        return -1;
    }
    icap_event_t* w = icap_event_tqout(&sockp->events);
    if (w == nullptr) {
        trace(ERROR, "icap_svrecv: no event\n");
        return -1;
    }
    if (--sockp->current < 0) {
        trace(ERROR, "icap_svrecv: current<0\n");
        sockp->current = 0;
    }
    if (sockp->pipeline == 0) {
        trace(ERROR, "icap_svrecv: pipeline<0\n");
    } else {
        sockp->pipeline--;
    }
    if (w->status == EVT_OPTIONS) {
        complete_options(sockp, w, now);
        return 0;
    }
    if (w->status == EVT_REQMOD) {
        return complete_reqmod(sockp, w, now);
    }
    // Not a request this connection could have sent: answer it rather than lose it.
    icap_make_err_event(w, ICAP_ERR_STATE);
    return -1;
}

// Reply records for the parent: an error reply in place of a request's answer.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "core/wire.h"
#include "icap/pools.h"
#include "icap/reply.h"
#include "trace/trace.h"

// Allocation failure while answering: nothing more can be promised to the parent.
[[noreturn]] static void err_event_fatal(const char* syslog_text)
{
    trace_close();
    zz_syslog(LOG_ERR, "%s", syslog_text);
    _exit(255);
}

icap_event_t* icap_make_err_event(icap_event_t* event, int code)
{
    if (event == nullptr) {
        event = icap_newevent();
        if (event == nullptr) {
            trace(ERROR, "make_err_event: newevent err\n");
            err_event_fatal("icap_make_err_event1\n");
        }
    }
    if (event->wbuf == nullptr || event->wbuf_len < ICAP_REPLY_SIZE) {
        icap_event_buf_free(event, event->wbuf);
        event->wbuf = nullptr;
        free(event->username);
        event->username = nullptr;
        free(event->dom);
        event->dom = nullptr;
        free(event->https_host);
        event->https_host = nullptr;
        size_t spare = 0;
        event->wbuf = icap_event_spare(event, &spare);
        if (spare < ICAP_REPLY_SIZE) {
            event->wbuf = (char*)calloc(1, ICAP_REPLY_SIZE);
        }
        if (event->wbuf == nullptr) {
            trace(ERROR, "make_err_event(calloc err: %d)\n", errno);
            err_event_fatal("icap_make_err_event2\n");
        }
    }
    icap_reply_t rep;
    memset(&rep, 0, sizeof(rep));
    rep.length = ICAP_REPLY_SIZE;
    rep.id = (int32_t)event->id;
    rep.result = code;
    rep.service = event->select_sv == 0 ? ICAP_SERVICE_FILTER : ICAP_SERVICE_VIRUS;
    memcpy(event->wbuf, &rep, sizeof(rep));
    event->wbuf_len = ICAP_REPLY_SIZE;
    event->wbuf_sent = 0;
    event->socket = nullptr;
    event->server = nullptr;
    event->status = EVT_REPLY;
    icap_event_lqin(&g_event_queue_stdout, event);
    return event;
}

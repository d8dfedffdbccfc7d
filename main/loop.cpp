// One pass of the poll loop: replies, timers, dispatcher, poll, and the two
// dispatch passes over the connections.
#include <cerrno>
#include <poll.h>

#include "config/config.h"
#include "icap/icap.h"
#include "main/main.h"
#include "trace/trace.h"

static int g_poll_count;  // entries filled by the last make_polllist

// A released connection must not be touched again in this pass.
static void loop_forget_socket(icap_socket_t* sockp)
{
    for (int i = 0; i < g_poll_count; i++) {
        if (idx2socket[i] == sockp) {
            idx2socket[i] = nullptr;
        }
    }
}

static short socket_poll_events(const icap_socket_t* sockp)
{
    if (sockp->currentevent != nullptr && sockp->server != nullptr &&
        sockp->pipeline < sockp->server->pipeline_limit) {
        return POLLIN | POLLOUT;
    }
    return POLLIN;
}

int make_polllist()
{
    int idx = 0;
    pollfds[idx].fd = 0;
    pollfds[idx].events = g_event_num < g_max_event_num ? POLLIN : 0;
    pollfds[idx].revents = 0;
    idx2socket[idx++] = nullptr;
    if (g_event_queue_stdout != nullptr) {
        pollfds[idx].fd = 1;
        pollfds[idx].events = POLLOUT;
        pollfds[idx].revents = 0;
        idx2socket[idx++] = nullptr;
    }
    icap_socket_t* sockp = g_socket_queue;
    while (sockp != nullptr) {
        if (sockp->fd == -1) {
            trace(ERROR, "socket(0x%x) fd(-1)\n", (unsigned)(uintptr_t)sockp);
        } else if (idx >= g_max_socket_num + 2) {
            trace(ERROR, "idx(%d)>=g_max_socket_num+2\n", idx);
            break;
        } else {
            idx2socket[idx] = sockp;
            pollfds[idx].fd = sockp->fd;
            pollfds[idx].events = socket_poll_events(sockp);
            pollfds[idx].revents = 0;
            idx++;
        }
        sockp = sockp->all_next;
        if (sockp == g_socket_queue) {
            break;
        }
    }
    g_poll_count = idx;
    return idx;
}

// Error bits on a connection: charge its server as a connect or a receive failure.
static void loop_connection_failure(icap_socket_t* sockp, time_t now)
{
    if (sockp->events == nullptr) {
        trace(INFO, "no event(timer_flg=%d)\n", sockp->timer_flg);
        return;
    }
    icap_event_t* w = sockp->events->prev;
    if (w == nullptr) {
        trace(INFO, "no prev(sockp->rdstatus=%d)\n", sockp->rdstatus);
        return;
    }
    // After a write the server had the request: losing the connection now is a
    // receive failure, so the request cannot go back to the same server unmarked.
    if (sockp->RequestWriteCheck) {
        trace(INFO, "sockp->RequestWriteCheck=%d\n", sockp->RequestWriteCheck);
        icap_recv_lost(sockp, now);
        return;
    }
    if (w->reason != 0) {
        trace(INFO, "evtp->reason=%d\n", w->reason);
        return;
    }
    icap_server_t* s = sockp->server;
    if (s == nullptr) {
        trace(INFO, "no server(sockp->rdstatus=%d)\n", sockp->rdstatus);
        return;
    }
    if (s->conn_num == 1) {
        trace(INFO, "main: 1st connect err(%s)\n", s->host);
        w->reason = ICAP_ERR_FIRST_CONNECT;
        icap_server_failure(s, w, w->select_sv, FAILURE_AT_ONCE, FAIL_MAIN_FIRST, now);
        return;
    }
    trace(INFO, "main: connect err(%s)\n", s->host);
    w->reason = ICAP_ERR_CONNECT;
    icap_server_failure(s, w, w->select_sv, FAILURE_COUNTED, FAIL_MAIN_OTHER, now);
}

static void loop_arm_timer(icap_socket_t* sockp)
{
    if (sockp->timer_flg != -1) {
        return;
    }
    icap_socket_arm_timer(sockp, sockp->events != nullptr ? sockp->events->select_sv : 0);
}

static void loop_first_pass(int first, int n)
{
    time_t now = clock_now();
    for (int i = first; i < n; i++) {
        short rev = pollfds[i].revents;
        icap_socket_t* sockp = idx2socket[i];
        if (rev & POLL_ERROR_BITS) {
            trace(ERROR, "poll(idx: %d,fd: %d,revents: 0x%x,sock_num: %d)1\n", i, pollfds[i].fd,
                  (unsigned)rev, g_socket_num);
            if (sockp != nullptr) {
                loop_connection_failure(sockp, now);
                icap_socket_free(sockp);
                idx2socket[i] = nullptr;
            }
        } else if ((rev & POLL_WRITE_BITS) && sockp != nullptr) {
            loop_arm_timer(sockp);
            icap_process_send(sockp);
        }
    }
}

static void loop_second_pass(int first, int n)
{
    for (int i = first; i < n; i++) {
        if (idx2socket[i] != nullptr && (pollfds[i].revents & POLL_READ_BITS)) {
            icap_process_recv(idx2socket[i]);
        }
    }
}

void icap_loop_init()
{
    g_socket_release_hook = loop_forget_socket;
    clock_pass_set();
}

void icap_loop_pass()
{
    trace_size_guard();
    signal_report();
    trace(DEBUG, "loop(writable=%d)\n", g_writable);
    int timeout = 2147483647;
    if (g_writable) {
        int ret = icap_response();
        if (ret < 0) {
            trace(INFO, "error ret < 0 ret=%d\n", ret);
            icap_finish(-1);
        }
    }
    icap_timer(&timeout);
    icap_event();
    int n = make_polllist();
    trace(DEBUG, "poll %d fds, timeout=%d\n", n, timeout);
    int r = poll(pollfds, (nfds_t)n, 1000);
    // The one clock reading of the pass: the rest of it and the next pass's timers use it.
    clock_pass_set();
    if (r <= 0) {
        if (r < 0) {
            trace(ERROR, "poll error = %d\n", errno);
        }
        // Messages held back by a full pool would otherwise wait for an unrelated event.
        if (stdin_held() > 0 && g_event_num < g_max_event_num) {
            read_stdin(0);
        }
        return;
    }
    trace_set_time(&g_cur_time);
    if (pollfds[0].revents != 0) {
        read_stdin(1);
    } else if (stdin_held() > 0 && g_event_num < g_max_event_num) {
        read_stdin(0);
    }
    int first = 1;
    if (n > 1 && pollfds[1].fd == 1 && idx2socket[1] == nullptr) {
        first = 2;
        if (pollfds[1].revents != 0) {
            g_writable = 1;
        }
    }
    loop_first_pass(first, n);
    loop_second_pass(first, n);
}

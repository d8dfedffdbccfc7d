// One pass of the loop: replies, timers, dispatcher, the wait for readiness, and
// the two dispatch passes over the connections that are ready. Connections are
// registered with epoll when opened and leave it when closed; reading is always
// watched, writing only while a connect is under way or a write waits for room.
#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <unistd.h>

#include "config/config.h"
#include "icap/icap.h"
#include "icap/stats.h"
#include "main/main.h"
#include "trace/trace.h"

static int g_epfd = -1;
static struct epoll_event* g_ready;  // the events of the last wait
static int g_ready_cap;
static int g_ready_count;
static int g_watched_fds;  // descriptors registered, for the poll trace line
// Tags of the two pipes in the ready list; connections carry their record.
static char g_stdin_tag, g_stdout_tag;
static uint32_t g_stdin_watch = ~0u;  // what standard input is registered for now
static bool g_stdout_watched;
static bool g_stdin_always;  // standard input cannot be watched (a plain file): read it every pass

int loop_open(int capacity)
{
    g_epfd = epoll_create1(EPOLL_CLOEXEC);
    g_ready_cap = capacity;
    g_ready = (struct epoll_event*)calloc((size_t)capacity, sizeof(struct epoll_event));
    return g_epfd >= 0 && g_ready != nullptr ? 0 : -1;
}

// A released connection must not be touched again in this pass; closing its
// descriptor takes it out of epoll.
static void loop_forget_socket(icap_socket_t* sockp)
{
    for (int i = 0; i < g_ready_count; i++) {
        if (g_ready[i].data.ptr == sockp) {
            g_ready[i].data.ptr = nullptr;
        }
    }
    if (sockp->watched != 0) {
        g_watched_fds--;
    }
}

static void loop_watch_socket(icap_socket_t* sockp, int want)
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN | ((want & SOCK_WATCH_WRITE) ? EPOLLOUT : 0u);
    ev.data.ptr = sockp;
    int op = sockp->watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(g_epfd, op, sockp->fd, &ev) != 0) {
        trace(ERROR, "epoll_ctl(fd: %d) error = %d\n", sockp->fd, errno);
        return;
    }
    if (sockp->watched == 0) {
        g_watched_fds++;
    }
    sockp->watched = want;
}

// Standard input is watched for reading while the pool has room; a hang-up is
// reported either way.
static void loop_watch_stdin()
{
    uint32_t want = g_event_num < g_max_event_num ? EPOLLIN : 0u;
    if (want == g_stdin_watch || g_stdin_always) {
        return;
    }
    struct epoll_event ev = {};
    ev.events = want;
    ev.data.ptr = &g_stdin_tag;
    int op = g_stdin_watch == ~0u ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(g_epfd, op, 0, &ev) != 0) {
        // A plain file cannot be watched; it is always ready.
        g_stdin_always = errno == EPERM;
        trace(ERROR, "epoll_ctl(fd: %d) error = %d\n", 0, errno);
        return;
    }
    if (g_stdin_watch == ~0u) {
        g_watched_fds++;
    }
    g_stdin_watch = want;
}

// Standard output is watched only while replies wait for room in the pipe.
static void loop_watch_stdout()
{
    bool want = g_event_queue_stdout != nullptr;
    if (want == g_stdout_watched) {
        return;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLOUT;
    ev.data.ptr = &g_stdout_tag;
    if (epoll_ctl(g_epfd, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, 1, &ev) != 0) {
        trace(ERROR, "epoll_ctl(fd: %d) error = %d\n", 1, errno);
        return;
    }
    g_watched_fds += want ? 1 : -1;
    g_stdout_watched = want;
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
    icap_stats_failure(s, s->conn_num == 1 ? ICAP_ERR_FIRST_CONNECT : ICAP_ERR_CONNECT, now);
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

static void loop_first_pass()
{
    time_t now = clock_now();
    for (int i = 0; i < g_ready_count; i++) {
        auto* sockp = static_cast<icap_socket_t*>(g_ready[i].data.ptr);
        uint32_t rev = g_ready[i].events;
        if (sockp == nullptr || g_ready[i].data.ptr == &g_stdin_tag || g_ready[i].data.ptr == &g_stdout_tag) {
            continue;
        }
        if (rev & (EPOLLERR | EPOLLHUP)) {
            trace(ERROR, "poll(idx: %d,fd: %d,revents: 0x%x,sock_num: %d)1\n", i, sockp->fd, (unsigned)rev,
                  g_socket_num);
            loop_connection_failure(sockp, now);
            icap_socket_free(sockp);
            g_ready[i].data.ptr = nullptr;
        } else if (rev & EPOLLOUT) {
            sockp->flags |= SOCK_CONNECTED;
            if (sockp->currentevent != nullptr) {
                loop_arm_timer(sockp);
                icap_process_send(sockp);
            } else {
                icap_socket_watch(sockp);
            }
        }
    }
}

static void loop_second_pass()
{
    for (int i = 0; i < g_ready_count; i++) {
        void* tag = g_ready[i].data.ptr;
        if (tag != nullptr && tag != &g_stdin_tag && tag != &g_stdout_tag && (g_ready[i].events & EPOLLIN)) {
            icap_process_recv(static_cast<icap_socket_t*>(tag));
        }
    }
}

void icap_loop_init()
{
    g_socket_release_hook = loop_forget_socket;
    g_socket_watch_hook = loop_watch_socket;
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
    loop_watch_stdin();
    loop_watch_stdout();
    trace(DEBUG, "poll %d fds, timeout=%d\n", g_watched_fds, timeout);
    g_ready_count = 0;
    int r = epoll_wait(g_epfd, g_ready, g_ready_cap, g_stdin_always ? 0 : 1000);
    // The one clock reading of the pass: the rest of it and the next pass's timers use it.
    clock_pass_set();
    if (r < 0) {
        trace(ERROR, "poll error = %d\n", errno);
    }
    g_ready_count = r > 0 ? r : 0;
    if (r > 0) {
        trace_set_time(&g_cur_time);
    }
    bool stdin_ready = g_stdin_always;
    for (int i = 0; i < g_ready_count; i++) {
        if (g_ready[i].data.ptr == &g_stdin_tag) {
            stdin_ready = true;
        } else if (g_ready[i].data.ptr == &g_stdout_tag) {
            g_writable = 1;
        }
    }
    if (stdin_ready) {
        read_stdin(1);
    } else if (stdin_held() > 0 && g_event_num < g_max_event_num) {
        // Messages held back by a full pool would otherwise wait for an unrelated event.
        read_stdin(0);
    }
    loop_first_pass();
    loop_second_pass();
    status_file_tick(clock_now());
}

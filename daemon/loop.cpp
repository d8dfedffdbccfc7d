// One pass of the loop: replies, timers, dispatcher, the wait for readiness, and
// the engine's handlers for what became ready. The loop knows readiness only: what
// an error, room to write or bytes to read mean for a connection is the engine's.
// Connections are registered with epoll when opened and leave it when closed.
#include <cerrno>
#include <cstdlib>
#include <sys/epoll.h>
#include <unistd.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "trace/trace.h"

namespace {

struct loop_t {
    int epfd = -1;
    struct epoll_event* ready = nullptr;  // the events of the last wait
    int ready_cap = 0;
    int ready_count = 0;
    int watched_fds = 0;  // descriptors registered, for the poll trace line
    // Tags of the two pipes in the ready list; connections carry their record.
    char stdin_tag = 0;
    char stdout_tag = 0;
    bool stdin_watched = false;   // standard input registered (only while a read can make progress)
    bool stdout_watched = false;  // standard output registered (only while replies wait)
    bool stdin_always = false;    // standard input cannot be watched (a plain file): read it every pass
};

loop_t g_loop;

bool loop_is_pipe(const void* tag) { return tag == &g_loop.stdin_tag || tag == &g_loop.stdout_tag; }

// A released connection must not be touched again in this pass; closing its
// descriptor takes it out of epoll.
void loop_forget_socket(icap_socket_t* sockp)
{
    for (int i = 0; i < g_loop.ready_count; i++) {
        if (g_loop.ready[i].data.ptr == sockp) {
            g_loop.ready[i].data.ptr = nullptr;
        }
    }
    if (sockp->watched != 0) {
        g_loop.watched_fds--;
    }
}

void loop_watch_socket(icap_socket_t* sockp, int want)
{
    struct epoll_event ev = {};
    ev.events = EPOLLIN | ((want & SOCK_WATCH_WRITE) ? EPOLLOUT : 0u);
    ev.data.ptr = sockp;
    int op = sockp->watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(g_loop.epfd, op, sockp->fd, &ev) != 0) {
        trace(ERROR, "epoll_ctl(fd: %d) error = %d\n", sockp->fd, errno);
        return;
    }
    if (sockp->watched == 0) {
        g_loop.watched_fds++;
    }
    sockp->watched = want;
}

// Registers or drops fd with tag; returns whether the change took.
bool loop_pipe_watch(int fd, void* tag, uint32_t events, bool want)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = tag;
    if (epoll_ctl(g_loop.epfd, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev) != 0) {
        trace(ERROR, "epoll_ctl(fd: %d) error = %d\n", fd, errno);
        return false;
    }
    g_loop.watched_fds += want ? 1 : -1;
    return true;
}

// Whether reading standard input can make progress: a message can be taken, or the
// held bytes leave room for a read (which also sees the parent's hang-up).
bool loop_stdin_useful() { return g_event_num < g_max_event_num || stdin_has_room(); }

// Standard input is registered only while reading it can make progress: a hang-up
// is reported whatever a registration asks for, so a full pool with a full buffer
// would otherwise wake every pass.
void loop_watch_stdin()
{
    bool want = loop_stdin_useful();
    if (want == g_loop.stdin_watched || g_loop.stdin_always) {
        return;
    }
    if (loop_pipe_watch(0, &g_loop.stdin_tag, EPOLLIN, want)) {
        g_loop.stdin_watched = want;
    } else if (want && errno == EPERM) {
        // A plain file cannot be watched; it is always ready.
        g_loop.stdin_always = true;
    }
}

// Standard output is watched only while replies wait for room in the pipe.
void loop_watch_stdout()
{
    bool want = g_event_queue_stdout != nullptr;
    if (want != g_loop.stdout_watched && loop_pipe_watch(1, &g_loop.stdout_tag, EPOLLOUT, want)) {
        g_loop.stdout_watched = want;
    }
}

// How long the wait may last: until the engine's next timer (at most a second), and
// no wait while a plain-file input can be read now.
int loop_wait_ms(int timeout)
{
    if (g_loop.stdin_always && loop_stdin_useful()) {
        return 0;
    }
    return timeout < 0 ? 0 : (timeout > 1000 ? 1000 : timeout);
}

// Error bits first, then room to write, for every connection ready in this pass.
void loop_first_pass()
{
    for (int i = 0; i < g_loop.ready_count; i++) {
        void* tag = g_loop.ready[i].data.ptr;
        uint32_t rev = g_loop.ready[i].events;
        if (tag == nullptr || loop_is_pipe(tag)) {
            continue;
        }
        auto* sockp = static_cast<icap_socket_t*>(tag);
        if (rev & (EPOLLERR | EPOLLHUP)) {
            trace(ERROR, "poll(idx: %d,fd: %d,revents: 0x%x,sock_num: %d)1\n", i, sockp->fd, (unsigned)rev,
                  g_socket_num);
            icap_socket_on_error(sockp);
            g_loop.ready[i].data.ptr = nullptr;
        } else if (rev & EPOLLOUT) {
            icap_socket_on_writable(sockp);
        }
    }
}

void loop_second_pass()
{
    for (int i = 0; i < g_loop.ready_count; i++) {
        void* tag = g_loop.ready[i].data.ptr;
        if (tag != nullptr && !loop_is_pipe(tag) && (g_loop.ready[i].events & EPOLLIN)) {
            icap_socket_on_readable(static_cast<icap_socket_t*>(tag));
        }
    }
}

// The parent channel's side of the ready list.
void loop_pipes()
{
    bool stdin_ready = g_loop.stdin_always && loop_stdin_useful();
    for (int i = 0; i < g_loop.ready_count; i++) {
        if (g_loop.ready[i].data.ptr == &g_loop.stdin_tag) {
            stdin_ready = true;
        } else if (g_loop.ready[i].data.ptr == &g_loop.stdout_tag) {
            g_writable = 1;
        }
    }
    if (stdin_ready) {
        read_stdin(1);
    } else if (stdin_held() > 0 && g_event_num < g_max_event_num) {
        // Messages held back by a full pool would otherwise wait for an unrelated event.
        read_stdin(0);
    }
}

}  // namespace

int loop_open(int capacity)
{
    g_loop.epfd = epoll_create1(EPOLL_CLOEXEC);
    g_loop.ready_cap = capacity;
    g_loop.ready = (struct epoll_event*)calloc((size_t)capacity, sizeof(struct epoll_event));
    return g_loop.epfd >= 0 && g_loop.ready != nullptr ? 0 : -1;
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
    trace(DEBUG, "poll %d fds, timeout=%d\n", g_loop.watched_fds, timeout);
    g_loop.ready_count = 0;
    int r = epoll_wait(g_loop.epfd, g_loop.ready, g_loop.ready_cap, loop_wait_ms(timeout));
    // The one clock reading of the pass: the rest of it and the next pass's timers use it.
    clock_pass_set();
    if (r < 0) {
        trace(ERROR, "poll error = %d\n", errno);
    }
    g_loop.ready_count = r > 0 ? r : 0;
    if (r > 0) {
        trace_set_time(&g_cur_time);
    }
    loop_pipes();
    loop_first_pass();
    loop_second_pass();
    status_file_tick(clock_now());
}

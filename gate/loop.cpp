// zeb-zudid-gate: the event loop.
#include "gate/loop.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

gate_loop_t::~gate_loop_t()
{
    if (sig_fd_ >= 0) {
        close(sig_fd_);
    }
    if (ep_ >= 0) {
        close(ep_);
    }
}

void gate_loop_t::refresh_clock()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now_us_ = ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}

int gate_loop_t::init()
{
    refresh_clock();
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (ep_ < 0 || sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return -1;
    }
    sig_fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sig_fd_ < 0) {
        return -1;
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the one descriptor without a handler
    return epoll_ctl(ep_, EPOLL_CTL_ADD, sig_fd_, &ev);
}

int gate_loop_t::add(int fd, uint32_t events, gate_io_t* io)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = io;
    return epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
}

void gate_loop_t::watch(int fd, uint32_t* have, uint32_t want, gate_io_t* io)
{
    if (*have == want) {
        return;
    }
    if (want == 0) {
        del(fd);
    } else if (*have == 0) {
        add(fd, want, io);
    } else {
        mod(fd, want, io);
    }
    *have = want;
}

int gate_loop_t::mod(int fd, uint32_t events, gate_io_t* io)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = io;
    return epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
}

void gate_loop_t::del(int fd) { epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr); }

void gate_loop_t::arm(gate_timer_t* t, long due_ms)
{
    if (std::find(timers_.begin(), timers_.end(), t) == timers_.end()) {
        timers_.push_back(t);
    }
    t->due_ms = due_ms;
}

void gate_loop_t::at_pass_end(void (*fn)(void*), void* arg) { deferred_.push_back({fn, arg}); }

void gate_loop_t::run_once(int max_wait_ms)
{
    long wait = max_wait_ms;
    for (gate_timer_t* t : timers_) {
        if (t->due_ms >= 0) {
            long left = t->due_ms - now_ms();
            wait = std::min(wait, std::max(left, 0L));
        }
    }
    if (!deferred_.empty()) {
        wait = 0;
    }
    struct epoll_event events[256];
    int n = epoll_wait(ep_, events, 256, (int)wait);
    refresh_clock();
    for (int i = 0; i < n; i++) {
        gate_io_t* io = static_cast<gate_io_t*>(events[i].data.ptr);
        if (io == nullptr) {
            struct signalfd_siginfo info;
            while (read(sig_fd_, &info, sizeof(info)) == (ssize_t)sizeof(info)) {
                stopping_ = true;
            }
            continue;
        }
        io->fn(io->arg, events[i].events);
    }
    for (gate_timer_t* t : timers_) {
        if (t->due_ms >= 0 && t->due_ms <= now_ms()) {
            t->due_ms = -1;
            t->fn(t->arg);
        }
    }
    // Work a handler added runs now, after the whole pass: one write for many.
    while (!deferred_.empty()) {
        running_.swap(deferred_);
        for (const deferred_t& d : running_) {
            d.fn(d.arg);
        }
        running_.clear();
    }
}

void gate_loop_t::run()
{
    while (!stopping_) {
        run_once(60000);
    }
}

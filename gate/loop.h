// zeb-zudid-gate's event loop: one epoll set for the listener, the clients and
// the daemon's pipes, a few timers, work run at the end of each pass, and
// SIGTERM / SIGINT as a descriptor. It waits, reads the clock once per pass
// and calls the handlers; it knows nothing of what they serve.
#pragma once

#include <cstdint>
#include <vector>

// A descriptor's handler; its address is the epoll data.
struct gate_io_t {
    void (*fn)(void* arg, uint32_t events) = nullptr;
    void* arg = nullptr;
};

// A timer: fn runs once when the pass's clock reaches due_ms (-1: not armed).
struct gate_timer_t {
    void (*fn)(void* arg) = nullptr;
    void* arg = nullptr;
    long due_ms = -1;
};

class gate_loop_t {
public:
    gate_loop_t() = default;
    ~gate_loop_t();
    gate_loop_t(const gate_loop_t&) = delete;
    gate_loop_t& operator=(const gate_loop_t&) = delete;

    // Creates the epoll set and takes SIGTERM and SIGINT as a descriptor
    // (they are blocked in this process; children get them unblocked). 0 or -1.
    [[nodiscard]] int init();
    // epoll_ctl for fd. 0 or -1 (errno set).
    int add(int fd, uint32_t events, gate_io_t* io);
    int mod(int fd, uint32_t events, gate_io_t* io);
    void del(int fd);
    // Makes want fd's interest set; *have is what is registered now and is
    // updated. 0 takes fd out of the set, so a hung-up peer does not wake
    // every pass.
    void watch(int fd, uint32_t* have, uint32_t want, gate_io_t* io);

    // Registers t (once) and sets when it runs; due_ms < 0 disarms it.
    void arm(gate_timer_t* t, long due_ms);
    // fn(arg) runs once after the events of this pass.
    void at_pass_end(void (*fn)(void*), void* arg);

    // One pass: wait at most max_wait_ms (or until the next timer), handle.
    void run_once(int max_wait_ms);
    // Passes until SIGTERM, SIGINT or stop().
    void run();
    void stop() { stopping_ = true; }
    bool stopping() const { return stopping_; }

    long now_ms() const { return now_us_ / 1000; }
    long now_us() const { return now_us_; }
    // Reads the clock again (for waits outside the loop).
    void refresh_clock();

private:
    int ep_ = -1;
    int sig_fd_ = -1;
    bool stopping_ = false;
    long now_us_ = 0;
    std::vector<gate_timer_t*> timers_;
    struct deferred_t {
        void (*fn)(void*);
        void* arg;
    };
    std::vector<deferred_t> deferred_, running_;
};

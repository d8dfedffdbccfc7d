// zeb-zudid-gate: the daemon as our child, on the gate's event loop. Starts it,
// reads its confirmation, writes request messages, frames reply records, and
// starts it again with back-off when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/wire.h"

#include "gate/loop.h"

// What the daemon link tells its owner.
struct gate_daemon_events_t {
    void* arg = nullptr;
    // One whole reply record; data holds message, category and host.
    void (*reply)(void* arg, const icap_reply_t& head, std::string_view data) = nullptr;
    // The daemon confirmed its start-up (true) or ended (false).
    void (*state)(void* arg, bool up) = nullptr;
};

enum gate_daemon_state_t {
    GATE_DAEMON_STOPPED,   // not started, or waiting out the back-off
    GATE_DAEMON_STARTING,  // spawned, confirmation not read yet
    GATE_DAEMON_UP,
};

class gate_daemon_t {
public:
    gate_daemon_t(gate_loop_t* loop, std::string path, std::string config, int restart_max_ms,
                  gate_daemon_events_t events);
    ~gate_daemon_t();
    gate_daemon_t(const gate_daemon_t&) = delete;
    gate_daemon_t& operator=(const gate_daemon_t&) = delete;

    // Starts the daemon and runs the loop until it confirms or refuses its
    // start-up, or timeout_ms pass. 0 when it is up; -1 with *why otherwise
    // (nothing is left running then).
    [[nodiscard]] int start_first(int timeout_ms, std::string* why);
    // Queues one request message. False when the daemon is not up (nothing queued).
    [[nodiscard]] bool send(std::string_view message);
    // Closes the daemon's standard input, waits up to timeout_ms for its exit,
    // then kills it. No restart follows.
    void stop(int timeout_ms);

    gate_daemon_state_t state() const { return state_; }
    pid_t pid() const { return pid_; }
    long restarts() const { return restarts_; }

private:
    static void on_read(void* arg, uint32_t events);
    static void on_write(void* arg, uint32_t events);
    static void on_restart(void* arg);
    static void on_flush(void* arg);
    int spawn(std::string* why);
    void read_input();
    bool read_confirmation();
    void read_replies();
    void flush();
    // The one door for every way the daemon goes: closes, reaps, tells, schedules.
    void lost(const char* why);
    void close_pipes();
    void schedule_restart();

    gate_loop_t* loop_;
    std::string path_, config_;
    int restart_max_ms_;
    gate_daemon_events_t events_;
    gate_daemon_state_t state_ = GATE_DAEMON_STOPPED;
    pid_t pid_ = -1;
    int in_fd_ = -1;   // the daemon's standard input
    int out_fd_ = -1;  // the daemon's standard output
    gate_io_t read_io_, write_io_;
    bool write_waits_ = false;  // in_fd_ is in the epoll set, waiting for room
    gate_timer_t restart_timer_;
    bool flush_due_ = false;  // a flush runs at the end of this pass: one write for its messages
    std::string rbuf_;        // bytes read from the daemon, from rpos_ on not yet used
    size_t rpos_ = 0;
    std::string wbuf_;  // messages not yet written, from wpos_ on
    size_t wpos_ = 0;
    bool stopping_ = false;
    int failures_ = 0;  // starts in a row that did not stay up long
    long started_ms_ = 0;
    long restarts_ = 0;
    std::string refusal_;
};

// Monotonic milliseconds, read now.
long gate_now_ms();

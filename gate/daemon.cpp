// zeb-zudid-gate: the daemon's pipes on the event loop.
#include "gate/daemon.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "gate/log.h"
#include "parent/spawn.h"

extern char** environ;

namespace {

// A reply is always smaller than the daemon's input buffer (at most 32768 plus
// the body forwarding size); anything above this is a broken stream.
constexpr int32_t REPLY_MAX = 16 << 20;
constexpr int CONFIRM_TEXT_MAX = 65536;
constexpr long STAYED_UP_MS = 10000;  // a run this long resets the back-off
constexpr int RESTART_FIRST_MS = 100;

}  // namespace

long gate_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

gate_daemon_t::gate_daemon_t(gate_loop_t* loop, std::string path, std::string config, int restart_max_ms,
                             gate_daemon_events_t events)
    : loop_(loop), path_(std::move(path)), config_(std::move(config)), restart_max_ms_(restart_max_ms), events_(events)
{
    read_io_ = {on_read, this};
    write_io_ = {on_write, this};
    restart_timer_.fn = on_restart;
    restart_timer_.arg = this;
}

gate_daemon_t::~gate_daemon_t() { stop(0); }

int gate_daemon_t::spawn(std::string* why)
{
    std::vector<char*> argv = {const_cast<char*>(path_.c_str()), const_cast<char*>(config_.c_str()), nullptr};
    // Client sockets and the listener are not the daemon's to hold.
    parent_child_t child;
    if (parent_spawn(path_.c_str(), argv.data(), environ, true, &child, why) != 0) {
        return -1;
    }
    pid_ = child.pid;
    in_fd_ = child.in_fd;
    out_fd_ = child.out_fd;
    rbuf_.clear();
    rpos_ = 0;
    wbuf_.clear();
    wpos_ = 0;
    write_waits_ = false;
    state_ = GATE_DAEMON_STARTING;
    started_ms_ = gate_now_ms();
    refusal_.clear();
    if (loop_->add(out_fd_, EPOLLIN, &read_io_) != 0) {
        *why = std::string("epoll: ") + strerror(errno);
        lost("cannot watch its output");
        return -1;
    }
    return 0;
}

int gate_daemon_t::start_first(int timeout_ms, std::string* why)
{
    if (spawn(why) != 0) {
        return -1;
    }
    long end = gate_now_ms() + timeout_ms;
    while (state_ == GATE_DAEMON_STARTING && gate_now_ms() < end && !loop_->stopping()) {
        loop_->run_once(100);
    }
    if (state_ == GATE_DAEMON_UP) {
        return 0;
    }
    *why = !refusal_.empty()                ? "the daemon refused to start: " + refusal_
           : state_ == GATE_DAEMON_STARTING ? "no start-up confirmation within " + std::to_string(timeout_ms) + " ms"
                                            : "the daemon ended before confirming its start-up";
    stop(0);
    return -1;
}

bool gate_daemon_t::send(std::string_view message)
{
    if (state_ != GATE_DAEMON_UP) {
        return false;
    }
    wbuf_.append(message);
    // The messages of one loop pass go in one write, at the end of the pass.
    if (!flush_due_ && !write_waits_) {
        flush_due_ = true;
        loop_->at_pass_end(on_flush, this);
    }
    return true;
}

void gate_daemon_t::on_flush(void* arg)
{
    gate_daemon_t* d = static_cast<gate_daemon_t*>(arg);
    d->flush_due_ = false;
    if (d->state_ == GATE_DAEMON_UP) {
        d->flush();
    }
}

void gate_daemon_t::flush()
{
    while (wpos_ < wbuf_.size()) {
        ssize_t n = write(in_fd_, wbuf_.data() + wpos_, wbuf_.size() - wpos_);
        if (n > 0) {
            wpos_ += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The daemon is at its limit or slow: wait for room in the pipe.
            if (!write_waits_ && loop_->add(in_fd_, EPOLLOUT, &write_io_) == 0) {
                write_waits_ = true;
            }
            return;
        }
        lost("write to the daemon failed");
        return;
    }
    wbuf_.clear();
    wpos_ = 0;
    if (write_waits_) {
        loop_->del(in_fd_);
        write_waits_ = false;
    }
}

void gate_daemon_t::on_write(void* arg, uint32_t)
{
    gate_daemon_t* d = static_cast<gate_daemon_t*>(arg);
    if (d->in_fd_ >= 0) {
        d->flush();
    }
}

void gate_daemon_t::on_read(void* arg, uint32_t)
{
    gate_daemon_t* d = static_cast<gate_daemon_t*>(arg);
    if (d->out_fd_ >= 0) {
        d->read_input();
    }
}

void gate_daemon_t::read_input()
{
    // Used bytes go once they are half the buffer: records are moved rarely.
    if (rpos_ > 0 && rpos_ * 2 >= rbuf_.size()) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
    }
    for (;;) {
        char chunk[65536];
        ssize_t n = read(out_fd_, chunk, sizeof(chunk));
        if (n > 0) {
            rbuf_.append(chunk, (size_t)n);
        }
        if (n == 0) {
            lost("the daemon closed its output");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                break;
            }
            lost("read from the daemon failed");
            return;
        }
        if ((size_t)n < sizeof(chunk)) {
            break;
        }
    }
    if (state_ == GATE_DAEMON_STARTING && !read_confirmation()) {
        return;
    }
    if (state_ == GATE_DAEMON_UP) {
        read_replies();
    }
}

// True when the confirmation was read and the daemon is up.
bool gate_daemon_t::read_confirmation()
{
    std::string_view in(rbuf_.data() + rpos_, rbuf_.size() - rpos_);
    if (in.size() < 4) {
        return false;
    }
    int32_t n = 0;
    memcpy(&n, in.data(), 4);
    if (n == 0) {
        rpos_ += 4;
        state_ = GATE_DAEMON_UP;
        gate_log("daemon started (pid %d)", (int)pid_);
        if (events_.state != nullptr) {
            events_.state(events_.arg, true);
        }
        return true;
    }
    if (n < 0 || n > CONFIRM_TEXT_MAX) {
        lost("the daemon's confirmation is malformed");
        return false;
    }
    if (in.size() < 4 + (size_t)n) {
        return false;
    }
    refusal_.assign(in.substr(4, (size_t)n));
    for (char& c : refusal_) {
        c = (c < 0x20 || c == 0x7f) ? '?' : c;
    }
    gate_log("daemon refused to start: %s", refusal_.c_str());
    lost("start-up refused");
    return false;
}

void gate_daemon_t::read_replies()
{
    while (state_ == GATE_DAEMON_UP && rbuf_.size() - rpos_ >= ICAP_REPLY_SIZE) {
        const char* at = rbuf_.data() + rpos_;
        icap_reply_t head;
        memcpy(&head, at, ICAP_REPLY_SIZE);
        int64_t sum = (int64_t)ICAP_REPLY_SIZE + head.message_length + head.category_length + head.host_length;
        if (head.message_length < 0 || head.category_length < 0 || head.host_length < 0 || sum != head.length ||
            head.length > REPLY_MAX) {
            lost("the daemon sent a malformed reply record");
            return;
        }
        if (rbuf_.size() - rpos_ < (size_t)head.length) {
            return;
        }
        rpos_ += (size_t)head.length;
        if (events_.reply != nullptr) {
            events_.reply(events_.arg, head,
                          std::string_view(at + ICAP_REPLY_SIZE, (size_t)head.length - ICAP_REPLY_SIZE));
        }
    }
}

void gate_daemon_t::close_pipes()
{
    if (write_waits_) {
        loop_->del(in_fd_);
        write_waits_ = false;
    }
    if (out_fd_ >= 0) {
        loop_->del(out_fd_);
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

void gate_daemon_t::lost(const char* why)
{
    if (state_ == GATE_DAEMON_STOPPED) {
        return;
    }
    bool was_up = state_ == GATE_DAEMON_UP;
    close_pipes();
    int status = 0;
    if (pid_ > 0) {
        // It may still run (a malformed stream, a write error): it is ours to end.
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    gate_log("daemon (pid %d) lost: %s; exit %d", (int)pid_, why, code);
    pid_ = -1;
    state_ = GATE_DAEMON_STOPPED;
    if (gate_now_ms() - started_ms_ >= STAYED_UP_MS) {
        failures_ = 0;
    }
    if (was_up && events_.state != nullptr) {
        events_.state(events_.arg, false);
    }
    schedule_restart();
}

void gate_daemon_t::schedule_restart()
{
    if (stopping_) {
        return;
    }
    long delay = RESTART_FIRST_MS;
    for (int i = 0; i < failures_ && delay < restart_max_ms_; i++) {
        delay *= 2;
    }
    delay = delay > restart_max_ms_ ? restart_max_ms_ : delay;
    failures_++;
    loop_->arm(&restart_timer_, gate_now_ms() + delay);
    gate_log("daemon restart in %ld ms", delay);
}

void gate_daemon_t::on_restart(void* arg)
{
    gate_daemon_t* d = static_cast<gate_daemon_t*>(arg);
    std::string why;
    d->restarts_++;
    if (d->spawn(&why) != 0) {
        gate_log("daemon restart failed: %s", why.c_str());
        d->schedule_restart();
    }
}

void gate_daemon_t::stop(int timeout_ms)
{
    stopping_ = true;
    loop_->arm(&restart_timer_, -1);
    if (pid_ <= 0) {
        close_pipes();
        state_ = GATE_DAEMON_STOPPED;
        return;
    }
    // End of input is the daemon's orderly stop.
    if (write_waits_) {
        loop_->del(in_fd_);
        write_waits_ = false;
    }
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
    long end = gate_now_ms() + timeout_ms;
    int status = 0;
    pid_t r = 0;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && gate_now_ms() < end) {
        usleep(10000);
    }
    if (r == 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
    close_pipes();
    state_ = GATE_DAEMON_STOPPED;
}

// The loop's sleep and wake-up: a request arrives on a pipe while the loop waits in
// epoll_wait with its next timer a second away, and the answer goes back on another
// pipe. timeout:1 gives that timer as epoll_wait's timeout, which arms and cancels
// a kernel timer on every sleep; timeout:0 keeps it on a timer descriptor set once
// and waits without a timeout, as the daemon's loop does. Real time per round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace {

void BM_SleepWake(benchmark::State& state)
{
    bool with_timeout = state.range(0) != 0;
    int to_loop[2];
    int from_loop[2];
    if (pipe(to_loop) != 0 || pipe(from_loop) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, to_loop[0], &ev);
    epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
    struct itimerspec its = {};
    its.it_value.tv_sec = 3600;
    timerfd_settime(tfd, 0, &its, nullptr);
    std::thread loop([&] {
        struct epoll_event got[4];
        char c;
        for (;;) {
            if (epoll_wait(ep, got, 4, with_timeout ? 1000 : -1) <= 0) {
                continue;
            }
            if (read(to_loop[0], &c, 1) != 1 || c == 'q') {
                return;
            }
            (void)!write(from_loop[1], &c, 1);
        }
    });
    char c = 'r';
    for (auto _ : state) {
        (void)!write(to_loop[1], &c, 1);
        (void)!read(from_loop[0], &c, 1);
    }
    c = 'q';
    (void)!write(to_loop[1], &c, 1);
    loop.join();
    for (int fd : {to_loop[0], to_loop[1], from_loop[0], from_loop[1], ep, tfd}) {
        close(fd);
    }
}
BENCHMARK(BM_SleepWake)->ArgName("timeout")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

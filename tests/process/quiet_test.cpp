// The daemon stays quiet when nothing can be done: with a full pool and a full
// input buffer it sleeps until a reply, a timer or a connection needs it, whether
// the parent left or standard input is a plain file.
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/serving_fixture.h"

namespace {

// User plus system CPU time of pid in clock ticks, or -1.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(paren + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14) {
            utime = std::stol(f);
        } else if (i == 15) {
            stime = std::stol(f);
        }
    }
    return utime + stime;
}

// CPU ticks pid spends over a wait of ms (time is let pass on purpose).
long cpu_over(pid_t pid, int ms)
{
    long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return cpu_ticks(pid) - before;
}

// Less than a fifth of the time waited, in ticks: a busy loop takes nearly all of it.
long idle_bound(int ms) { return sysconf(_SC_CLK_TCK) * ms / 1000 / 5; }

}  // namespace

class Quiet : public ServingFixture {
protected:
    // Requests until at least bytes (ids from 1).
    static std::string requests_of(size_t bytes)
    {
        std::string all;
        for (uint32_t id = 1; all.size() < bytes; id++) {
            all += request(id, 2);
        }
        return all;
    }
    std::string silent_config(int port)
    {
        return std::string("icap_max_event_num 3\n") + kFilterOn + filter_line(port);
    }
};

TEST_F(Quiet, ParentLeavingWithAFullPoolCostsNoCpu)
{
    icap_test_server_t& server = add_server();
    server.set_default(icap_action_t::silent());
    ASSERT_NO_FATAL_FAILURE(start(silent_config(server.port())));
    // More than the input buffer holds, less than it and the pipe together.
    ASSERT_EQ(daemon().send(requests_of(80000)), PARENT_OK);
    ASSERT_TRUE(server.wait_for(3, kWaitMs));
    daemon().close_stdin();
    daemon().close_stdout();
    const int ms = 3000;
    EXPECT_LT(cpu_over(daemon().pid(), ms), idle_bound(ms));
}

TEST_F(Quiet, PlainFileInputWithAFullPoolCostsNoCpu)
{
    icap_test_server_t& server = add_server();
    server.set_default(icap_action_t::silent());
    std::string input = path("input");
    std::ofstream(input, std::ios::binary) << requests_of(80000);
    std::string config = write_config(silent_config(server.port()));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int in = open(input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        for (const std::string& e : env()) {
            putenv(strdup(e.c_str()));
        }
        execl(daemon_path().c_str(), daemon_path().c_str(), config.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    char confirm[4];
    EXPECT_EQ(read(out[0], confirm, 4), 4);
    EXPECT_TRUE(server.wait_for(3, kWaitMs));
    const int ms = 3000;
    EXPECT_LT(cpu_over(pid, ms), idle_bound(ms));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
}

// zeb-zudid-gate under a service manager: the real gate with $NOTIFY_SOCKET
// naming a datagram socket the test holds, as systemd sets it for Type=notify.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/gate.h"
#include "support/serving_fixture.h"

namespace {

class GateNotify : public ServingFixture, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override
    {
        if (gate_pid_ > 0) {
            cicap::stop_process(gate_pid_, 10000);
        }
        unsetenv("NOTIFY_SOCKET");
        if (manager_ >= 0) {
            close(manager_);
        }
        std::string log = cicap::read_file(path("gate.log"));
        // In a sanitizer build the gate's reports land in its log.
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        if (HasFailure()) {
            printf("gate log:\n%s\n", log.c_str());
        }
        ServingFixture::TearDown();
    }

    // Binds the manager's socket, in the abstract namespace when abstract, and
    // names it in NOTIFY_SOCKET for the gate to inherit.
    void bind_manager(bool abstract)
    {
        std::string name = path("notify");
        if (abstract) {
            name = "@zz-notify-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
        }
        manager_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(manager_, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_LT(name.size(), sizeof(a.sun_path));
        memcpy(a.sun_path, name.data(), name.size());
        if (abstract) {
            a.sun_path[0] = '\0';
        }
        socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size());
        ASSERT_EQ(bind(manager_, reinterpret_cast<sockaddr*>(&a), len), 0) << strerror(errno);
        setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }

    // Spawns the gate on a daemon with one filter server, with extra arguments
    // before the configuration; it serves on the Unix socket sock().
    void spawn_gate(const std::vector<std::string>& extra = {})
    {
        icap_test_server_t& s = add_server();
        std::string config = write_config(std::string(kFilterOn) + kTraceAll + filter_line(s.port()));
        for (const std::string& e : env()) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<std::string> argv = {ZZ_BINARY_DIR "/zeb-zudid-gate", "--listen", "unix:" + sock()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(config);
        gate_pid_ = cicap::spawn(argv, path("gate.log"));
        ASSERT_GT(gate_pid_, 0);
    }

    // The next message the gate sent, "" when none came within timeout_ms.
    std::string next_message(int timeout_ms = 30000)
    {
        pollfd p{manager_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) {
            return "";
        }
        char buf[4096];
        ssize_t n = recv(manager_, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }

    static bool has_line(const std::string& message, const std::string& line)
    {
        return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
    }

    std::string sock() const { return path("gate.sock"); }

    int manager_ = -1;
    pid_t gate_pid_ = -1;
};

// READY=1 comes once the daemon has confirmed its start-up and the listener
// takes connections; the daemon does not inherit the manager's socket; a
// stopping gate says so.
TEST_P(GateNotify, ReadyOnlyOnceTheGateListens)
{
    ASSERT_NO_FATAL_FAILURE(bind_manager(GetParam()));
    ASSERT_NO_FATAL_FAILURE(spawn_gate());
    std::string message;
    std::vector<std::string> before;
    while (!has_line(message = next_message(), "READY=1")) {
        ASSERT_NE(message, "") << "no READY=1; before it: " << ::testing::PrintToString(before);
        before.push_back(message);
    }
    int fd = gate::connect_unix(sock());
    EXPECT_GE(fd, 0) << "READY=1 came before the listener";
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_NE(cicap::read_file(path("gate.log")).find("daemon started (pid "), std::string::npos);

    std::string children =
        cicap::read_file("/proc/" + std::to_string(gate_pid_) + "/task/" + std::to_string(gate_pid_) + "/children");
    pid_t daemon = 0;
    std::from_chars(children.data(), children.data() + children.size(), daemon);
    ASSERT_GT(daemon, 0) << "no daemon under the gate";
    std::string env_text = cicap::read_file("/proc/" + std::to_string(daemon) + "/environ");
    EXPECT_NE(env_text.find("ZEB_ZUDID_TRACE_DIR="), std::string::npos);
    EXPECT_EQ(env_text.find("NOTIFY_SOCKET="), std::string::npos);

    kill(gate_pid_, SIGTERM);
    while (!has_line(message = next_message(), "STOPPING=1")) {
        ASSERT_NE(message, "") << "no STOPPING=1";
    }
    EXPECT_TRUE(cicap::reap(gate_pid_, 10000));
    gate_pid_ = -1;
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, GateNotify, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Abstract" : "Path"; });

// A daemon that ends without confirming its start-up ends the gate unready.
TEST_F(GateNotify, NoReadyWhenTheDaemonDoesNotStart)
{
    ASSERT_NO_FATAL_FAILURE(bind_manager(false));
    ASSERT_NO_FATAL_FAILURE(spawn_gate({"--daemon", "/bin/false"}));
    int status = 0;
    long end = cicap::now_ms() + 30000;
    pid_t r = 0;
    while ((r = waitpid(gate_pid_, &status, WNOHANG)) == 0 && cicap::now_ms() < end) {
        usleep(20000);
    }
    ASSERT_EQ(r, gate_pid_) << "the gate did not end";
    gate_pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // It spoke (so the socket was reached), but never said it was ready.
    std::vector<std::string> messages;
    for (std::string m; !(m = next_message(0)).empty();) {
        messages.push_back(m);
    }
    EXPECT_FALSE(messages.empty());
    for (const std::string& m : messages) {
        EXPECT_FALSE(has_line(m, "READY=1")) << m;
    }
}

}  // namespace

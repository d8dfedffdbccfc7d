// zeb-zudid-test-icap: the scriptable test ICAP server as a stand-alone demo peer.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "icap_test_server.h"

// Runs the test ICAP server until SIGTERM or SIGINT, then reports on stderr how many requests and
// connections it had. The mode picks the answer: mode_action installs a fixed one, while echo is
// built for each request in the callback, which also prints the verbose lines. main blocks the
// signals, sets up the server, starts it and then only waits.
static void usage()
{
    fprintf(stderr,
            "usage: zeb-zudid-test-icap [--port N] [--mode 204|block|echo|silent|close] [--verbose]\n"
            "  --port 0 (the default) takes a free port and prints it\n");
}

static bool mode_action(const std::string& mode, icap_test_server_t* server)
{
    if (mode == "204") {
        server->set_default(icap_action_t::send(icap_reply_204()));
    } else if (mode == "block") {
        server->set_default(icap_action_t::send(icap_reply_block()));
    } else if (mode == "silent") {
        server->set_default(icap_action_t::silent());
    } else if (mode == "close") {
        server->set_default(icap_action_t::close_before());
    } else if (mode != "echo") {
        return false;
    }
    return true;
}

int main(int argc, char** argv)
{
    int port = 0;
    std::string mode = "204";
    bool verbose = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // As the last argument, without a value, the option falls through to the usage error.
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 10);
            // "80x" stops at the x and is refused.
            if (*end != '\0' || v < 0 || v > 65535) {
                usage();
                return 2;
            }
            port = (int)v;
        } else if (a == "--mode" && i + 1 < argc) {
            mode = argv[++i];
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            usage();
            return 2;
        }
    }
    // Blocked before the server thread starts, so only sigwait below sees them.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    icap_test_server_t server;
    if (!mode_action(mode, &server)) {
        usage();
        return 2;
    }
    server.set_callback([mode, verbose](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (verbose) {
            // Without a line end eol is npos, and substr then takes the whole text.
            size_t eol = r.bytes.find("\r\n");
            fprintf(stderr, "conn %d request %zu: %s\n", r.conn, r.index,
                    r.bytes.substr(0, eol).c_str());
        }
        // An OPTIONS request asks about the service and carries no message to echo, so it gets no
        // action here.
        if (mode == "echo" && !r.options) {
            return icap_action_t::send(icap_reply_200_request(r.bytes));
        }
        return std::nullopt;
    });
    if (server.start(port) != 0) {
        fprintf(stderr, "zeb-zudid-test-icap: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        return 1;
    }
    // With --port 0 the number is known only after start, so it is read back from the server.
    printf("port %d\n", server.port());
    // Into a pipe stdout is fully buffered; without the flush a script waiting for the port would
    // get nothing while sigwait blocks.
    fflush(stdout);
    int sig = 0;
    // A signal that came during the start is still pending and ends the wait at once.
    sigwait(&stop_set, &sig);
    server.stop();
    fprintf(stderr, "zeb-zudid-test-icap: %zu requests on %d connections\n", server.requests().size(),
            server.connections_accepted());
    return 0;
}

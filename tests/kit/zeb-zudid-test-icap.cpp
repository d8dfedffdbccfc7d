// zeb-zudid-test-icap: the scriptable test ICAP server as a stand-alone demo peer.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tests/kit/icap_test_server.h"

static const char USAGE[] =
    "usage: zeb-zudid-test-icap [--port N] [--mode 204|block|echo|silent|close] [--verbose]\n"
    "                           [--tls-cert FILE --tls-key FILE]\n"
    "  A scriptable ICAP server on 127.0.0.1 that answers every REQMOD alike.\n"
    "  --port N     port to listen on; 0 (the default) takes a free port\n"
    "  --mode M     204 (default), block (a 403 page), echo (the request back),\n"
    "               silent (never answers), close (closes without answering)\n"
    "  --tls-cert FILE, --tls-key FILE\n"
    "               speak TLS with this certificate chain and key (PEM), both needed\n"
    "  --verbose    print each request line on standard error\n"
    "  -h, --help   print this text; --version prints the version\n"
    "It prints \"port N\" on standard output and runs until SIGTERM or SIGINT.\n";

// A usage error: one line naming the fault, exit status 2.
static int usage_error(const std::string& what)
{
    fprintf(stderr, "zeb-zudid-test-icap: %s\n(try --help)\n", what.c_str());
    return 2;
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
    std::string tls_cert;
    std::string tls_key;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        }
        if (a == "--version") {
            puts("zeb-zudid-test-icap " ZZ_VERSION);
            return 0;
        }
        if (a == "--verbose") {
            verbose = true;
            continue;
        }
        if (a != "--port" && a != "--mode" && a != "--tls-cert" && a != "--tls-key") {
            return usage_error("unknown option " + a);
        }
        if (i + 1 >= argc) {
            return usage_error(a + " needs a value");
        }
        std::string v = argv[++i];
        if (a == "--port") {
            int n = -1;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec != std::errc() || end != v.data() + v.size() || n < 0 || n > 65535) {
                return usage_error("bad value for --port: " + v);
            }
            port = n;
        } else if (a == "--tls-cert") {
            tls_cert = v;
        } else if (a == "--tls-key") {
            tls_key = v;
        } else {
            mode = v;
        }
    }
    if (tls_cert.empty() != tls_key.empty()) {
        return usage_error("--tls-cert and --tls-key go together");
    }
    // Blocked before the server thread starts, so only sigwait below sees them.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

    icap_test_server_t server;
    if (!mode_action(mode, &server)) {
        return usage_error("bad value for --mode: " + mode);
    }
    server.set_callback([mode, verbose](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (verbose) {
            size_t eol = r.bytes.find("\r\n");
            fprintf(stderr, "conn %d request %zu: %s\n", r.conn, r.index, r.bytes.substr(0, eol).c_str());
        }
        if (mode == "echo" && !r.options) {
            return icap_action_t::send(icap_reply_200_request(r.bytes));
        }
        return std::nullopt;
    });
    if (!tls_cert.empty()) {
        if (server.start_tls(tls_cert, tls_key, port) != 0) {
            fprintf(stderr, "zeb-zudid-test-icap: cannot load %s and %s, or cannot listen on 127.0.0.1:%d\n",
                    tls_cert.c_str(), tls_key.c_str(), port);
            return 1;
        }
    } else if (server.start(port) != 0) {
        fprintf(stderr, "zeb-zudid-test-icap: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        return 1;
    }
    printf("port %d\n", server.port());
    fflush(stdout);
    int sig = 0;
    sigwait(&stop_set, &sig);
    server.stop();
    fprintf(stderr, "zeb-zudid-test-icap: %zu requests on %d connections\n", server.requests().size(),
            server.connections_accepted());
    if (!tls_cert.empty()) {
        fprintf(stderr, "zeb-zudid-test-icap: %d TLS handshakes, %d resumed, %d failed\n", server.tls_handshakes(),
                server.tls_resumed(), server.tls_failed());
    }
    return 0;
}

// zeb-zudid-gate: forward-auth service in front of the daemon. A proxy asks it
// about each request (nginx auth_request, Caddy forward_auth, Traefik
// ForwardAuth, Envoy ext_authz); it asks the daemon, its child, over the
// parent's pipes, and answers allow, block (with the server's page) or the
// failure policy.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "gate/gate_notify.h"
#include "gate/gate_options.h"
#include "gate/log.h"
#include "gate/server.h"
#include "parent/spawn.h"

namespace {

// A manager that cannot be told is logged, but the gate serves on.
void notify(const gate_notify_t& manager, const char* state)
{
    if (gate_notify_send(manager, state) != 0) {
        gate_log("cannot tell the service manager \"%s\": %s", state, strerror(errno));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(GATE_USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            puts("zeb-zudid-gate " ZZ_VERSION);
            return 0;
        }
    }
    gate_options_t o = gate_options_default();
    if (gate_options_parse(argc, argv, &o) != 0) {
        return 2;
    }
    if (o.daemon.empty()) {
        // Built, the daemon sits beside this program; installed, it is in ../sbin.
        o.daemon = self_dir() + "/zeb-zudid";
        if (access(o.daemon.c_str(), X_OK) != 0) {
            o.daemon = self_dir() + "/../sbin/zeb-zudid";
        }
    }
    gate_daemon_conf_t conf;
    std::string why;
    if (gate_read_daemon_conf(o.config, &conf, &why) != 0) {
        gate_log("%s", why.c_str());
        return 1;
    }
    int longest = gate_daemon_longest_wait_ms(conf, o.kind);
    bool given = o.deadline_ms > 0;
    o.deadline_ms = gate_deadline_ms(o, conf);
    if (!given) {
        gate_log("deadline %d ms: the daemon's longest wait of about %d ms + %d, at most %d", o.deadline_ms, longest,
                 GATE_DEADLINE_MARGIN_MS, GATE_DEADLINE_CAP_MS);
    }
    if (longest >= o.deadline_ms) {
        gate_log(
            "note: %s %d is not above the daemon's longest wait of about %d ms "
            "(per group: a socket timer for a full server and one per server tried); "
            "slow servers get the failure policy first",
            given ? "--deadline-ms" : "the deadline", o.deadline_ms, longest);
    }
    gate_notify_t manager;
    if (gate_notify_open(&manager, &why) != 0) {
        gate_log("%s", why.c_str());
    }
    // A daemon that dies must not take the gate with it; neither must a client.
    signal(SIGPIPE, SIG_IGN);
    gate_server_t server(o, conf);
    notify(manager, "STATUS=starting the daemon");
    if (server.start(&why) != 0) {
        gate_log("%s", why.c_str());
        return 1;
    }
    // start() binds last: the daemon has confirmed its start-up and clients can connect.
    notify(manager, "READY=1\nSTATUS=serving checks");
    server.run();
    notify(manager, "STOPPING=1");
    return 0;
}

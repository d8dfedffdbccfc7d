// zeb-zudid-gate: health from the daemon's state and its status file.
#include "gate_health.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "status_reader.h"

namespace {

// Servers of group in service, or -1 when the group has none listed.
int in_service(const std::vector<status_server_t>& servers, const char* group, int* listed)
{
    int n = 0;
    *listed = 0;
    for (const status_server_t& s : servers) {
        if (s.group == group) {
            (*listed)++;
            // Only a value above 0 counts as in service; the server is listed either way.
            n += s.get("state/in_service") > 0 ? 1 : 0;
        }
    }
    return n;
}

}  // namespace

bool gate_health(bool daemon_up, const gate_daemon_conf_t& conf, int kind, std::string* text)
{
    text->clear();
    if (!daemon_up) {
        *text = "daemon: down\n";
        return false;
    }
    *text = "daemon: up\n";
    // Without a status file the servers are unknown, not bad, so a running daemon is enough. A
    // file that is configured but cannot be read or parsed, below, does make the gate unhealthy.
    if (conf.status_file.empty()) {
        *text += "servers: not seen (no icap_status_file in the daemon's configuration)\n";
        return true;
    }
    std::ifstream in(conf.status_file, std::ios::binary);
    std::ostringstream raw;
    raw << in.rdbuf();
    std::vector<status_sample_t> samples;
    std::string why;
    if (!in || !status_parse(raw.str(), &samples, &why)) {
        *text += "servers: status file not readable yet\n";
        return false;
    }
    std::vector<status_server_t> servers = status_servers(samples);
    bool ok = true;
    struct group_t {
        const char* name;
        bool used;
    };
    // The virus group counts only when kind is 0; for other kinds it affects neither the text nor
    // the result.
    const group_t groups[] = {{"filter", conf.filter_in_use}, {"virus", conf.virus_in_use && kind == 0}};
    for (const group_t& g : groups) {
        if (!g.used) {
            continue;
        }
        int listed = 0;
        int n = in_service(servers, g.name, &listed);
        *text +=
            std::string(g.name) + ": " + std::to_string(n) + " of " + std::to_string(listed) + " servers in service\n";
        // One failing group settles the result, but the loop goes on so that each used group gets
        // its line. "0 of 2" fails, and so does "0 of 0", a group with no server listed.
        ok = ok && n > 0;
    }
    return ok;
}

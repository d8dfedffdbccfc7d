// Test helper: a server entry made by the configuration's own reader of server
// lines, so it holds whatever defaults a server line gives: limit 4, selection 0,
// weight 1, no flag set (no Allow: 204, every switch off). It is appended to its
// group's table; tests change the fields they need afterwards, and
// icap_servers_reset() frees the tables.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "icap/icap.h"

inline icap_server_t* test_server_add(int group, const char* host, const char* service = "reqmod", uint16_t port = 1344)
{
    // A text that is no IPv4 address (an over-long one, say) is kept as the host
    // text of an entry at 0.0.0.0, so no test waits for a resolver.
    struct in_addr v4;
    bool dotted = inet_aton(host, &v4) != 0;
    std::string port_text = std::to_string(port);
    // Filter lines name allow204 in the opposite sense: "on" leaves Allow: 204 out.
    const char* values[] = {dotted ? host : "0.0.0.0",
                            port_text.c_str(),
                            service,
                            "4",
                            "0",
                            "1",
                            group == 0 ? "on" : "off",
                            "off",
                            "0",
                            "off",
                            "off",
                            "off",
                            nullptr};
    if (config_server_line(group, 12, const_cast<char**>(values)) != 0) {
        ADD_FAILURE() << "server line rejected: " << host;
        return nullptr;
    }
    icap_server_t* s = group == 0 ? g_servers[g_server_num - 1] : g_servers2[g_server2_num - 1];
    if (strcmp(s->host, host) != 0) {
        free(s->host);
        free(s->uri_host);
        s->host = strdup(host);
        s->uri_host = strdup(host);
    }
    return s;
}

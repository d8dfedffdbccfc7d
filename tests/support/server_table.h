// Test helper: a server entry as a server line leaves it (in service, idle,
// weight 1), appended to its group's table. Tests change the fields they need
// afterwards; icap_servers_reset() frees the tables.
#pragma once

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include "icap/icap.h"

inline icap_server_t* test_server_add(int group, const char* host, const char* service = "reqmod", uint16_t port = 1344)
{
    auto* s = static_cast<icap_server_t*>(calloc(1, sizeof(icap_server_t)));
    s->host = strdup(host);
    s->service = strdup(service);
    s->port = port;
    s->max = 4;
    s->uri_host = strdup(host);
    s->addr.sin_family = AF_INET;
    s->addr.sin_port = htons(port);
    inet_aton(host, &s->addr.sin_addr);
    s->family = AF_INET;
    memcpy(&s->peers[0].addr, &s->addr, sizeof(s->addr));
    s->peers[0].len = sizeof(s->addr);
    s->peer_num = 1;
    s->status = SV_STATUS_IDLE;
    s->options_time = 1;
    s->total = 1;
    s->pipeline_limit = 1;
    s->ttl = 60;
    s->methods = METHOD_OPTIONS;
    s->max_connections = 200;
    s->weight = 1;
    s->restore = RESTORE_IN_SERVICE;
    s->group = group;
    if (group == 0) {
        s->sv_index = g_server_num;
        g_servers[g_server_num++] = s;
    } else {
        s->sv_index = g_server_num + 1 + g_server2_num;
        g_servers2[g_server2_num++] = s;
    }
    return s;
}

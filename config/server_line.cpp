// Server lines: each icap_servers / icap_v_servers line adds one entry to its group.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "trace/trace.h"

constexpr int LINE_ADDED = 0;
constexpr int LINE_REJECTED = -1;
constexpr int FILTER_VALUES_MIN = 12;
constexpr int VIRUS_VALUES_MIN = 8;
constexpr int HOST_TEXT_MAX = 32;       // "%d.%d.%d.%d" of four clamped numbers fits
constexpr int ADDR_PART_CLAMP = 99999;  // any larger part is invalid all the same

enum {
    V_ADDR,
    V_PORT,
    V_SERVICE,
    V_MAX,
    V_SELECT,
    V_WEIGHT,
    V_ALLOW204,
    V_CONTENT_LENGTH,
    V_AUTH_FORM,
    V_X_FORWARDED_FOR,
    V_CONNECT_HOST,
    V_CONNECT_INDEX
};

// The numeric fields of one line, read before anything is built.
struct server_numbers_t {
    int port, max, sv_select, weight, auth_form;
};

static bool server_switch(const char* value) { return strcasecmp(value, "on") == 0; }

// Reads an optionally signed decimal number at *p, clamped so that it prints short.
// false when no digit follows the sign; *p is then left unchanged.
static bool server_addr_part(const char** p, int* out)
{
    const char* s = *p;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') {
        s++;
    }
    if (*s < '0' || *s > '9') {
        return false;
    }
    int v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > ADDR_PART_CLAMP) {
            v = ADDR_PART_CLAMP;
        }
    }
    *out = negative ? -v : v;
    *p = s;
    return true;
}

// Up to four dot-separated numbers from the start of text, missing ones as 0,
// printed as "%d.%d.%d.%d" into out (HOST_TEXT_MAX bytes).
static void server_normalise_addr(const char* text, char* out)
{
    int part[4] = {0, 0, 0, 0};
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.') {
                break;
            }
            p++;
        }
        if (!server_addr_part(&p, &part[i])) {
            break;
        }
    }
    snprintf(out, HOST_TEXT_MAX, "%d.%d.%d.%d", part[0], part[1], part[2], part[3]);
}

// Reads the numeric fields of the line; false when one is not a decimal number.
static bool server_read_numbers(int select_sv, char** values, server_numbers_t* num)
{
    num->auth_form = 0;
    return config_atoi(values[V_PORT], &num->port) == 0 && config_atoi(values[V_MAX], &num->max) == 0 &&
           config_atoi(values[V_SELECT], &num->sv_select) == 0 && config_atoi(values[V_WEIGHT], &num->weight) == 0 &&
           (select_sv != 0 || config_atoi(values[V_AUTH_FORM], &num->auth_form) == 0);
}

static void server_free(icap_server_t* s)
{
    free(s->host);
    free(s->service);
    free(s);
}

// Fills the fixed fields and the switches of a new entry whose host is set.
static void server_fill(icap_server_t* s, int select_sv, char** values, const server_numbers_t* num)
{
    s->addr.sin_family = AF_INET;
    s->addr.sin_port = htons(s->port);
    s->status = g_server_default_status;
    s->ttl = g_default_ttl;
    s->options_time = 1;
    s->conn_num = 0;
    s->total = 1;
    s->pipeline_limit = 1;
    s->methods = METHOD_OPTIONS;
    s->max_connections = g_max_connections;
    s->timeout_cnt = 0;
    s->restore = RESTORE_IN_SERVICE;
    s->sockets = nullptr;
    // filter servers announce the opposite sense in this field
    bool allow204 = server_switch(values[V_ALLOW204]);
    if (select_sv == 0 ? !allow204 : allow204) {
        s->flags |= SV_ALLOW204;
    }
    if (server_switch(values[V_CONTENT_LENGTH])) {
        s->flags |= SV_CONTENT_LENGTH;
    }
    s->sv_select = num->sv_select;
    s->weight = static_cast<uint32_t>(num->weight);
}

static void server_fill_filter_only(icap_server_t* s, char** values, const server_numbers_t* num)
{
    s->flags |= static_cast<uint8_t>((static_cast<uint32_t>(num->auth_form) & 7u) << SV_AUTH_FORM_SHIFT);
    if (server_switch(values[V_X_FORWARDED_FOR])) {
        s->flags |= SV_X_FORWARDED_FOR;
    }
    if (server_switch(values[V_CONNECT_HOST])) {
        s->flags |= SV_KEEP_CONNECT_HOST;
    }
    if (server_switch(values[V_CONNECT_INDEX])) {
        s->flags2 |= SV2_CONNECT_INDEX;
    }
}

// Builds one server entry from a server line and appends it to group select_sv
// (0 filter, 1 virus). Returns 0 added, or -1 rejected with nothing added.
int config_server_line(int select_sv, int n, char** values)
{
    bool virus = select_sv != 0;
    icap_server_t** table = virus ? g_servers2 : g_servers;
    int* num_in_table = virus ? &g_server2_num : &g_server_num;
    server_numbers_t num;

    if (*num_in_table >= MAX_SERVER) {
        trace(DEBUG, virus ? "MAX_SERVER limit(g_server2)\n" : "MAX_SERVER limit\n");
        return LINE_REJECTED;
    }
    int values_min = virus ? VIRUS_VALUES_MIN : FILTER_VALUES_MIN;
    if (n < values_min || !server_read_numbers(select_sv, values, &num)) {
        trace(DEBUG, virus ? "cap_servers bad parameter number(g_server2)\n" : "cap_servers bad parameter number\n");
        return LINE_REJECTED;
    }
    char host[HOST_TEXT_MAX];
    server_normalise_addr(values[V_ADDR], host);

    icap_server_t* s = static_cast<icap_server_t*>(calloc(1, sizeof(icap_server_t)));
    if (s != nullptr) {
        s->host = strdup(host);
        s->service = strdup(values[V_SERVICE]);
    }
    if (s == nullptr || s->host == nullptr || s->service == nullptr) {
        trace(DEBUG, virus ? "icap_servers bad parameter number(g_server2)\n" : "icap_servers bad parameter number\n");
        goto err;
    }
    s->port = static_cast<uint16_t>(num.port);
    s->max = static_cast<uint16_t>(num.max);
    if (inet_aton(s->host, &s->addr.sin_addr) == 0) {
        if (virus) {
            trace(FATAL, "bad icap configuration: %s(g_server2)\n", s->host);
        } else {
            trace(FATAL, "bad icap configuration: %s\n", s->host);
        }
        goto err;
    }
    server_fill(s, select_sv, values, &num);
    if (s->sv_select != 0 && s->weight == 0) {
        trace(FATAL,
              virus ? "bad icap configuration: weight(g_server2)\n" : "bad icap configuration: weight(g_server)\n");
        goto err;
    }
    s->sv_index = virus ? g_server_num + 1 + g_server2_num : g_server_num;
    s->group = virus ? 1 : 0;
    if (!virus) {
        server_fill_filter_only(s, values, &num);
    }
    table[(*num_in_table)++] = s;
    table[*num_in_table] = nullptr;
    return LINE_ADDED;

err:
    if (s != nullptr) {
        server_free(s);
    }
    return LINE_REJECTED;
}

static int server_sum_max(icap_server_t** table, int num)
{
    int sum = 0;
    for (int i = 0; i < num && table[i] != nullptr; i++) {
        sum += table[i]->max;
    }
    return sum;
}

int config_socket_num()
{
    int sum = 0;
    if (g_used_icap_filter == 1) {
        sum += server_sum_max(g_servers, g_server_num);
    }
    if (g_used_icap_virus == 1) {
        sum += server_sum_max(g_servers2, g_server2_num);
    }
    return sum;
}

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
constexpr int HOST_TEXT_MAX = 256;  // a host name (253) or an address in text, with its NUL
constexpr int NAME_LABEL_MAX = 63;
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

// How value 0 of a line names its server.
enum addr_kind_t { ADDR_DOTTED, ADDR_IPV6, ADDR_NAME, ADDR_BAD };

// Digits, dots and signs keep today's reading of a dotted address; a colon makes an
// IPv6 address; letters, digits, hyphens and dots in labels of 1 to 63 make a name.
static addr_kind_t server_addr_kind(const char* text)
{
    size_t n = strnlen(text, HOST_TEXT_MAX);
    if (n == 0 || n >= HOST_TEXT_MAX) {
        return ADDR_BAD;
    }
    if (strspn(text, "0123456789.+-") == n) {
        return ADDR_DOTTED;
    }
    if (memchr(text, ':', n) != nullptr) {
        return ADDR_IPV6;
    }
    size_t label = 0;
    for (size_t i = 0; i < n; i++) {
        char c = text[i];
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (label == 0 || text[i - 1] == '-') {
                return ADDR_BAD;
            }
            label = 0;
        } else if (alnum || (c == '-' && label > 0)) {
            if (++label > NAME_LABEL_MAX) {
                return ADDR_BAD;
            }
        } else {
            return ADDR_BAD;
        }
    }
    return text[n - 1] == '-' || n > 253 ? ADDR_BAD : ADDR_NAME;
}

// The host text and the address of s from value 0. false when the value names no server.
static bool server_set_addr(icap_server_t* s, const char* value)
{
    char host[HOST_TEXT_MAX];
    addr_kind_t kind = server_addr_kind(value);
    if (kind == ADDR_DOTTED) {
        server_normalise_addr(value, host);
        if (inet_aton(host, &s->addr.sin_addr) == 0) {
            s->host = strdup(host);
            return false;
        }
        s->family = AF_INET;
    } else if (kind == ADDR_IPV6) {
        struct in6_addr a6;
        if (inet_pton(AF_INET6, value, &a6) != 1 || inet_ntop(AF_INET6, &a6, host, sizeof(host)) == nullptr) {
            s->host = strdup(value);
            return false;
        }
        auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&s->peers[0].addr);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = a6;
        s->peers[0].len = sizeof(*sin6);
        s->family = AF_INET6;
    } else if (kind == ADDR_NAME) {
        snprintf(host, sizeof(host), "%s", value);
        s->family = AF_UNSPEC;
    } else {
        s->host = strndup(value, HOST_TEXT_MAX - 1);
        return false;
    }
    s->host = strdup(host);
    if (s->host == nullptr) {
        return false;
    }
    size_t len = strlen(host) + 3;
    s->uri_host = static_cast<char*>(malloc(len));
    if (s->uri_host != nullptr) {
        snprintf(s->uri_host, len, s->family == AF_INET6 ? "[%s]" : "%s", host);
    }
    return s->uri_host != nullptr;
}

// The port goes into every address the line named itself.
static void server_set_port(icap_server_t* s)
{
    s->addr.sin_family = AF_INET;
    s->addr.sin_port = htons(s->port);
    if (s->family == AF_INET) {
        memcpy(&s->peers[0].addr, &s->addr, sizeof(s->addr));
        s->peers[0].len = sizeof(s->addr);
        s->peer_num = 1;
    } else if (s->family == AF_INET6) {
        reinterpret_cast<struct sockaddr_in6*>(&s->peers[0].addr)->sin6_port = htons(s->port);
        s->peer_num = 1;
    }
}

// Reads the numeric fields of the line; false when one is not a decimal number.
static bool server_read_numbers(int select_sv, char** values, server_numbers_t* num)
{
    num->auth_form = 0;
    return config_atoi(values[V_PORT], &num->port) == 0 && config_atoi(values[V_MAX], &num->max) == 0 &&
           config_atoi(values[V_SELECT], &num->sv_select) == 0 && config_atoi(values[V_WEIGHT], &num->weight) == 0 &&
           (select_sv != 0 || config_atoi(values[V_AUTH_FORM], &num->auth_form) == 0);
}

server_option_t config_server_option(const char* word, const char** arg)
{
    static const struct {
        const char* name;
        server_option_t option;
    } words[] = {{"tls", SERVER_OPT_TLS},
                 {"tls_ca=", SERVER_OPT_TLS_CA},
                 {"tls_name=", SERVER_OPT_TLS_NAME},
                 {"tls_verify=", SERVER_OPT_TLS_VERIFY},
                 {"tls_cert=", SERVER_OPT_TLS_CERT},
                 {"tls_key=", SERVER_OPT_TLS_KEY},
                 {"client_ip", SERVER_OPT_CLIENT_IP},
                 {"client_user", SERVER_OPT_CLIENT_USER},
                 {"client_user=", SERVER_OPT_CLIENT_USER}};
    *arg = "";
    for (const auto& w : words) {
        size_t len = strlen(w.name);
        bool takes_arg = w.name[len - 1] == '=';
        if (takes_arg ? strncmp(word, w.name, len) == 0 : strcmp(word, w.name) == 0) {
            *arg = word + (takes_arg ? len : 0);
            return w.option;
        }
    }
    return SERVER_OPT_UNKNOWN;
}

int config_server_values(int select_sv) { return select_sv != 0 ? VIRUS_VALUES_MIN : FILTER_VALUES_MIN; }

// The client_user word: on, and "=plain" or "=base64" (case ignored) chooses the
// encoding for this server. false for any other argument.
static bool server_client_user(icap_server_t* s, const char* word)
{
    s->flags2 |= SV2_CLIENT_USER;
    const char* eq = strchr(word, '=');
    if (eq == nullptr) {
        return true;
    }
    const char* arg = eq + 1;
    s->flags2 &= static_cast<uint8_t>(~(SV2_USER_PLAIN | SV2_USER_BASE64));
    if (strcasecmp(arg, "plain") == 0) {
        s->flags2 |= SV2_USER_PLAIN;
    } else if (strcasecmp(arg, "base64") == 0) {
        s->flags2 |= SV2_USER_BASE64;
    } else {
        return false;
    }
    return true;
}

// Takes the option words among values[from..n); unknown words stay ignored.
// false when a word's argument is empty, unknown or cannot be copied.
static bool server_read_options(icap_server_t* s, int from, int n, char** values)
{
    for (int i = from; i < n; i++) {
        const char* arg;
        char** text = nullptr;
        switch (config_server_option(values[i], &arg)) {
        case SERVER_OPT_TLS: s->tls_flags |= SV_TLS; continue;
        case SERVER_OPT_TLS_CA: text = &s->tls_ca; break;
        case SERVER_OPT_TLS_NAME: text = &s->tls_name; break;
        case SERVER_OPT_TLS_CERT: text = &s->tls_cert; break;
        case SERVER_OPT_TLS_KEY: text = &s->tls_key; break;
        case SERVER_OPT_TLS_VERIFY:
            if (strcasecmp(arg, "off") == 0) {
                s->tls_flags |= SV_TLS_NO_VERIFY;
            }
            continue;
        case SERVER_OPT_CLIENT_IP: s->flags2 |= SV2_CLIENT_IP; continue;
        case SERVER_OPT_CLIENT_USER:
            if (!server_client_user(s, values[i])) {
                return false;
            }
            continue;
        case SERVER_OPT_UNKNOWN: continue;
        }
        free(*text);
        *text = *arg != '\0' ? strdup(arg) : nullptr;
        if (*text == nullptr) {
            return false;
        }
    }
    return true;
}

// Fills the fixed fields and the switches of a new entry whose host is set.
static void server_fill(icap_server_t* s, int select_sv, char** values, const server_numbers_t* num)
{
    server_set_port(s);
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
    int values_min = config_server_values(select_sv);
    if (n < values_min || !server_read_numbers(select_sv, values, &num)) {
        trace(DEBUG, virus ? "cap_servers bad parameter number(g_server2)\n" : "cap_servers bad parameter number\n");
        return LINE_REJECTED;
    }
    icap_server_t* s = static_cast<icap_server_t*>(calloc(1, sizeof(icap_server_t)));
    bool addr_ok = false;
    if (s != nullptr) {
        addr_ok = server_set_addr(s, values[V_ADDR]);
        s->service = strdup(values[V_SERVICE]);
    }
    if (s == nullptr || s->host == nullptr || s->service == nullptr) {
        trace(DEBUG, virus ? "icap_servers bad parameter number(g_server2)\n" : "icap_servers bad parameter number\n");
        goto err;
    }
    s->port = static_cast<uint16_t>(num.port);
    s->max = static_cast<uint16_t>(num.max);
    if (!addr_ok) {
        if (virus) {
            trace(FATAL, "bad icap configuration: %s(g_server2)\n", s->host);
        } else {
            trace(FATAL, "bad icap configuration: %s\n", s->host);
        }
        goto err;
    }
    server_fill(s, select_sv, values, &num);
    if (!server_read_options(s, values_min, n, values)) {
        trace(FATAL, virus ? "bad icap configuration: %s option(g_server2)\n" : "bad icap configuration: %s option\n",
              s->host);
        goto err;
    }
    if ((s->tls_cert == nullptr) != (s->tls_key == nullptr)) {
        trace(FATAL,
              virus ? "bad icap configuration: %s %s without %s(g_server2)\n"
                    : "bad icap configuration: %s %s without %s\n",
              s->host,
              s->tls_cert != nullptr ? "tls_cert=" : "tls_key=", s->tls_cert != nullptr ? "tls_key=" : "tls_cert=");
        goto err;
    }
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
        config_server_free(s);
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

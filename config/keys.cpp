// The key handler: gives every configuration key its meaning and its setting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "config/config.h"
#include "trace/trace.h"

constexpr int KEY_ACCEPTED = 0;
constexpr int KEY_REJECTED = -1;
constexpr int SIZE_MIN = 512;  // smaller line and parse buffers cannot hold a request head
constexpr int TRACE_MASK_WORDS_MAX = 7;

struct config_key_t;
using config_key_fn = int (*)(const config_key_t* k, int n, char** values);

// One known key: how it is applied, its setting and its rejection texts.
struct config_key_t {
    const char* name;
    config_key_fn apply;
    void* setting;
    const char* msg;   // not decimal / wrong number of values
    const char* msg2;  // below minimum / not decimal
    int size;          // text capacity, or the server group
};

static int key_ignore(const config_key_t*, int, char**) { return KEY_ACCEPTED; }

static int key_switch(const config_key_t* k, int, char** values)
{
    *static_cast<int*>(k->setting) = strcasecmp(values[0], "on") == 0;
    return KEY_ACCEPTED;
}

// A number whose rejection goes to the system log.
static int key_number(const config_key_t* k, int, char** values)
{
    int v;
    if (config_atoi(values[0], &v) < 0) {
        zz_syslog(LOG_DEBUG, "%s", k->msg);
        return KEY_REJECTED;
    }
    *static_cast<int*>(k->setting) = v;
    return KEY_ACCEPTED;
}

static int key_number_u32(const config_key_t* k, int, char** values)
{
    int v;
    if (config_atoi(values[0], &v) < 0) {
        zz_syslog(LOG_DEBUG, "%s", k->msg);
        return KEY_REJECTED;
    }
    *static_cast<uint32_t*>(k->setting) = static_cast<uint32_t>(v);
    return KEY_ACCEPTED;
}

// A number times a unit; the unit counts only when it is the second of exactly two values.
static int key_size(const config_key_t* k, int n, char** values)
{
    int v;
    if (config_atoi(values[0], &v) < 0) {
        zz_syslog(LOG_DEBUG, "%s", k->msg);
        return KEY_REJECTED;
    }
    uint32_t unit = n == 2 ? static_cast<uint32_t>(icap_config_Bytes_Units(values[1])) : 1u;
    int product = static_cast<int>(static_cast<uint32_t>(v) * unit);
    *static_cast<int*>(k->setting) = product;
    if (k->msg2 != nullptr && product < SIZE_MIN) {
        zz_syslog(LOG_DEBUG, "%s", k->msg2);
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

// A text cut to size - 1 characters.
static int key_text(const config_key_t* k, int, char** values)
{
    char* dst = static_cast<char*>(k->setting);
    size_t len = strnlen(values[0], static_cast<size_t>(k->size - 1));
    memcpy(dst, values[0], len);
    dst[len] = '\0';
    return KEY_ACCEPTED;
}

// A number that must be the only value; rejections are traced.
static int key_one_number(const config_key_t* k, int n, char** values)
{
    int v;
    if (n != 1) {
        trace(DEBUG, "%s", k->msg);
        return KEY_REJECTED;
    }
    if (config_atoi(values[0], &v) < 0) {
        trace(DEBUG, "%s", k->msg2);
        return KEY_REJECTED;
    }
    *static_cast<int*>(k->setting) = v;
    return KEY_ACCEPTED;
}

// Stored as given; nothing in the daemon reads it (start-up replaces
// icap_max_socket_num by the sum of the servers' limits).
static int key_unread_number(const config_key_t* k, int n, char** values) { return key_one_number(k, n, values); }

static int key_options_ttl(const config_key_t* k, int n, char** values)
{
    if (key_one_number(k, n, values) < 0) {
        return KEY_REJECTED;
    }
    // a limit of a few seconds would make servers be probed almost continuously
    if (g_options_ttl >= 1 && g_options_ttl <= 10) {
        g_options_ttl = 60;
    }
    return KEY_ACCEPTED;
}

static const config_mask_word_t TRACE_MASK_WORDS[] = {{"FATAL", FATAL},    {"ERROR", ERROR},       {"INFO", INFO},
                                                      {"DEBUG", DEBUG},    {"FUNCTION", FUNCTION}, {"ICAPSV", ICAPSV},
                                                      {"CACHESV", CACHESV}};
constexpr size_t TRACE_MASK_WORD_COUNT = sizeof(TRACE_MASK_WORDS) / sizeof(TRACE_MASK_WORDS[0]);

const config_mask_word_t* config_trace_mask_words(size_t* count)
{
    *count = TRACE_MASK_WORD_COUNT;
    return TRACE_MASK_WORDS;
}

static int key_trace_mask(const config_key_t*, int n, char** values)
{
    if (n > TRACE_MASK_WORDS_MAX) {
        trace(DEBUG, "icap_trace_mask pn");
        return KEY_REJECTED;
    }
    for (int i = 0; i < n; i++) {
        size_t w = 0;
        while (w < TRACE_MASK_WORD_COUNT && strcasecmp(values[i], TRACE_MASK_WORDS[w].word) != 0) {
            w++;
        }
        if (w == TRACE_MASK_WORD_COUNT) {
            trace(DEBUG, "icap_trace_mask bad param: %s\n", values[i]);
            return KEY_REJECTED;
        }
        g_icap_trace_mask |= TRACE_MASK_WORDS[w].bit;
    }
    return KEY_ACCEPTED;
}

// Replaces *setting by a copy of text. 0, or -1 with *setting unchanged.
static int key_copy(char** setting, const char* text)
{
    char* copy = strdup(text);
    if (copy == nullptr) {
        return -1;
    }
    free(*setting);
    *setting = copy;
    return 0;
}

static int key_dbupdate_regex(const config_key_t*, int n, char** values)
{
    if (n != 1) {
        trace(DEBUG, "icap_dbupdate_regex bad parameter number\n");
        return KEY_REJECTED;
    }
    if (key_copy(&g_icap_dbupdate_regex, values[0]) < 0) {
        trace(DEBUG, "icap_dbupdate_regex : alloc failed\n");
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

// One path; "off" (case ignored) leaves the status file off, as by default.
static int key_status_file(const config_key_t*, int n, char** values)
{
    if (n != 1 || values[0][0] == '\0') {
        trace(DEBUG, "icap_status_file bad parameter number\n");
        return KEY_REJECTED;
    }
    if (strcasecmp(values[0], "off") == 0) {
        free(g_icap_status_file);
        g_icap_status_file = nullptr;
        return KEY_ACCEPTED;
    }
    if (key_copy(&g_icap_status_file, values[0]) < 0) {
        trace(DEBUG, "icap_status_file : alloc failed\n");
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

static int key_auth_method(const config_key_t*, int, char** values)
{
    if (strcasecmp(values[0], "ldap") == 0) {
        g_auth_method = 1;
    } else if (strcasecmp(values[0], "radius") == 0) {
        g_auth_method = 2;
    }
    return KEY_ACCEPTED;
}

static int key_ldap_host(const config_key_t*, int, char** values)
{
    if (g_auth_method != 1) {
        return KEY_ACCEPTED;
    }
    if (key_copy(&g_ldap_host, values[0]) < 0) {
        trace(DEBUG, "auth_ldap_host bad parameter number\n");
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

// Reads one run of decimal digits at *p into *out. false when there is no digit
// or the number does not fit an int.
static bool key_read_decimal(const char** p, int* out)
{
    const char* s = *p;
    if (*s < '0' || *s > '9') {
        return false;
    }
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        if (v > INT32_MAX) {
            return false;
        }
        s++;
    }
    *out = static_cast<int>(v);
    *p = s;
    return true;
}

bool config_dotted_quad(const char* text, int quad[4])
{
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.') {
            return false;
        }
        if (!key_read_decimal(&p, &quad[i])) {
            return false;
        }
    }
    return *p == '\0';
}

static int key_radius_host(const config_key_t*, int, char** values)
{
    if (g_auth_method != 2) {
        return KEY_ACCEPTED;
    }
    char normal[64];
    const char* text = values[0];
    int quad[4];
    if (config_dotted_quad(text, quad)) {
        snprintf(normal, sizeof(normal), "%d.%d.%d.%d", quad[0], quad[1], quad[2], quad[3]);
        text = normal;
    }
    if (key_copy(&g_radius_host, text) < 0) {
        trace(DEBUG, "g_radius_host bad parameter number\n");
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

static int key_servers(const config_key_t* k, int n, char** values) { return config_server_line(k->size, n, values); }

#define CONF_ERR "[LV1]:Conf Err - "
#define ONE_NUMBER(key, var)                                                                \
    {                                                                                       \
        key, key_one_number, &var, key " bad parameter number\n", key " bad parameter\n", 0 \
    }
#define UNREAD_NUMBER(key, var)                                                                \
    {                                                                                          \
        key, key_unread_number, &var, key " bad parameter number\n", key " bad parameter\n", 0 \
    }

static const config_key_t config_keys[] = {
    {"main_used_auth", key_switch, &g_main_used_auth, nullptr, nullptr, 0},
    {"main_used_ntlm", key_switch, &g_main_used_ntlm, nullptr, nullptr, 0},
    {"main_icap_body_fwd", key_switch, &g_main_icap_body_fwd, nullptr, nullptr, 0},
    {"main_icap_body_fwd_size", key_size, &g_main_icap_body_fwd_size, CONF_ERR "main_icap_body_fwd_size failed\n",
     nullptr, 0},
    {"main_icap_used_dummy", key_switch, &g_main_icap_used_dummy, nullptr, nullptr, 0},
    {"main_icap_dummy_user", key_text, g_main_icap_dummy_user, nullptr, nullptr, sizeof(g_main_icap_dummy_user)},
    {"main_icap_dummy_dom", key_text, g_main_icap_dummy_dom, nullptr, nullptr, sizeof(g_main_icap_dummy_dom)},
    {"main_parse_max_size", key_size, &g_parse_max_size, CONF_ERR "main_parse_max_size failed\n",
     CONF_ERR "main_parse_max_size failed(min)\n", 0},
    {"main_request_header_max_size", key_size, &g_request_max_header, CONF_ERR "main_request_header_max_size failed\n",
     CONF_ERR "g_request_max_header failed(min)\n", 0},
    {"main_used_icapfilter", key_switch, &g_used_icap_filter, nullptr, nullptr, 0},
    {"main_icap_connect_error", key_switch, &g_icap_connect_error, nullptr, nullptr, 0},
    {"main_icap_timeout_max", key_number_u32, &g_timeout_max, CONF_ERR "main_icap_timeout_max failed\n", nullptr, 0},
    {"main_icap_dbupdate_cnt", key_switch, &g_dbupdate_cnt, nullptr, nullptr, 0},
    {"main_icap_restore_check_timer", key_number, &g_restore_check_timer,
     CONF_ERR "main_icap_restore_check_timer failed\n", nullptr, 0},
    {"main_used_virus", key_switch, &g_used_icap_virus, nullptr, nullptr, 0},
    {"main_icap_v_connect_error", key_switch, &g_icap_connect_error2, nullptr, nullptr, 0},
    {"main_icap_v_timeout_max", key_number_u32, &g_timeout_max2, CONF_ERR "main_icap_v_timeout_max failed\n", nullptr,
     0},
    {"main_icap_v_dbupdate_cnt", key_switch, &g_dbupdate_cnt2, nullptr, nullptr, 0},
    {"main_icap_v_restore_check_timer", key_number, &g_restore_check_timer2,
     CONF_ERR "main_icap_v_restore_check_timer failed\n", nullptr, 0},

    {"auth_method", key_auth_method, nullptr, nullptr, nullptr, 0},
    {"auth_ldap_host", key_ldap_host, nullptr, nullptr, nullptr, 1},
    {"auth_radius_host", key_radius_host, nullptr, nullptr, nullptr, 2},

    {"icap_sigpipe_mode", key_number, &g_icap_sigpipe_mode, CONF_ERR "icap_sigpipe_mode failed\n", nullptr, 0},
    {"icap_filterstate", key_ignore, nullptr, nullptr, nullptr, 0},
    {"icap_filterconfig", key_ignore, nullptr, nullptr, nullptr, 0},
    {"icap_servers", key_servers, nullptr, nullptr, nullptr, 0},
    {"icap_v_servers", key_servers, nullptr, nullptr, nullptr, 1},
    UNREAD_NUMBER("icap_max_socket_num", g_max_socket_num),
    ONE_NUMBER("icap_max_event_num", g_max_event_num),
    UNREAD_NUMBER("icap_event_timer", g_event_timer),
    ONE_NUMBER("icap_socket_timer", g_socket_timer),
    ONE_NUMBER("icap_socket_v_timer", g_socket_timer2),
    ONE_NUMBER("icap_options_retry_timer", g_options_retry_timer),
    UNREAD_NUMBER("icap_max_pipeline", g_max_pipeline),
    ONE_NUMBER("icap_default_ttl", g_default_ttl),
    {"icap_trace_mask", key_trace_mask, nullptr, nullptr, nullptr, 0},
    {"icap_log", key_ignore, nullptr, nullptr, nullptr, 0},
    {"icap_log_level", key_ignore, nullptr, nullptr, nullptr, 0},
    {"icap_dbupdate_regex", key_dbupdate_regex, nullptr, nullptr, nullptr, 0},
    {"icap_status_file", key_status_file, nullptr, nullptr, nullptr, 0},
    {"icap_options_ttl", key_options_ttl, &g_options_ttl, "icap_options_ttl bad parameter number\n",
     "icap_options_ttl bad parameter\n", 0},
};

static const struct {
    const char* name;
    int multiplier;
} SIZE_UNITS[] = {{"bytes", 1}, {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824}};

// Multiplier of a unit word: "bytes" 1, "KB" 1024, "MB" 1048576, "GB" 1073741824,
// each compared ignoring case over its own length; any other word 1.
int icap_config_Bytes_Units(const char* unit)
{
    for (const auto& u : SIZE_UNITS) {
        if (strncasecmp(unit, u.name, strlen(u.name)) == 0) {
            return u.multiplier;
        }
    }
    return 1;
}

bool config_size_unit_known(const char* unit)
{
    for (const auto& u : SIZE_UNITS) {
        if (strncasecmp(unit, u.name, strlen(u.name)) == 0) {
            return true;
        }
    }
    return false;
}

// The kind follows from the row's apply function, so the table stays the one list.
static config_kind_t key_kind(const config_key_t& k)
{
    static const struct {
        config_key_fn apply;
        config_kind_t kind;
    } kinds[] = {
        {key_switch, CONFIG_KIND_SWITCH},
        {key_number, CONFIG_KIND_NUMBER},
        {key_number_u32, CONFIG_KIND_NUMBER_U32},
        {key_size, CONFIG_KIND_SIZE},
        {key_text, CONFIG_KIND_TEXT},
        {key_one_number, CONFIG_KIND_ONE_NUMBER},
        {key_servers, CONFIG_KIND_SERVERS},
        {key_ldap_host, CONFIG_KIND_AUTH_HOST},
        {key_radius_host, CONFIG_KIND_AUTH_HOST},
        {key_ignore, CONFIG_KIND_NO_EFFECT},
        {key_unread_number, CONFIG_KIND_NO_EFFECT},
    };
    for (const auto& row : kinds) {
        if (row.apply == k.apply) {
            return row.kind;
        }
    }
    return CONFIG_KIND_OTHER;
}

config_key_class_t config_key_lookup(const char* key, config_key_info_t* info)
{
    const config_comp_t* comp = config_component(key);
    if (comp == nullptr) {
        return CONFIG_KEY_NO_COMPONENT;
    }
    for (const config_key_t& k : config_keys) {
        if (strcasecmp(key, k.name) == 0) {
            *info = {k.name, key_kind(k), k.size};
            return CONFIG_KEY_KNOWN;
        }
    }
    if (strncasecmp(key, "main_", 5) == 0 || strncasecmp(key, "auth_", 5) == 0) {
        return CONFIG_KEY_UNKNOWN_QUIET;
    }
    return CONFIG_KEY_UNKNOWN;
}

int config_io_bufsiz()
{
    if (!g_main_icap_body_fwd) {
        return g_ICAP_IO_BUFSIZ;
    }
    // A size near 2 GB would wrap the sum; such a buffer cannot be had anyway.
    long long size = static_cast<long long>(g_ICAP_IO_BUFSIZ) + g_main_icap_body_fwd_size;
    return size > 0 && size <= INT32_MAX ? static_cast<int>(size) : 0;
}

int config_header_max() { return g_request_max_header > g_parse_max_size ? g_parse_max_size : g_request_max_header; }

// Applies one configuration line (n >= 1 values, values[n] null).
// Returns 0 accepted (unknown keys included) or -1 rejected.
int icap_config(const char* key, int n, char** values)
{
    trace(DEBUG, "config: %s %d\n", key, n);
    for (const config_key_t& k : config_keys) {
        if (strcasecmp(key, k.name) == 0) {
            return k.apply(&k, n, values);
        }
    }
    if (strncasecmp(key, "main_", 5) == 0 || strncasecmp(key, "auth_", 5) == 0) {
        return KEY_ACCEPTED;
    }
    trace(DEBUG, "unknown parameter(%s)\n", key);
    return KEY_ACCEPTED;
}

// The key handler: gives every configuration key its meaning and its setting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include "config/config.h"
#include "trace/trace.h"

constexpr int KEY_ACCEPTED = 0;
constexpr int KEY_REJECTED = -1;
constexpr int SIZE_MIN = 512;  // smaller line and parse buffers cannot hold a request head
constexpr int TRACE_MASK_WORDS_MAX = 7;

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
    if (k->msg2 != nullptr && product < k->min) {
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
    // a limit of a few seconds would make servers be probed almost continuously: the default instead
    int* ttl = static_cast<int*>(k->setting);
    if (*ttl >= 1 && *ttl <= 10) {
        *ttl = static_cast<int>(k->def);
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

static int key_trace_mask(const config_key_t* k, int n, char** values)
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
        *static_cast<uint32_t*>(k->setting) |= TRACE_MASK_WORDS[w].bit;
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

static int key_dbupdate_regex(const config_key_t* k, int n, char** values)
{
    if (n != 1) {
        trace(DEBUG, "icap_dbupdate_regex bad parameter number\n");
        return KEY_REJECTED;
    }
    if (key_copy(static_cast<char**>(k->setting), values[0]) < 0) {
        trace(DEBUG, "icap_dbupdate_regex : alloc failed\n");
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

// One path; "off" (case ignored) leaves the status file off, as by default.
static int key_status_file(const config_key_t* k, int n, char** values)
{
    char** path = static_cast<char**>(k->setting);
    if (n != 1 || values[0][0] == '\0') {
        trace(DEBUG, "icap_status_file bad parameter number\n");
        return KEY_REJECTED;
    }
    if (strcasecmp(values[0], "off") == 0) {
        free(*path);
        *path = nullptr;
        return KEY_ACCEPTED;
    }
    if (key_copy(path, values[0]) < 0) {
        trace(DEBUG, "icap_status_file : alloc failed\n");
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

constexpr size_t HEADER_NAME_MAX = 64;

bool config_header_name_ok(const char* name)
{
    // The daemon's own lines: a second Encapsulated or Host would break the head.
    static const char* const own[] = {"Host", "Allow", "Encapsulated", "X-Authenticated-User", "Preview"};
    size_t len = strnlen(name, HEADER_NAME_MAX + 1);
    if (len == 0 || len > HEADER_NAME_MAX) {
        return false;
    }
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && strchr("!#$%&'*+-.^_`|~", c) == nullptr) {
            return false;
        }
    }
    for (const char* o : own) {
        if (strcasecmp(name, o) == 0) {
            return false;
        }
    }
    return true;
}

// The name of a header the daemon adds: one value, an HTTP token (config_header_name_ok).
static int key_header_name(const config_key_t* k, int n, char** values)
{
    if (n != 1) {
        trace(DEBUG, "%s", k->msg);
        return KEY_REJECTED;
    }
    if (!config_header_name_ok(values[0])) {
        trace(DEBUG, "%s", k->msg2);
        return KEY_REJECTED;
    }
    return key_text(k, n, values);
}

static int key_auth_method(const config_key_t* k, int, char** values)
{
    if (strcasecmp(values[0], "ldap") == 0) {
        *static_cast<int*>(k->setting) = 1;
    } else if (strcasecmp(values[0], "radius") == 0) {
        *static_cast<int*>(k->setting) = 2;
    }
    return KEY_ACCEPTED;
}

static int key_ldap_host(const config_key_t* k, int, char** values)
{
    if (g_auth_method != k->size) {
        return KEY_ACCEPTED;
    }
    if (key_copy(static_cast<char**>(k->setting), values[0]) < 0) {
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

static int key_radius_host(const config_key_t* k, int, char** values)
{
    if (g_auth_method != k->size) {
        return KEY_ACCEPTED;
    }
    char normal[64];
    const char* text = values[0];
    int quad[4];
    if (config_dotted_quad(text, quad)) {
        snprintf(normal, sizeof(normal), "%d.%d.%d.%d", quad[0], quad[1], quad[2], quad[3]);
        text = normal;
    }
    if (key_copy(static_cast<char**>(k->setting), text) < 0) {
        trace(DEBUG, "g_radius_host bad parameter number\n");
        return KEY_REJECTED;
    }
    return KEY_ACCEPTED;
}

static int key_servers(const config_key_t* k, int n, char** values) { return config_server_line(k->size, n, values); }

// ---- The key table: key, kind, type, default, bounds and handler of every key ----

constexpr long long NUMBER_MAX = INT32_MAX;
constexpr long long NUMBER_U32_MAX = UINT32_MAX;
constexpr long long TRACE_MASK_ALL = FATAL | ERROR | INFO | DEBUG | FUNCTION | ICAPSV | CACHESV;

// Rows name only what a key has; every other field is zero or null.
static constexpr config_key_t row_switch(const char* name, int* setting)
{
    return {.name = name,
            .kind = CONFIG_KIND_SWITCH,
            .type = CONFIG_TYPE_INT,
            .setting = setting,
            .max = 1,
            .apply = key_switch};
}

// A number whose rejection goes to the system log.
static constexpr config_key_t row_number(const char* name, int* setting, int def, const char* msg)
{
    return {.name = name,
            .kind = CONFIG_KIND_NUMBER,
            .type = CONFIG_TYPE_INT,
            .setting = setting,
            .def = def,
            .max = NUMBER_MAX,
            .apply = key_number,
            .msg = msg};
}

static constexpr config_key_t row_number_u32(const char* name, uint32_t* setting, uint32_t def, const char* msg)
{
    return {.name = name,
            .kind = CONFIG_KIND_NUMBER_U32,
            .type = CONFIG_TYPE_U32,
            .setting = setting,
            .def = def,
            .max = NUMBER_U32_MAX,
            .apply = key_number_u32,
            .msg = msg};
}

// A size with a minimum message (msg2) is rejected below SIZE_MIN.
static constexpr config_key_t row_size(const char* name, int* setting, int def, const char* msg, const char* msg2)
{
    return {.name = name,
            .kind = CONFIG_KIND_SIZE,
            .type = CONFIG_TYPE_INT,
            .setting = setting,
            .def = def,
            .min = msg2 != nullptr ? SIZE_MIN : 0,
            .max = NUMBER_MAX,
            .apply = key_size,
            .msg = msg,
            .msg2 = msg2};
}

template <size_t N>
static constexpr config_key_t row_text(const char* name, char (&setting)[N], const char* def)
{
    return {.name = name,
            .kind = CONFIG_KIND_TEXT,
            .type = CONFIG_TYPE_CHARS,
            .setting = setting,
            .def_text = def,
            .size = static_cast<int>(N),
            .apply = key_text};
}

// A number that must be the only value; both rejections are traced. The texts
// are built from the key, hence a macro.
#define ONE_NUMBER(key, var, default_value)                                                                       \
    config_key_t                                                                                                  \
    {                                                                                                             \
        .name = (key), .kind = CONFIG_KIND_ONE_NUMBER, .type = CONFIG_TYPE_INT, .setting = &(var),                \
        .def = (default_value), .max = NUMBER_MAX, .apply = key_one_number, .msg = key " bad parameter number\n", \
        .msg2 = key " bad parameter\n"                                                                            \
    }
// The same, stored and read by nobody.
#define UNREAD_NUMBER(key, var, default_value)                                                                       \
    config_key_t                                                                                                     \
    {                                                                                                                \
        .name = (key), .kind = CONFIG_KIND_NO_EFFECT, .type = CONFIG_TYPE_INT, .setting = &(var),                    \
        .def = (default_value), .max = NUMBER_MAX, .apply = key_unread_number, .msg = key " bad parameter number\n", \
        .msg2 = key " bad parameter\n"                                                                               \
    }

// The name of a header the daemon adds; the texts are built from the key.
#define HEADER_NAME(key, var, default_value)                                                          \
    config_key_t                                                                                      \
    {                                                                                                 \
        .name = (key), .kind = CONFIG_KIND_OTHER, .type = CONFIG_TYPE_CHARS, .setting = (var),        \
        .def_text = (default_value), .size = static_cast<int>(sizeof(var)), .apply = key_header_name, \
        .msg = key " bad parameter number\n", .msg2 = key " bad parameter(not a header name)\n"       \
    }

static constexpr config_key_t row_servers(const char* name, int group)
{
    return {.name = name, .kind = CONFIG_KIND_SERVERS, .size = group, .apply = key_servers};
}

static constexpr config_key_t row_ignored(const char* name)
{
    return {.name = name, .kind = CONFIG_KIND_NO_EFFECT, .apply = key_ignore};
}

#define CONF_ERR "[LV1]:Conf Err - "

// In the order of docs/configuration.md: the filter group's keys, then the
// virus group's, the buffers, the user header, then the icap_ keys.
static const config_key_t config_keys[] = {
    row_switch("main_used_icapfilter", &g_used_icap_filter),
    row_switch("main_used_virus", &g_used_icap_virus),
    row_switch("main_icap_connect_error", &g_icap_connect_error),
    row_number_u32("main_icap_timeout_max", &g_timeout_max, 8, CONF_ERR "main_icap_timeout_max failed\n"),
    row_number("main_icap_restore_check_timer", &g_restore_check_timer, 600,
               CONF_ERR "main_icap_restore_check_timer failed\n"),
    row_switch("main_icap_dbupdate_cnt", &g_dbupdate_cnt),
    row_switch("main_icap_v_connect_error", &g_icap_connect_error2),
    row_number_u32("main_icap_v_timeout_max", &g_timeout_max2, 8, CONF_ERR "main_icap_v_timeout_max failed\n"),
    row_number("main_icap_v_restore_check_timer", &g_restore_check_timer2, 600,
               CONF_ERR "main_icap_v_restore_check_timer failed\n"),
    row_switch("main_icap_v_dbupdate_cnt", &g_dbupdate_cnt2),
    row_switch("main_icap_body_fwd", &g_main_icap_body_fwd),
    row_size("main_icap_body_fwd_size", &g_main_icap_body_fwd_size, 65535, CONF_ERR "main_icap_body_fwd_size failed\n",
             nullptr),
    row_size("main_parse_max_size", &g_parse_max_size, 32768, CONF_ERR "main_parse_max_size failed\n",
             CONF_ERR "main_parse_max_size failed(min)\n"),
    row_size("main_request_header_max_size", &g_request_max_header, 4096,
             CONF_ERR "main_request_header_max_size failed\n", CONF_ERR "g_request_max_header failed(min)\n"),
    row_switch("main_used_ntlm", &g_main_used_ntlm),
    row_switch("main_used_auth", &g_main_used_auth),
    row_switch("main_icap_used_dummy", &g_main_icap_used_dummy),
    row_text("main_icap_dummy_user", g_main_icap_dummy_user, "urennzhueaqt"),
    row_text("main_icap_dummy_dom", g_main_icap_dummy_dom, "ejvxdibcvgt"),

    {.name = "auth_method",
     .kind = CONFIG_KIND_OTHER,
     .type = CONFIG_TYPE_INT,
     .setting = &g_auth_method,
     .max = 2,
     .apply = key_auth_method},
    // size: the auth_method value under which the host is taken
    {.name = "auth_ldap_host",
     .kind = CONFIG_KIND_AUTH_HOST,
     .type = CONFIG_TYPE_COPY,
     .setting = &g_ldap_host,
     .size = 1,
     .apply = key_ldap_host},
    {.name = "auth_radius_host",
     .kind = CONFIG_KIND_AUTH_HOST,
     .type = CONFIG_TYPE_COPY,
     .setting = &g_radius_host,
     .size = 2,
     .apply = key_radius_host},

    row_servers("icap_servers", 0),
    row_servers("icap_v_servers", 1),
    ONE_NUMBER("icap_max_event_num", g_max_event_num, 4000),
    ONE_NUMBER("icap_socket_timer", g_socket_timer, 15000),
    ONE_NUMBER("icap_socket_v_timer", g_socket_timer2, 15000),
    ONE_NUMBER("icap_default_ttl", g_default_ttl, 60),
    {.name = "icap_options_ttl",
     .kind = CONFIG_KIND_OTHER,
     .type = CONFIG_TYPE_INT,
     .setting = &g_options_ttl,
     .def = 60,
     .max = NUMBER_MAX,
     .apply = key_options_ttl,
     .msg = "icap_options_ttl bad parameter number\n",
     .msg2 = "icap_options_ttl bad parameter\n"},
    ONE_NUMBER("icap_options_retry_timer", g_options_retry_timer, 60),
    {.name = "icap_trace_mask",
     .kind = CONFIG_KIND_OTHER,
     .type = CONFIG_TYPE_U32,
     .setting = &g_icap_trace_mask,
     .max = TRACE_MASK_ALL,
     .apply = key_trace_mask},
    {.name = "icap_dbupdate_regex",
     .kind = CONFIG_KIND_OTHER,
     .type = CONFIG_TYPE_COPY,
     .setting = &g_icap_dbupdate_regex,
     .apply = key_dbupdate_regex},
    {.name = "icap_status_file",
     .kind = CONFIG_KIND_OTHER,
     .type = CONFIG_TYPE_COPY,
     .setting = &g_icap_status_file,
     .apply = key_status_file},
    row_switch("icap_send_client_ip", &g_icap_send_client_ip),
    row_switch("icap_send_client_user", &g_icap_send_client_user),
    row_switch("icap_client_user_encode", &g_icap_client_user_encode),
    HEADER_NAME("icap_client_ip_header", g_icap_client_ip_header, "X-Client-IP"),
    HEADER_NAME("icap_client_user_header", g_icap_client_user_header, "X-Client-Username"),
    row_number("icap_sigpipe_mode", &g_icap_sigpipe_mode, 1, CONF_ERR "icap_sigpipe_mode failed\n"),
    UNREAD_NUMBER("icap_max_socket_num", g_max_socket_num, 2000),
    UNREAD_NUMBER("icap_event_timer", g_event_timer, 0),
    UNREAD_NUMBER("icap_max_pipeline", g_max_pipeline, 0),
    row_ignored("icap_filterstate"),
    row_ignored("icap_filterconfig"),
    row_ignored("icap_log"),
    row_ignored("icap_log_level"),
};

const config_key_t* config_key_table(size_t* count)
{
    *count = sizeof(config_keys) / sizeof(config_keys[0]);
    return config_keys;
}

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

config_key_class_t config_key_lookup(const char* key, const config_key_t** row)
{
    const config_comp_t* comp = config_component(key);
    if (comp == nullptr) {
        return CONFIG_KEY_NO_COMPONENT;
    }
    for (const config_key_t& k : config_keys) {
        if (strcasecmp(key, k.name) == 0) {
            *row = &k;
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

// The prefixes of the keys this handler takes; the reader routes lines by them.
const config_comp_t config_comp[] = {
    {"icap_", icap_config},
    {"auth_", icap_config},
    {"main_", icap_config},
    {"", nullptr},
};

// Component whose prefix begins key (case ignored), or null when none does.
const config_comp_t* config_component(const char* key)
{
    for (const config_comp_t* comp = config_comp; comp->name[0] != '\0'; comp++) {
        if (strncasecmp(key, comp->name, strlen(comp->name)) == 0) {
            return comp;
        }
    }
    return nullptr;
}

// Restores one key's setting to the default its row names.
static void settings_restore(const config_key_t& k)
{
    switch (k.type) {
    case CONFIG_TYPE_INT: *static_cast<int*>(k.setting) = static_cast<int>(k.def); break;
    case CONFIG_TYPE_U32: *static_cast<uint32_t*>(k.setting) = static_cast<uint32_t>(k.def); break;
    case CONFIG_TYPE_CHARS: {
        char* text = static_cast<char*>(k.setting);
        memset(text, 0, static_cast<size_t>(k.size));
        if (k.def_text != nullptr) {
            memcpy(text, k.def_text, strnlen(k.def_text, static_cast<size_t>(k.size - 1)));
        }
        break;
    }
    case CONFIG_TYPE_COPY: {
        char** text = static_cast<char**>(k.setting);
        free(*text);
        *text = nullptr;
        break;
    }
    case CONFIG_TYPE_NONE: break;
    }
}

// Restores every setting to the default of its row in the key table, frees the
// copied texts and empties the server tables. Never fails.
void config_reset()
{
    g_config_sleep = ::sleep;
    size_t count = 0;
    const config_key_t* keys = config_key_table(&count);
    for (size_t i = 0; i < count; i++) {
        settings_restore(keys[i]);
    }
    // No key sets these, so they have no row.
    g_server_default_status = SV_STATUS_IDLE;
    g_max_connections = 200;
    g_ICAP_IO_BUFSIZ = 32768;
    icap_servers_reset();
}

// Configuration: the file reader (lock, line splitting, dequoting) and the key
// handler with every process-wide setting it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/records.h"

constexpr int CONFIG_LINE_MAX = 8192;
constexpr int CONFIG_MAX_VALUES = 256;
constexpr int CONFIG_LOCK_TRIES = 30;

// One component of the reader: key prefix and its handler.
struct config_comp_t {
    char name[16];
    int (*handler)(const char* key, int n, char** values);
};
extern const config_comp_t config_comp[];

// Reads the whole file. 0 read, -1 open, -2 lock, -3 fdopen, -4 a line was rejected.
int config_load(const char* path);
// Splits one line in place: n values (1..256), -1 not a key line, -2 no values, -3 too many.
int config_analize(char* line, char** key, char** values);
// Removes the quoting of one value in place.
void config_dequote(char* value);
// Decimal digits only (empty is 0), modulo 2^32. 0 and *result set, or -1 and nothing stored.
int config_atoi(const char* text, int* result);
// Key handler: 0 accepted, -1 rejected.
int icap_config(const char* key, int n, char** values);
// "bytes", "KB", "MB", "GB" prefixes (case ignored) -> multiplier; anything else 1.
int icap_config_Bytes_Units(const char* unit);
// One server line of group select_sv (0 icap_servers, 1 icap_v_servers): 0 added, -1 rejected.
int config_server_line(int select_sv, int n, char** values);
// Frees a server entry and the texts it owns.
void config_server_free(icap_server_t* s);
// Frees what a higher layer keeps in a server entry (its TLS state); set by that layer.
extern void (*g_server_free_hook)(icap_server_t* s);
// The option words a server line may carry after its values.
enum server_option_t {
    SERVER_OPT_UNKNOWN,      // ignored (the checker warns)
    SERVER_OPT_TLS,          // "tls"
    SERVER_OPT_TLS_CA,       // "tls_ca=FILE"
    SERVER_OPT_TLS_NAME,     // "tls_name=NAME"
    SERVER_OPT_TLS_VERIFY,   // "tls_verify=off" (or "on", the default)
    SERVER_OPT_TLS_CERT,     // "tls_cert=FILE"
    SERVER_OPT_TLS_KEY,      // "tls_key=FILE"
    SERVER_OPT_CLIENT_IP,    // "client_ip"
    SERVER_OPT_CLIENT_USER,  // "client_user", "client_user=plain" or "client_user=base64"
};
// What word is; *arg points past its '=' (an empty text when it has none).
server_option_t config_server_option(const char* word, const char** arg);
// Values a server line of group select_sv needs before its option words.
int config_server_values(int select_sv);

// ---- What the reader and the key handler know, for the daemon and the checker ----
// One piece of a line as the reader cuts the file; a line longer than the
// buffer arrives as several pieces with one line number.
struct config_piece_t {
    int lineno = 0;          // line of the file, from 1
    size_t len = 0;          // bytes in the piece, NULs included
    bool continued = false;  // the rest of a line whose start came before
    bool ends_line = true;   // the piece ends with its LF
};
// Reads the next piece of fp into buf (CONFIG_LINE_MAX bytes, NUL-terminated)
// and updates *piece, which starts default-made. Returns false at the end of the
// file or on a read error (ferror tells which); *piece is then unchanged.
bool config_next_piece(FILE* fp, char* buf, config_piece_t* piece);
// Component whose prefix begins key (case ignored), or null: such a key is skipped.
const config_comp_t* config_component(const char* key);

// How the handler reads the values of a known key.
enum config_kind_t {
    CONFIG_KIND_SWITCH,      // "on" (case ignored) is on, any other word off
    CONFIG_KIND_NUMBER,      // config_atoi of the first value into an int
    CONFIG_KIND_NUMBER_U32,  // config_atoi of the first value into a uint32_t
    CONFIG_KIND_SIZE,        // number times a unit, the unit only as second of two values
    CONFIG_KIND_TEXT,        // the first value cut to size - 1 characters
    CONFIG_KIND_ONE_NUMBER,  // exactly one value, a number
    CONFIG_KIND_SERVERS,     // a server line of group size (0 filter, 1 virus)
    CONFIG_KIND_AUTH_HOST,   // applied only when auth_method is size (1 ldap, 2 radius)
    CONFIG_KIND_NO_EFFECT,   // accepted, and nothing reads it
    CONFIG_KIND_OTHER,       // its own rule (trace mask, regex, auth method, OPTIONS ttl)
};
// How a key's setting is held, so that config_reset can restore its default.
enum config_type_t {
    CONFIG_TYPE_NONE,   // the key has no setting of its own (server lines, keys without effect)
    CONFIG_TYPE_INT,    // int, default def
    CONFIG_TYPE_U32,    // uint32_t, default def
    CONFIG_TYPE_CHARS,  // char[size], default def_text
    CONFIG_TYPE_COPY,   // char* owning a copy, default none (null)
};
struct config_key_t;
using config_key_fn = int (*)(const config_key_t* k, int n, char** values);
// One row of the key table: everything the daemon, the checker and the docs test
// know of a key. The table is the one owner of the defaults.
struct config_key_t {
    const char* name = nullptr;                  // as the file writes it (case ignored)
    config_kind_t kind = CONFIG_KIND_NO_EFFECT;  // how its values are read
    config_type_t type = CONFIG_TYPE_NONE;       // how its setting is held
    void* setting = nullptr;                     // null for CONFIG_TYPE_NONE
    long long def = 0;                           // default of an INT or U32 setting
    const char* def_text = nullptr;              // default of a CHARS setting
    long long min = 0, max = 0;                  // read as written within these; a size below min is rejected
    int size = 0;                                // text capacity, server group, or auth method of a host key
    config_key_fn apply = nullptr;               // the handler: 0 accepted, -1 rejected
    const char* msg = nullptr;                   // not decimal / wrong number of values
    const char* msg2 = nullptr;                  // below minimum / not decimal
};
// The key table, in the order of docs/configuration.md; *count gets its rows.
const config_key_t* config_key_table(size_t* count);
// What the handler makes of a key.
enum config_key_class_t {
    CONFIG_KEY_KNOWN,          // a key of the table
    CONFIG_KEY_UNKNOWN,        // an icap_ key it does not know: traced "unknown parameter(KEY)"
    CONFIG_KEY_UNKNOWN_QUIET,  // a main_ or auth_ key it does not know: accepted in silence
    CONFIG_KEY_NO_COMPONENT,   // no known prefix: the reader skips it
};
// Looks key up as reader and handler would; *row is set for a known key only.
config_key_class_t config_key_lookup(const char* key, const config_key_t** row);
// True when unit is one of the words icap_config_Bytes_Units gives a multiplier for.
bool config_size_unit_known(const char* unit);
// True when text is exactly four dot-separated decimal numbers, each stored in quad
// (any size up to INT32_MAX; the caller judges the range). quad may be changed on false.
bool config_dotted_quad(const char* text, int quad[4]);
// True when name (NUL-terminated) may name a header the daemon adds to its requests:
// an HTTP token of 1 to 64 characters that is none of the headers the daemon writes itself.
bool config_header_name_ok(const char* name);
// One word of icap_trace_mask and its level bit.
struct config_mask_word_t {
    const char* word;
    uint32_t bit;
};
// The words icap_trace_mask takes, in bit order; *count gets their number.
const config_mask_word_t* config_trace_mask_words(size_t* count);

// ---- Figures start-up derives from the settings ----
// Input buffer size: g_ICAP_IO_BUFSIZ plus main_icap_body_fwd_size when body
// forwarding is on, or 0 when that does not fit an int (start-up then fails).
// Meant for settings not yet applied by start-up.
int config_io_bufsiz();
// Request-head work buffer: main_request_header_max_size, at most main_parse_max_size.
int config_header_max();
// Connections allowed in all: the sum of the limits of the servers of the groups in use.
int config_socket_num();

// Sleep between lock tries; a seam so tests do not wait 30 seconds.
extern unsigned (*g_config_sleep)(unsigned seconds);

// ---- Settings, grouped by what reads them ----
// Each key's default, bounds and handler are its row of the key table
// (config_key_table); the key is named beside each setting.
// Filter group (select_sv 0; read through the icap_group_* view below)
extern int g_used_icap_filter;     // main_used_icapfilter
extern int g_icap_connect_error;   // main_icap_connect_error
extern uint32_t g_timeout_max;     // main_icap_timeout_max
extern int g_restore_check_timer;  // main_icap_restore_check_timer, seconds
extern int g_dbupdate_cnt;         // main_icap_dbupdate_cnt
extern int g_socket_timer;         // icap_socket_timer, milliseconds
// Virus group (select_sv 1)
extern int g_used_icap_virus;       // main_used_virus
extern int g_icap_connect_error2;   // main_icap_v_connect_error
extern uint32_t g_timeout_max2;     // main_icap_v_timeout_max
extern int g_restore_check_timer2;  // main_icap_v_restore_check_timer, seconds
extern int g_dbupdate_cnt2;         // main_icap_v_dbupdate_cnt
extern int g_socket_timer2;         // icap_socket_v_timer, milliseconds
// Buffers
extern int g_main_icap_body_fwd;       // main_icap_body_fwd
extern int g_main_icap_body_fwd_size;  // main_icap_body_fwd_size
extern int g_parse_max_size;           // main_parse_max_size
extern int g_request_max_header;       // main_request_header_max_size (start-up caps it)
extern int g_ICAP_IO_BUFSIZ;           // no key: 32768, plus body forwarding at start-up
// X-Authenticated-User
extern int g_main_used_ntlm;             // main_used_ntlm
extern int g_main_used_auth;             // main_used_auth
extern int g_main_icap_used_dummy;       // main_icap_used_dummy
extern char g_main_icap_dummy_user[21];  // main_icap_dummy_user
extern char g_main_icap_dummy_dom[16];   // main_icap_dummy_dom
extern int g_auth_method;                // auth_method: 0 none, 1 LDAP, 2 RADIUS
extern char* g_ldap_host;                // auth_ldap_host
extern char* g_radius_host;              // auth_radius_host
// X-Client-IP and X-Client-Username (a server line's words switch them on for that server)
extern int g_icap_send_client_ip;           // icap_send_client_ip
extern int g_icap_send_client_user;         // icap_send_client_user
extern int g_icap_client_user_encode;       // icap_client_user_encode: 1 Base64, 0 plain
extern char g_icap_client_ip_header[65];    // icap_client_ip_header
extern char g_icap_client_user_header[65];  // icap_client_user_header
// Servers: what each server line copies, OPTIONS probes, filter replies
extern int g_default_ttl;            // icap_default_ttl, seconds
extern int g_options_ttl;            // icap_options_ttl, seconds
extern int g_options_retry_timer;    // icap_options_retry_timer, seconds
extern char* g_icap_dbupdate_regex;  // icap_dbupdate_regex
extern int g_server_default_status;  // no key: 0x10
extern uint32_t g_max_connections;   // no key: 200
// The process
extern int g_max_event_num;         // icap_max_event_num
extern int g_max_socket_num;        // icap_max_socket_num (start-up replaces it)
extern int g_icap_sigpipe_mode;     // icap_sigpipe_mode
extern uint32_t g_icap_trace_mask;  // icap_trace_mask
extern char* g_icap_status_file;    // icap_status_file: path, null when none is written
extern int g_event_timer;           // icap_event_timer: read by nothing
extern int g_max_pipeline;          // icap_max_pipeline: read by nothing

// Whether s's requests carry X-Client-IP: its line's word or the global key. Reads only.
inline bool sv_client_ip(const icap_server_t* s) { return g_icap_send_client_ip == 1 || (s->flags2 & SV2_CLIENT_IP); }
// Whether s's requests carry X-Client-Username: its line's word or the global key.
inline bool sv_client_user(const icap_server_t* s)
{
    return g_icap_send_client_user == 1 || (s->flags2 & SV2_CLIENT_USER);
}
// Whether s's X-Client-Username is Base64: its line's choice, else the global key.
inline bool sv_client_user_base64(const icap_server_t* s)
{
    if (s->flags2 & (SV2_USER_PLAIN | SV2_USER_BASE64)) {
        return (s->flags2 & SV2_USER_BASE64) != 0;
    }
    return g_icap_client_user_encode == 1;
}

// Restores every setting to its default (frees copied texts) and empties the server tables.
void config_reset();

// ---- Server tables, filled by the server lines ----
extern icap_server_t* g_servers[MAX_SERVER + 1];  // filter servers, null after the last
extern int g_server_num;
extern icap_server_t* g_servers2[MAX_SERVER + 1];  // virus servers
extern int g_server2_num;
// Frees both tables (tests only).
void icap_servers_reset();

// Per-group settings, select_sv 0 filter servers, 1 virus servers.
icap_server_t** icap_group_servers(int select_sv);
int icap_group_num(int select_sv);
int icap_group_in_use(int select_sv);
int icap_group_connect_error(int select_sv);
uint32_t icap_group_timeout_max(int select_sv);
int icap_group_restore_timer(int select_sv);
int icap_group_dbupdate_cnt(int select_sv);
int icap_group_socket_timer(int select_sv);

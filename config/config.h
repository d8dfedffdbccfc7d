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
struct config_key_info_t {
    const char* name;  // as the handler's table writes it
    config_kind_t kind;
    int size;  // see the kind
};
// What the handler makes of a key.
enum config_key_class_t {
    CONFIG_KEY_KNOWN,          // a key of the table
    CONFIG_KEY_UNKNOWN,        // an icap_ key it does not know: traced "unknown parameter(KEY)"
    CONFIG_KEY_UNKNOWN_QUIET,  // a main_ or auth_ key it does not know: accepted in silence
    CONFIG_KEY_NO_COMPONENT,   // no known prefix: the reader skips it
};
// Looks key up as reader and handler would; *info is set for a known key only.
config_key_class_t config_key_lookup(const char* key, config_key_info_t* info);
// True when unit is one of the words icap_config_Bytes_Units gives a multiplier for.
bool config_size_unit_known(const char* unit);
// True when text is exactly four dot-separated decimal numbers, each stored in quad
// (any size up to INT32_MAX; the caller judges the range). quad may be changed on false.
bool config_dotted_quad(const char* text, int quad[4]);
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

// ---- Settings (defaults in config_reset) ----
// main_
extern int g_main_used_auth;
extern int g_main_used_ntlm;
extern int g_main_icap_body_fwd;
extern int g_main_icap_body_fwd_size;
extern int g_main_icap_used_dummy;
extern char g_main_icap_dummy_user[21];
extern char g_main_icap_dummy_dom[16];
extern int g_parse_max_size;
extern int g_request_max_header;
extern int g_used_icap_filter;
extern int g_icap_connect_error;
extern uint32_t g_timeout_max;
extern int g_dbupdate_cnt;
extern int g_restore_check_timer;
extern int g_used_icap_virus;
extern int g_icap_connect_error2;
extern uint32_t g_timeout_max2;
extern int g_dbupdate_cnt2;
extern int g_restore_check_timer2;
// auth_
extern int g_auth_method;  // 0 none, 1 LDAP, 2 RADIUS
extern char* g_ldap_host;
extern char* g_radius_host;
// icap_
extern int g_icap_sigpipe_mode;
extern int g_max_socket_num;
extern int g_max_event_num;
extern int g_event_timer;
extern int g_socket_timer;
extern int g_socket_timer2;
extern int g_options_retry_timer;
extern int g_max_pipeline;
extern int g_default_ttl;
extern uint32_t g_icap_trace_mask;
extern char* g_icap_dbupdate_regex;
extern int g_options_ttl;
extern char* g_icap_status_file;  // path of the status file, null: none is written
// Not configurable: copied into every server entry, and the I/O buffer size.
extern int g_server_default_status;  // 0x10
extern uint32_t g_max_connections;   // 200
extern int g_ICAP_IO_BUFSIZ;         // 32768 (+ body forwarding size at start-up)

// Restores every setting to its default (frees copied texts).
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

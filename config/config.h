// Configuration: the file reader (lock, line splitting, dequoting) and the key
// handler with every process-wide setting it fills.
#pragma once

#include <cstdint>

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
// Not configurable: copied into every server entry, and the I/O buffer size.
extern int g_server_default_status;  // 0x10
extern uint32_t g_max_connections;   // 200
extern int g_ICAP_IO_BUFSIZ;         // 32768 (+ body forwarding size at start-up)

// Restores every setting to its default (frees copied texts).
void config_reset();

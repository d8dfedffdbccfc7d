// Every process-wide setting filled by the configuration, with its default.
#include <unistd.h>

#include "config/config.h"

unsigned (*g_config_sleep)(unsigned seconds) = ::sleep;

// Each setting starts from config_reset(), which takes its default from the key
// table (config/keys.cpp); the daemon calls it before reading its file, as the tests do.
int g_used_icap_filter;
int g_icap_connect_error;
uint32_t g_timeout_max;
int g_restore_check_timer;
int g_dbupdate_cnt;
int g_socket_timer;

int g_used_icap_virus;
int g_icap_connect_error2;
uint32_t g_timeout_max2;
int g_restore_check_timer2;
int g_dbupdate_cnt2;
int g_socket_timer2;

int g_main_icap_body_fwd;
int g_main_icap_body_fwd_size;
int g_parse_max_size;
int g_request_max_header;
int g_ICAP_IO_BUFSIZ;

int g_main_used_ntlm;
int g_main_used_auth;
int g_main_icap_used_dummy;
char g_main_icap_dummy_user[21];
char g_main_icap_dummy_dom[16];
int g_auth_method;
char* g_ldap_host;
char* g_radius_host;

int g_icap_send_client_ip;
int g_icap_send_client_user;
int g_icap_client_user_encode;
char g_icap_client_ip_header[65];
char g_icap_client_user_header[65];

int g_default_ttl;
int g_options_ttl;
int g_options_retry_timer;
char* g_icap_dbupdate_regex;
int g_server_default_status;
uint32_t g_max_connections;

int g_max_event_num;
int g_max_socket_num;
int g_icap_sigpipe_mode;
uint32_t g_icap_trace_mask;
char* g_icap_status_file;
int g_event_timer;
int g_max_pipeline;

// Every process-wide setting filled by the configuration, with its default.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/config.h"

unsigned (*g_config_sleep)(unsigned seconds) = ::sleep;

// Each setting starts from config_reset(), the one place that knows its default;
// the daemon calls it before reading its file, as the tests do.
int g_main_used_auth;
int g_main_used_ntlm;
int g_main_icap_body_fwd;
int g_main_icap_body_fwd_size;
int g_main_icap_used_dummy;
char g_main_icap_dummy_user[21];
char g_main_icap_dummy_dom[16];
int g_parse_max_size;
int g_request_max_header;
int g_used_icap_filter;
int g_icap_connect_error;
uint32_t g_timeout_max;
int g_dbupdate_cnt;
int g_restore_check_timer;
int g_used_icap_virus;
int g_icap_connect_error2;
uint32_t g_timeout_max2;
int g_dbupdate_cnt2;
int g_restore_check_timer2;

int g_auth_method;
char* g_ldap_host;
char* g_radius_host;

int g_icap_sigpipe_mode;
int g_max_socket_num;
int g_max_event_num;
int g_event_timer;
int g_socket_timer;
int g_socket_timer2;
int g_options_retry_timer;
int g_max_pipeline;
int g_default_ttl;
uint32_t g_icap_trace_mask;
char* g_icap_dbupdate_regex;
int g_options_ttl;
char* g_icap_status_file;

int g_server_default_status;
uint32_t g_max_connections;
int g_ICAP_IO_BUFSIZ;

static void settings_text_free(char** text)
{
    free(*text);
    *text = nullptr;
}

// Restores every setting to its default, frees the copied texts and empties the
// server tables. Never fails.
void config_reset()
{
    g_config_sleep = ::sleep;
    g_main_used_auth = 0;
    g_main_used_ntlm = 0;
    g_main_icap_body_fwd = 0;
    g_main_icap_body_fwd_size = 65535;
    g_main_icap_used_dummy = 0;
    memset(g_main_icap_dummy_user, 0, sizeof(g_main_icap_dummy_user));
    memcpy(g_main_icap_dummy_user, "urennzhueaqt", sizeof("urennzhueaqt"));
    memset(g_main_icap_dummy_dom, 0, sizeof(g_main_icap_dummy_dom));
    memcpy(g_main_icap_dummy_dom, "ejvxdibcvgt", sizeof("ejvxdibcvgt"));
    g_parse_max_size = 32768;
    g_request_max_header = 4096;
    g_used_icap_filter = 0;
    g_icap_connect_error = 0;
    g_timeout_max = 8;
    g_dbupdate_cnt = 0;
    g_restore_check_timer = 600;
    g_used_icap_virus = 0;
    g_icap_connect_error2 = 0;
    g_timeout_max2 = 8;
    g_dbupdate_cnt2 = 0;
    g_restore_check_timer2 = 600;

    g_auth_method = 0;
    settings_text_free(&g_ldap_host);
    settings_text_free(&g_radius_host);

    g_icap_sigpipe_mode = 1;
    g_max_socket_num = 2000;
    g_max_event_num = 4000;
    g_event_timer = 0;
    g_socket_timer = 15000;
    g_socket_timer2 = 15000;
    g_options_retry_timer = 60;
    g_max_pipeline = 0;
    g_default_ttl = 60;
    g_icap_trace_mask = 0;
    settings_text_free(&g_icap_dbupdate_regex);
    g_options_ttl = 60;
    settings_text_free(&g_icap_status_file);

    g_server_default_status = SV_STATUS_IDLE;
    g_max_connections = 200;
    g_ICAP_IO_BUFSIZ = 32768;
    icap_servers_reset();
}

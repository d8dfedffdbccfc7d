// Every process-wide setting filled by the configuration, with its default.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config/config.h"

unsigned (*g_config_sleep)(unsigned seconds) = ::sleep;

int g_main_used_auth = 0;
int g_main_used_ntlm = 0;
int g_main_icap_body_fwd = 0;
int g_main_icap_body_fwd_size = 65535;
int g_main_icap_used_dummy = 0;
char g_main_icap_dummy_user[21] = "urennzhueaqt";
char g_main_icap_dummy_dom[16] = "ejvxdibcvgt";
int g_parse_max_size = 32768;
int g_request_max_header = 4096;
int g_used_icap_filter = 0;
int g_icap_connect_error = 0;
uint32_t g_timeout_max = 8;
int g_dbupdate_cnt = 0;
int g_restore_check_timer = 600;
int g_used_icap_virus = 0;
int g_icap_connect_error2 = 0;
uint32_t g_timeout_max2 = 8;
int g_dbupdate_cnt2 = 0;
int g_restore_check_timer2 = 600;

int g_auth_method = 0;
char* g_ldap_host = nullptr;
char* g_radius_host = nullptr;

int g_icap_sigpipe_mode = 1;
int g_max_socket_num = 2000;
int g_max_event_num = 4000;
int g_event_timer = 0;
int g_socket_timer = 15000;
int g_socket_timer2 = 15000;
int g_options_retry_timer = 60;
int g_max_pipeline = 0;
int g_default_ttl = 60;
uint32_t g_icap_trace_mask = 0;
char* g_icap_dbupdate_regex = nullptr;
int g_options_ttl = 60;

int g_server_default_status = SV_STATUS_IDLE;
uint32_t g_max_connections = 200;
int g_ICAP_IO_BUFSIZ = 32768;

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
    memcpy(g_main_icap_dummy_user, "urennzhueaqt", sizeof("urennzhueaqt"));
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

    g_server_default_status = SV_STATUS_IDLE;
    g_max_connections = 200;
    g_ICAP_IO_BUFSIZ = 32768;
    icap_servers_reset();
}

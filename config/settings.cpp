// Every process-wide setting filled by the configuration, with its default.
#include <cstdlib>
#include <cstring>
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

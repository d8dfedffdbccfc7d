// Server tables, the release of their entries, and the per-group view of the
// settings (0 filter, 1 virus servers).
#include <cstdlib>

#include "config/config.h"

icap_server_t* g_servers[MAX_SERVER + 1];
int g_server_num;
icap_server_t* g_servers2[MAX_SERVER + 1];
int g_server2_num;

void (*g_server_free_hook)(icap_server_t* s);

void config_server_free(icap_server_t* s)
{
    if (g_server_free_hook != nullptr) {
        g_server_free_hook(s);
    }
    free(s->tls_ca);
    free(s->tls_name);
    free(s->tls_cert);
    free(s->tls_key);
    free(s->host);
    free(s->uri_host);
    free(s->service);
    free(s->head);
    free(s);
}

static void servers_free(icap_server_t** table, int* num)
{
    for (int i = 0; i < MAX_SERVER + 1; i++) {
        if (table[i] != nullptr) {
            config_server_free(table[i]);
            table[i] = nullptr;
        }
    }
    *num = 0;
}

void icap_servers_reset()
{
    servers_free(g_servers, &g_server_num);
    servers_free(g_servers2, &g_server2_num);
}

icap_server_t** icap_group_servers(int select_sv) { return select_sv == 0 ? g_servers : g_servers2; }
int icap_group_num(int select_sv) { return select_sv == 0 ? g_server_num : g_server2_num; }
int icap_group_in_use(int select_sv) { return select_sv == 0 ? g_used_icap_filter : g_used_icap_virus; }
int icap_group_connect_error(int select_sv) { return select_sv == 0 ? g_icap_connect_error : g_icap_connect_error2; }
uint32_t icap_group_timeout_max(int select_sv) { return select_sv == 0 ? g_timeout_max : g_timeout_max2; }
int icap_group_restore_timer(int select_sv) { return select_sv == 0 ? g_restore_check_timer : g_restore_check_timer2; }
int icap_group_dbupdate_cnt(int select_sv) { return select_sv == 0 ? g_dbupdate_cnt : g_dbupdate_cnt2; }
int icap_group_socket_timer(int select_sv) { return select_sv == 0 ? g_socket_timer : g_socket_timer2; }

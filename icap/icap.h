// The ICAP engine: request and connection records with their pools and intrusive
// circular lists, the server tables with selection and health, request intake,
// connections and sending, the dispatcher, timers, receiving and completion.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>

#include "main/wire.h"  // result codes

struct icap_socket_t;
struct icap_server_t;

// Event status values.
constexpr int EVT_NEW = 0;
constexpr int EVT_OPTIONS = 0x20;  // 32: OPTIONS request built
constexpr int EVT_REQMOD = 0x30;   // 48: REQMOD request built
constexpr int EVT_REPLY = 0x50;    // 80: reply to the parent ready

// One request from the parent, or one OPTIONS probe.
struct icap_event_t {
    icap_event_t* all_next;
    icap_event_t* all_prev;
    icap_event_t* next;
    icap_event_t* prev;
    icap_socket_t* socket;
    icap_server_t* server;
    uint32_t id;
    int status;
    int reason;
    int http_method;
    int http_version;
    char* wbuf;
    uint32_t wbuf_len;
    uint32_t wbuf_sent;
    char* auth_user;
    uint32_t body_len;
    int select_sv;
    int kind;
    uint32_t tried;
    uint32_t attempts;
    char* username;
    char* dom;
    char* https_host;
};

// Reply parser states (rdstatus).
constexpr int RD_IDLE = 0;
constexpr int RD_ICAP_HEAD = 0x101;
constexpr int RD_HTTP_HEAD = 1;
constexpr int RD_CHUNK_SIZE = 2;
constexpr int RD_CHUNK_DATA = 4;
constexpr int RD_LAST_CHUNK = 8;
constexpr int RD_COMPLETE = 0x108;

// Socket flags.
constexpr uint8_t SOCK_XINCLUDE = 0x02;  // X-Include named X-NS-Categories-Name
constexpr uint8_t SOCK_NOQUEUE = 0x04;   // never entered in g_socket_queue
constexpr uint8_t SOCK_DBUPDATE = 0x08;  // database-update mark of the reply

// One TCP connection to an ICAP server and the state of the reply being read.
struct icap_socket_t {
    icap_socket_t* all_next;
    icap_socket_t* all_prev;
    icap_socket_t* next;
    icap_socket_t* prev;
    icap_server_t* server;
    int fd;
    int rdstatus;
    int current;
    int timer_flg;
    uint32_t rbuflen;
    uint32_t readnext;
    char* rbuf;
    uint32_t parsepos;
    uint32_t icap_hdr_len;
    uint32_t http_hdr_len;
    uint32_t chunk_size;
    int enc_req_hdr, enc_res_hdr, enc_req_body, enc_res_body, enc_opt_body, enc_null_body;
    int has_req_hdr, has_res_hdr, has_req_body, has_res_body, has_opt_body, has_null_body;
    icap_event_t* events;
    icap_event_t* currentevent;
    uint32_t pipeline;
    int result_kind;
    int icap_status;
    int http_status;
    char* category;
    int connection;  // ICAP Connection header: 1 close, 2 keep-alive, 0 none
    int options_ttl;
    uint8_t methods;
    int max_connections;
    uint8_t flags;
    uint32_t http_connection;  // 0x01 close, 0x02 keep-alive seen in HTTP responses
    int RequestWriteCheck;
    struct timeval SocketTimer;
    int https_c_sv;
    int https_c_port;
    char* https_c_host;
};

// Server flags bits.
constexpr uint8_t SV_ALLOW204 = 0x01;
constexpr uint8_t SV_XINCLUDE = 0x02;
constexpr uint8_t SV_CONTENT_LENGTH = 0x04;
constexpr int SV_AUTH_FORM_SHIFT = 3;  // bits 3-5
constexpr uint8_t SV_AUTH_FORM_MASK = 0x38;
constexpr uint8_t SV_X_FORWARDED_FOR = 0x40;
constexpr uint8_t SV_KEEP_CONNECT_HOST = 0x80;
constexpr uint8_t SV2_CONNECT_INDEX = 0x01;  // flags2

// Server OPTIONS status.
constexpr int SV_STATUS_IDLE = 0x10;
constexpr int SV_STATUS_OPTIONS = 0x20;

// Methods bits.
constexpr uint8_t METHOD_OPTIONS = 0x01;
constexpr uint8_t METHOD_REQMOD = 0x02;
constexpr uint8_t METHOD_RESPMOD = 0x04;

// Health state values of restore (anything above 1 is "out of service until then").
constexpr time_t RESTORE_IN_SERVICE = -1;
constexpr time_t RESTORE_CHECK = 1;

constexpr int MAX_SERVER = 16;

// One configured ICAP server.
struct icap_server_t {
    char* host;
    uint16_t port;
    uint16_t max;
    char* service;
    struct sockaddr_in addr;
    icap_socket_t* sockets;
    int32_t status;
    time_t options_time;
    int32_t conn_num;
    uint32_t total;
    uint32_t pipeline_limit;
    int32_t ttl;
    uint8_t methods;
    uint32_t max_connections;
    uint8_t flags;
    uint8_t flags2;
    int32_t sv_select;
    uint32_t weight;
    uint32_t timeout_cnt;
    int32_t sv_index;
    time_t restore;
    int32_t group;         // 0 filter servers, 1 virus servers
    time_t restore_since;  // when the running restore check began
};

inline int sv_allow204(const icap_server_t* s) { return s->flags & SV_ALLOW204; }
inline int sv_auth_form(const icap_server_t* s) { return (s->flags & SV_AUTH_FORM_MASK) >> SV_AUTH_FORM_SHIFT; }
inline int sv_content_length(const icap_server_t* s) { return (s->flags & SV_CONTENT_LENGTH) != 0; }
inline int sv_x_forwarded_for(const icap_server_t* s) { return (s->flags & SV_X_FORWARDED_FOR) != 0; }
inline int sv_keep_connect_host(const icap_server_t* s) { return (s->flags & SV_KEEP_CONNECT_HOST) != 0; }
inline int sv_connect_index(const icap_server_t* s) { return (s->flags2 & SV2_CONNECT_INDEX) != 0; }

// ---- Server tables (filled by the configuration's server lines) ----
extern icap_server_t* g_servers[MAX_SERVER + 1];   // filter servers, null after the last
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

// ---- Pools and lists ----
extern icap_event_t* g_event_queue;         // all live events (all_next/all_prev)
extern icap_event_t* g_event_queue_w;       // waiting for a connection
extern icap_event_t* g_event_queue_stdout;  // reply ready
extern icap_socket_t* g_socket_queue;       // all live connections
extern int g_event_num;
extern int g_socket_num;
// Clears the list heads and counters (tests only; records are not freed).
void icap_pools_reset();

icap_event_t* icap_newevent();
int icap_event_free(icap_event_t* evtp);
icap_socket_t* icap_newsocket();

int icap_event_lqin(icap_event_t** head, icap_event_t* evtp);
icap_event_t* icap_event_qout(icap_event_t** head, icap_event_t* evtp);
icap_event_t* icap_event_tqout(icap_event_t** head);
int icap_event_lqin_all(icap_event_t* evtp);
icap_event_t* icap_event_qout_all(icap_event_t* evtp);
int icap_socket_lqin(icap_socket_t** head, icap_socket_t* sockp);
icap_socket_t* icap_socket_qout(icap_socket_t** head, icap_socket_t* sockp);
int icap_socket_lqin_all(icap_socket_t* sockp);
icap_socket_t* icap_socket_qout_all(icap_socket_t* sockp);

// ---- Selection and health ----
// Chooses a server of w_evt's group by weight; *found -1 when none is selectable,
// 0 when one was chosen or every selectable one was already tried.
icap_server_t* icap_search_server(icap_event_t* w_evt, int* found);
// Failure rule for server s and request w (may be null) of group select_sv.
// raise: add 1 to timeout_cnt; force: the threshold counts as reached.
// Both texts are printed with (host, select_sv, conn_num).
void icap_server_failure(icap_server_t* s, icap_event_t* w, int select_sv, int raise, int force,
                         time_t now, const char* skip_text, const char* norestore_text);
// Restore rule: timeout_cnt 0; a running restore check ends in service with the mail line.
void icap_server_restore(icap_server_t* s, time_t now);
// Ends a restore check (only the second half of the restore rule).
void icap_server_restore_finish(icap_server_t* s, time_t now);
// Starts the restore check of s (its waiting time is over).
void icap_server_check_begin(icap_server_t* s, time_t now);
// Takes back a restore check that s began for a request answered before it was sent;
// the next choice of s begins it again.
void icap_server_check_undo(icap_server_t* s);
// Ends a running restore check of s without a good reply: a new waiting time, traced
// at ERROR with text (host, group); no mail line. Nothing when s is in no check.
void icap_server_no_restore(icap_server_t* s, time_t now, const char* text);
// Ends every restore check that has run longer than its group's bound without an outcome.
void icap_server_checks_expire(time_t now);
// Whether s is out of service at now (its waiting time not yet over).
bool icap_server_out(const icap_server_t* s, time_t now);
// Takes s out of service until now + the group's waiting time, with the "Down" mail line.
void icap_server_down(icap_server_t* s, int select_sv, time_t now);

// ---- Request intake ----
// Turns the complete message at msg (length bytes) into a queued REQMOD event,
// an error reply, or nothing (too short). Returns the event or null.
icap_event_t* icap_make_event(const char* msg, int length);
// Rebuilds the ICAP head of evtp->wbuf for evtp->server. 0, 11 or 9.
int icap_remake_request(icap_event_t* evtp);
// Builds the X-Authenticated-User text (before Base64) into out (size >= 550).
void icap_user_text(const icap_server_t* s, const char* user, const char* dom,
                    const char* auth_user, char* out, int out_size);

// ---- Connections and sending ----
icap_socket_t* icap_select_socket(icap_server_t* server, int* err);
int icap_connect(icap_server_t* server, icap_socket_t* conn);
int icap_process_send(icap_socket_t* conn);
int icap_svsend(icap_socket_t* conn);
int icap_socket_free(icap_socket_t* conn);
// Arms conn's reply timer: now plus group select_sv's socket timer.
void icap_socket_arm_timer(icap_socket_t* conn, int select_sv);

// ---- Dispatcher and timers ----
int icap_event();
int icap_timer(int* timeout);

// ---- Receiving and completion ----
int icap_process_recv(icap_socket_t* sockp);
int icap_svrecv(icap_socket_t* sockp);
int HexNToLongLong(const char* text, int length, uint64_t* value);
// A connection lost after a request was written on it: the oldest request gets
// reason 7 and the server is charged as for a receive failure. The caller releases it.
void icap_recv_lost(icap_socket_t* sockp, time_t now);
// Completion of the reply rbuf[0, parsepos); returns 0 or -1.
int icap_complete_reply(icap_socket_t* sockp, time_t now);

// Released connections clear their poll slot through this hook (set by the main loop).
extern void (*g_socket_release_hook)(icap_socket_t* sockp);

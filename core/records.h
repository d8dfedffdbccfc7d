// Records every layer shares: a request or probe (event), a connection to an ICAP
// server (socket), a configured server, with their state values and flag bits.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>

#include "core/stats.h"

struct icap_event_t;
struct icap_socket_t;
struct icap_server_t;
struct icap_tls_t;  // one connection's TLS state (icap/tls.cpp)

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
    uint32_t client_addr;  // the request's client, IPv4 in network byte order; 0 unknown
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
    int parked;                     // 1 while waiting on its server's list for a connection (not on g_event_queue_w)
    int retry;                      // EVT_RETRY_*: the one resend after a kept connection closed under it
    struct timeval queue_deadline;  // while parked: when it stops waiting for its server
    int queue_expired;              // waited out a full server once: only servers with room now
    int64_t sent_us;                // pass time its request was written whole, for the latency figures
    // The record's own buffer for the usual request and its reply (icap_event_spare);
    // null for a record that does not come from the pool.
    char* area;
    uint32_t area_size;
};

// A request lost on a kept connection before any byte of its reply is sent once more,
// on a new connection to the same server.
constexpr int EVT_RETRY_NONE = 0;
constexpr int EVT_RETRY_DUE = 1;   // waits for a new connection to its server
constexpr int EVT_RETRY_USED = 2;  // the second try is under way or over

// Reply parser states (rdstatus).
constexpr int RD_IDLE = 0;
constexpr int RD_ICAP_HEAD = 0x101;
constexpr int RD_HTTP_HEAD = 1;
constexpr int RD_CHUNK_SIZE = 2;
constexpr int RD_CHUNK_DATA = 4;
constexpr int RD_LAST_CHUNK = 8;
constexpr int RD_COMPLETE = 0x108;

// Socket flags.
constexpr uint8_t SOCK_XINCLUDE = 0x02;   // X-Include named X-NS-Categories-Name
constexpr uint8_t SOCK_NOQUEUE = 0x04;    // never entered in g_socket_queue
constexpr uint8_t SOCK_DBUPDATE = 0x08;   // database-update mark of the reply
constexpr uint8_t SOCK_CONNECTED = 0x10;  // the connect completed: writes go out at once
constexpr uint8_t SOCK_REUSED = 0x20;     // a complete reply was read on it: a kept connection
constexpr uint8_t SOCK_HANDSHAKE = 0x40;  // TCP is up, the TLS handshake is under way
constexpr uint8_t SOCK_TLS_WRITE = 0x80;  // TLS must write before it can go on (handshake or read)

// Readiness the loop watches for a connection (icap_socket_t::watched).
constexpr int SOCK_WATCH_READ = 0x1;   // always, while the connection lives
constexpr int SOCK_WATCH_WRITE = 0x2;  // while connecting, or while a write waits for room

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
    int watched;  // SOCK_WATCH_* bits the loop watches now; 0 before the loop knows it
    // Place in its group's list of running reply timers, ordered by deadline.
    icap_socket_t* timer_next;
    icap_socket_t* timer_prev;
    int timer_sv;
    // Place in its server's list of idle connections (no request on it).
    icap_socket_t* idle_next;
    icap_socket_t* idle_prev;
    icap_tls_t* tls;  // a TLS server's connection: its session; null over plain TCP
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
constexpr uint8_t SV2_CLIENT_IP = 0x02;      // "client_ip": requests carry X-Client-IP
constexpr uint8_t SV2_CLIENT_USER = 0x04;    // "client_user": requests carry X-Client-Username
constexpr uint8_t SV2_USER_PLAIN = 0x08;     // "client_user=plain"
constexpr uint8_t SV2_USER_BASE64 = 0x10;    // "client_user=base64"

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
// Addresses kept for one server: an address of its line, or those its name gave.
constexpr int SV_PEERS_MAX = 8;

// One address of a server, ready for connect().
struct icap_peer_t {
    struct sockaddr_storage addr;
    socklen_t len;
};

struct icap_lookup_t;   // a running name resolution (icap/resolve.cpp)
struct icap_tls_ctx_t;  // a TLS server's library context and kept session (icap/tls.cpp)

// Transport bits of a server line's option words (tls_flags).
constexpr uint8_t SV_TLS = 0x01;            // "tls": ICAP over TLS
constexpr uint8_t SV_TLS_NO_VERIFY = 0x02;  // "tls_verify=off": no chain or name check (tests only)

// One configured ICAP server.
struct icap_server_t {
    char* host;
    uint16_t port;
    uint16_t max;
    char* service;
    struct sockaddr_in addr;  // the IPv4 address of the line (family AF_INET)
    int family;               // AF_INET or AF_INET6 for an address on the line, AF_UNSPEC for a name
    char* uri_host;           // host as a URI and Host: carry it: an IPv6 address in brackets
    icap_peer_t peers[SV_PEERS_MAX];
    int peer_num;            // addresses known (a name: 0 until it first resolves)
    int peer_next;           // the address the next connect uses
    icap_lookup_t* lookup;   // the name's resolution under way, or null
    char resolve_error[64];  // the resolver's words for the last failed resolution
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
    int32_t group;          // 0 filter servers, 1 virus servers
    time_t restore_since;   // when the running restore check began
    icap_socket_t* idle;    // open connections with no request, most recent first
    icap_event_t* waiting;  // requests that keep this server and wait for a connection
    icap_server_stats_t stats;
    // The ICAP head lines every REQMOD to this server begins with (request line, Host,
    // Allow), made at its first request; owned, freed with the record.
    char* head;
    uint32_t head_len;
    // ICAP over TLS, from the line's option words; tls is made at the server's first
    // connection, so a configuration without a TLS server never loads the library.
    uint8_t tls_flags;    // SV_TLS*
    char* tls_ca;         // "tls_ca=FILE": trust anchors; null for the system's store
    char* tls_name;       // "tls_name=NAME": name checked and sent as SNI; null for host
    char* tls_cert;       // "tls_cert=FILE": client certificate chain (PEM); null for none
    char* tls_key;        // "tls_key=FILE": its private key (PEM); set with tls_cert or not at all
    icap_tls_ctx_t* tls;  // null until set up
    time_t cert_expiry;   // notAfter of the certificate last verified; 0 unknown
};

// Connections s may have open: the smaller of its own maximum and the one its OPTIONS
// reply announced. Reads s only.
inline uint32_t sv_conn_limit(const icap_server_t* s)
{
    return s->max < s->max_connections ? s->max : s->max_connections;
}

// The server line's switches, read from s (never null) and changing nothing.
// Non-zero (the bit, not 1) when s's requests carry "Allow: 204" (a filter server's
// line word means the opposite; the bit holds the outcome).
inline int sv_allow204(const icap_server_t* s) { return s->flags & SV_ALLOW204; }
// The X-Authenticated-User form 0..7: 0 and 1 WINNT://DOMAIN/USER, 2 and above the user alone.
inline int sv_auth_form(const icap_server_t* s) { return (s->flags & SV_AUTH_FORM_MASK) >> SV_AUTH_FORM_SHIFT; }
// 1 when the request's Content-Length is kept, zeroed or added; 0 when it is dropped.
inline int sv_content_length(const icap_server_t* s) { return (s->flags & SV_CONTENT_LENGTH) != 0; }
// 1 when the client's address is appended to X-Forwarded-For (or the header added), else 0.
inline int sv_x_forwarded_for(const icap_server_t* s) { return (s->flags & SV_X_FORWARDED_FOR) != 0; }
// 1 when a CONNECT request's host is kept to judge the CONNECT a filter server returns.
inline int sv_keep_connect_host(const icap_server_t* s) { return (s->flags & SV_KEEP_CONNECT_HOST) != 0; }
// 1 when a CONNECT returned to another host is reported as this server's number, not by name.
inline int sv_connect_index(const icap_server_t* s) { return (s->flags2 & SV2_CONNECT_INDEX) != 0; }
// Whether s is spoken to over TLS (the line's "tls" word).
inline bool sv_tls(const icap_server_t* s) { return (s->tls_flags & SV_TLS) != 0; }

/* Records exchanged between the proxy (parent) and zeb-zudid over its pipes.
 * Plain C so a proxy written in C or C++ can include it. All integers are
 * 32-bit in host byte order; parent and daemon share one machine. */
#ifndef ZEB_ZUDID_WIRE_H
#define ZEB_ZUDID_WIRE_H

#include <stdint.h>

#pragma pack(push, 1)
/* Head of one request message on the daemon's standard input; http_text follows. */
typedef struct icap_request_head_t {
    int32_t length;       /* whole message in bytes, this field included */
    uint32_t id;          /* echoed in the reply */
    uint32_t client_addr; /* IPv4 address of the HTTP client, network byte order */
    int32_t body_offset;  /* body position counted from the start of http_text */
    char username[41];    /* NUL-terminated */
    char dom[31];         /* NUL-terminated */
    int32_t body_length;  /* 0: no body */
    int32_t kind;         /* 0, 2: filter servers; others: virus servers */
} icap_request_head_t;
#pragma pack(pop)

/* One reply on the daemon's standard output; data follows in a successful reply:
 * message, category, CONNECT host, without separators. */
typedef struct icap_reply_t {
    int32_t length; /* 48 + message_length + category_length + host_length */
    int32_t id;
    int32_t result; /* result kind 0..3, or an error code below */
    int32_t icap_status;
    int32_t http_status;
    int32_t message_length;
    int32_t category_length;
    int32_t http_connection; /* 1 close, 2 keep-alive */
    int32_t service;         /* 16 filter servers, 17 virus servers */
    int32_t https_c_sv;
    int32_t https_c_port;
    int32_t host_length;
} icap_reply_t;

#define ICAP_REQUEST_HEAD_SIZE 96
#define ICAP_REPLY_SIZE 48

/* Result kinds of a successful reply. */
#define ICAP_RESULT_NO_HTTP 0  /* 200 without an encapsulated HTTP head */
#define ICAP_RESULT_REQUEST 1  /* HTTP request returned, or 204 */
#define ICAP_RESULT_RESPONSE 2 /* HTTP response returned */
#define ICAP_RESULT_STATUS 3   /* other ICAP status; message is its status text */

/* Result codes of error replies. */
#define ICAP_ERR_FIRST_CONNECT 4
#define ICAP_ERR_CONNECT 5
#define ICAP_ERR_REPLY 6
#define ICAP_ERR_CLOSED 7
#define ICAP_ERR_WRITE 8
#define ICAP_ERR_MEMORY 9
#define ICAP_ERR_REQUEST 10
#define ICAP_ERR_STATE 11
#define ICAP_ERR_TIMEOUT 13
#define ICAP_ERR_SKIP 14
#define ICAP_ERR_NO_SERVER 15
#define ICAP_ERR_DBUPDATE 18

#define ICAP_SERVICE_FILTER 16
#define ICAP_SERVICE_VIRUS 17

#ifdef __cplusplus
static_assert(sizeof(icap_request_head_t) == ICAP_REQUEST_HEAD_SIZE, "request head is 96 bytes");
static_assert(sizeof(icap_reply_t) == ICAP_REPLY_SIZE, "reply record is 48 bytes");
#endif

#endif

// Codes every layer shares, beside the result codes of the reply record (core/wire.h):
// the success result of the parsers and builders, the table of the error codes, the
// HTTP method and version codes the scanners give, and the Connection bits of an
// encapsulated HTTP response.
#pragma once

#include "core/wire.h"

constexpr int ICAP_OK = 0;

// Method codes: the index of the method's name in gs_apMethod.
constexpr int HTTP_METHOD_CONNECT = 6;

// Version codes of an HTTP start line (an event's http_version).
constexpr int HTTP_VERSION_09 = 1;
constexpr int HTTP_VERSION_10 = 2;
constexpr int HTTP_VERSION_11 = 3;  // 1.1 or later

// Bits of a connection's http_connection.
constexpr uint32_t HTTP_CONN_CLOSE = 0x01;
constexpr uint32_t HTTP_CONN_KEEP_ALIVE = 0x02;

// The result codes of error replies (ICAP_ERR_* in core/wire.h), one row each: the
// one place their names and words live. server_failure marks the codes the engine
// charges to a server as a failure; the status file always shows those.
struct icap_reason_t {
    int code;
    const char* name;   // as in core/wire.h
    const char* words;  // a few words for a person (zeb-zudid-status)
    bool server_failure;
};

// Each row names its constant once: the name is the constant's own spelling.
// clang-format off
#define ICAP_REASON_ROW(code, words, server_failure) {code, #code, words, server_failure}
// clang-format on
inline constexpr icap_reason_t ICAP_REASONS[] = {
    ICAP_REASON_ROW(ICAP_ERR_FIRST_CONNECT, "first connect", true),
    ICAP_REASON_ROW(ICAP_ERR_CONNECT, "connect", true),
    ICAP_REASON_ROW(ICAP_ERR_REPLY, "bad reply", true),
    ICAP_REASON_ROW(ICAP_ERR_CLOSED, "closed", true),
    ICAP_REASON_ROW(ICAP_ERR_WRITE, "write", true),
    ICAP_REASON_ROW(ICAP_ERR_MEMORY, "memory", true),
    ICAP_REASON_ROW(ICAP_ERR_REQUEST, "bad request", false),
    ICAP_REASON_ROW(ICAP_ERR_STATE, "state", false),
    ICAP_REASON_ROW(ICAP_ERR_TIMEOUT, "timeout", true),
    ICAP_REASON_ROW(ICAP_ERR_SKIP, "skipped", false),
    ICAP_REASON_ROW(ICAP_ERR_NO_SERVER, "no server", false),
    ICAP_REASON_ROW(ICAP_ERR_DBUPDATE, "db update", false),
};
#undef ICAP_REASON_ROW

// The row of code, or null when code is not a result code of an error reply.
constexpr const icap_reason_t* icap_reason(int code)
{
    for (const icap_reason_t& r : ICAP_REASONS) {
        if (r.code == code) {
            return &r;
        }
    }
    return nullptr;
}

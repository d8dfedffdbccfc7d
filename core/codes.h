// Codes every layer shares, beside the result codes of the reply record (core/wire.h):
// the success result of the parsers and builders, the HTTP method and version codes
// the scanners give, and the Connection bits of an encapsulated HTTP response.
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

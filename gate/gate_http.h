// zeb-zudid-gate's HTTP/1.x wire: the request head parser and the response
// writer. No I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate/gate_map.h"

// Headers kept of one head: only those the caller reads are kept (see keep), so
// a proxy's long head of cookies and the like costs no more than a short one.
constexpr size_t GATE_HTTP_MAX_HEADERS = 256;

// Whether the caller reads headers called name (case ignored).
using gate_http_keep_t = bool (*)(const void* arg, std::string_view name);

// One parsed request head. Every view points into the buffer given to
// gate_http_parse and lives as long as those bytes stay where they are.
struct gate_http_request_t {
    gate_http_keep_t keep = nullptr;  // set by the caller; null keeps every header
    const void* keep_arg = nullptr;
    std::string_view method;
    std::string_view target;
    int minor = 1;  // HTTP/1.<minor>
    gate_header_t headers[GATE_HTTP_MAX_HEADERS];
    size_t header_count = 0;
    long content_length = -1;  // -1: no Content-Length
    // A body follows, or its framing is unreadable: any Transfer-Encoding (any
    // value, any case, repeated), a Content-Length above 0, one that is not a
    // plain decimal, or two that differ. The bytes after the head are not a
    // next request then: 413 and close.
    bool body = false;
    bool keep_alive = true;  // after this request, from the version and Connection
};

constexpr long GATE_HTTP_AGAIN = 0;       // the head is not complete yet
constexpr long GATE_HTTP_BAD = -1;        // not an HTTP/1.x request head: 400
constexpr long GATE_HTTP_TOO_LARGE = -2;  // head over max_head, or too many headers: 431

// Parses the request head at the start of [data, data + len). Returns the
// head's length (its empty line included), GATE_HTTP_AGAIN when more bytes are
// needed (never once len >= max_head: then GATE_HTTP_TOO_LARGE), or
// GATE_HTTP_BAD; GATE_HTTP_TOO_LARGE also when more than GATE_HTTP_MAX_HEADERS
// headers are kept. Lines may end in CR LF or LF; obsolete line folding is
// refused. *out is filled only on success. With scanned, the search for the
// head's end starts at *scanned (bytes before it were searched by an earlier
// call on the same head) and *scanned is moved on; 0 for a new head.
long gate_http_parse(const char* data, size_t len, size_t max_head, gate_http_request_t* out,
                     size_t* scanned = nullptr);

// A response head and body. Adds Content-Length and, for a keep-alive
// connection of an HTTP/1.0 client, "Connection: keep-alive"; "Connection:
// close" when keep_alive is false. Header values are written as given: the
// caller passes only values without CR or LF. head_only (HEAD): no body bytes.
void gate_http_response(std::string* out, int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                        bool keep_alive, int minor, bool head_only);

// The standard reason phrase of status, or "Unknown".
const char* gate_http_reason(int status);

// zeb-zudid-gate's HTTP/1.x wire: the request head parser and the response
// writer. No I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate_map.h"

constexpr size_t GATE_HTTP_MAX_HEADERS = 100;

// One parsed request head. Every view points into the buffer given to
// gate_http_parse and lives as long as those bytes stay where they are.
struct gate_http_request_t {
    std::string_view method;
    std::string_view target;
    int minor = 1;  // HTTP/1.<minor>
    gate_header_t headers[GATE_HTTP_MAX_HEADERS];
    size_t header_count = 0;
    long content_length = -1;  // -1: no Content-Length
    bool chunked = false;      // Transfer-Encoding other than identity
    bool keep_alive = true;    // after this request, from the version and Connection
};

constexpr long GATE_HTTP_AGAIN = 0;       // the head is not complete yet
constexpr long GATE_HTTP_BAD = -1;        // not an HTTP/1.x request head: 400
constexpr long GATE_HTTP_TOO_LARGE = -2;  // head over max_head, or too many headers: 431

// Parses the request head at the start of [data, data + len). Returns the
// head's length (its empty line included), GATE_HTTP_AGAIN when more bytes are
// needed (never once len >= max_head: then GATE_HTTP_TOO_LARGE), or
// GATE_HTTP_BAD. Lines may end in CR LF or LF; obsolete line folding is refused.
// *out is filled only on success.
long gate_http_parse(const char* data, size_t len, size_t max_head, gate_http_request_t* out);

// A response head and body. Adds Content-Length and, for a keep-alive
// connection of an HTTP/1.0 client, "Connection: keep-alive"; "Connection:
// close" when keep_alive is false. Header values are written as given: the
// caller passes only values without CR or LF. head_only (HEAD): no body bytes.
void gate_http_response(std::string* out, int status, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                        bool keep_alive, int minor, bool head_only);

// The standard reason phrase of status, or "Unknown".
const char* gate_http_reason(int status);

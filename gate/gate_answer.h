// zeb-zudid-gate: what a reply record means for the proxy, and the returned
// HTTP response (block page, redirect) taken apart for sending on. No I/O.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wire.h"

enum gate_verdict_t {
    GATE_PASS,    // 204, a returned request, 200 without HTTP: let the request through
    GATE_PAGE,    // a returned HTTP response: show it instead
    GATE_RETRY,   // the server side failed; a second try may pass
    GATE_POLICY,  // no decision: --on-error answers
};

// One row of the reply table: a result (kind 0..3 or error code) and its verdict.
struct gate_result_row_t {
    int result;
    gate_verdict_t verdict;
    const char* name;  // metric label
};

// The verdict for a reply's result; unknown codes are GATE_POLICY.
const gate_result_row_t* gate_result_row(int result);
// Every row, for the documentation test; *count gets their number.
const gate_result_row_t* gate_result_rows(size_t* count);

// A returned HTTP response, taken apart.
struct gate_page_t {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // hop-by-hop and X-Zudid-* left out
    std::string body;                                          // de-chunked
};

// Parses the message of a GATE_PAGE reply. Returns false when it is no HTTP
// response (no status line with a three-digit code, no head end, a broken
// chunked body); *page is then unspecified.
[[nodiscard]] bool gate_parse_page(std::string_view message, gate_page_t* page);

// Status for the plain form (Caddy, Traefik, Envoy): the page's own when it is
// 300 or more (a redirect or an error page), else 403: a 2xx would let the
// request through.
int gate_plain_status(int page_status);

// Data of a chunked body; false when it is malformed or ends early.
[[nodiscard]] bool gate_dechunk(std::string_view chunked, std::string* data);

// Bytes a page occupies in the store (body, headers, bookkeeping).
size_t gate_page_size(const gate_page_t& page);

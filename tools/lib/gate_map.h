// zeb-zudid-gate: a proxy's check request turned into the HTTP head, client
// address and user of one request message for the daemon. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gate_options.h"

// One header of the check request as the HTTP layer parsed it.
struct gate_header_t {
    std::string_view name;
    std::string_view value;
};

// The check request as it arrived from the proxy.
struct gate_check_t {
    std::string_view method;  // of the check request itself
    std::string_view target;  // its request target (path and query)
    const gate_header_t* headers = nullptr;
    size_t header_count = 0;
    uint32_t peer = 0;        // IPv4 of the connecting proxy, network byte order
    bool peer_local = false;  // came over the Unix socket: the proxy is local
};

// What goes into the request message.
struct gate_mapped_t {
    std::string http_text;     // request line, Host, copied headers, empty line
    uint32_t client_addr = 0;  // network byte order; 0 when unknown or IPv6
    std::string username;      // at most 40 characters
    std::string dom;           // at most 30 characters
};

constexpr int GATE_MAP_OK = 0;
constexpr int GATE_MAP_BAD = -1;  // *why names the fault; nothing of the input is in it

// Builds *out from check. The URL is scheme://host[:port]path?query from
// X-Original-URI / X-Forwarded-Uri (else the target less options.path_prefix),
// X-Original-Method / X-Forwarded-Method (else the check's method),
// X-Forwarded-Host (else Host) and X-Forwarded-Proto (else http). Every field is
// checked for length and characters; on GATE_MAP_BAD *out is unspecified.
[[nodiscard]] int gate_map_request(const gate_options_t& options, const gate_check_t& check, gate_mapped_t* out,
                                   const char** why);

// Value of the first header called name (case ignored), or null.
const std::string_view* gate_find_header(const gate_check_t& check, std::string_view name);

// The client from the X-Forwarded-For values of check: from the right, the first
// address that is not a trusted proxy; the peer itself when it is not trusted.
// 0 when that entry is not an IPv4 address.
uint32_t gate_client_addr(const gate_options_t& options, const gate_check_t& check);

// The user name of an "Authorization: Basic" value, or "" when it is none.
std::string gate_basic_user(std::string_view authorization);

// Whether a and b are the same header name or token, ASCII case ignored.
bool gate_same_name(std::string_view a, std::string_view b);

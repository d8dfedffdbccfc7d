// zeb-zudid-gate: a proxy's check request turned into the HTTP head, client
// address and user of one request message for the daemon. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gate/gate_options.h"

// One header of the check request as the HTTP layer parsed it.
struct gate_header_t {
    std::string_view name;
    std::string_view value;
};

// Which headers of a check the gate believes: only those the proxy of its path
// sets itself, overwriting what the client sent. Every other header of the check
// is the client's, and the client's word names no request.
struct gate_proxy_row_t {
    const char* path;        // the check's path; null: under --path-prefix (Envoy)
    const char* method;      // header naming the method; null: the check's own method
    const char* uri;         // header naming path and query; null: the check's target less the prefix
    const char* host;        // header naming the host, required
    bool host_from_check;    // `host` empty: the check's own Host, which the proxy then names
    const char* port;        // header naming the port the request came to, or null
    const char* proto;       // header naming the scheme (https, else http)
    bool user;               // --user-header believed: the proxy's example sets or clears it
    bool nginx_form;         // answered in the nginx form (403 and a token)
    const char* user_field;  // header naming the user whatever --user-header says, or null
};

// The row of a check path ("/auth/nginx", "/auth/caddy", "/auth/traefik"), or null.
const gate_proxy_row_t* gate_proxy_for_path(std::string_view path);
// The row of checks under --path-prefix (Envoy's ext_authz).
const gate_proxy_row_t* gate_proxy_prefixed();
// The row of HAProxy's SPOP checks. HAProxy sends fields, not headers: the
// listener hands them over as headers of these names (":method", ":authority",
// ":path", ":scheme", ":user"), which no HTTP head can carry, so the fields go
// through the same checks as a proxy's headers.
const gate_proxy_row_t* gate_proxy_spop();

// The check request as it arrived from the proxy.
struct gate_check_t {
    const gate_proxy_row_t* proxy = nullptr;  // what to believe; never null
    std::string_view method;                  // of the check request itself
    std::string_view target;                  // its request target (path and query)
    const gate_header_t* headers = nullptr;
    size_t header_count = 0;
    uint32_t peer = 0;        // IPv4 of the connecting proxy, network byte order
    bool peer_local = false;  // came over the Unix socket: the proxy is local
    size_t line_max = 4095;   // longest head line the daemon takes (its configuration)
};

// What goes into the request message.
struct gate_mapped_t {
    std::string http_text;     // request line, Host, copied headers, empty line
    uint32_t client_addr = 0;  // network byte order; 0 when unknown or IPv6
    std::string username;      // at most 40 characters
    std::string dom;           // at most 30 characters
};

constexpr int GATE_MAP_OK = 0;
constexpr int GATE_MAP_BAD = -1;       // 400; *why names the fault; nothing of the input is in it
constexpr int GATE_MAP_TOO_LONG = -2;  // 414: the URL is over --max-url-bytes or the daemon's line

// Builds *out from check. The URL is scheme://host[:port]path?query, every part
// from the headers check.proxy names (a header of another proxy's set is never
// read). Every field is checked for length and characters; the request line must
// fit check.line_max, and a copied header that does not is left out. On an error
// *out is unspecified.
[[nodiscard]] int gate_map_request(const gate_options_t& options, const gate_check_t& check, gate_mapped_t* out,
                                   const char** why);

// Whether gate_map_request reads headers called name (case ignored): the
// proxies' own, Host, Authorization, X-Forwarded-For, the user and copied ones.
// The HTTP layer keeps only these.
bool gate_map_reads(const gate_options_t& options, std::string_view name);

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

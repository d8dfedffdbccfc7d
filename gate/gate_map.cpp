// zeb-zudid-gate: check request to request message.
#include "gate/gate_map.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>

#include "base64/base64.h"
#include "parent/text.h"

namespace {

// Largest HTTP text a message of the default input buffer (32768) carries:
// the 96-byte head and the NUL come off. A larger one would end the daemon.
constexpr size_t HTTP_TEXT_MAX = 32768 - 96 - 1;
constexpr size_t METHOD_MAX = 20;
constexpr size_t HOST_MAX = 255;
constexpr size_t USER_MAX = 40;
constexpr size_t COPIED_VALUE_MAX = 4096;

bool is_token(std::string_view v, size_t max)
{
    if (v.empty() || v.size() > max) {
        return false;
    }
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Host names, IPv4 and bracketed IPv6 literals, with an optional port.
bool is_host(std::string_view v)
{
    if (v.empty() || v.size() > HOST_MAX) {
        return false;
    }
    for (char c : v) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == ':' || c == '[' || c == ']' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Appends a path and query: bytes above 0x7e are percent-encoded (clients do
// send raw UTF-8); spaces and control bytes make it unusable.
bool append_uri(std::string* out, std::string_view uri)
{
    static const char HEX[] = "0123456789ABCDEF";
    for (unsigned char c : uri) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
        if (c > 0x7e) {
            out->push_back('%');
            out->push_back(HEX[c >> 4]);
            out->push_back(HEX[c & 15]);
        } else {
            out->push_back((char)c);
        }
    }
    return true;
}

// A copied line must fit the daemon's line buffer, or the whole check would be refused.
bool value_copyable(std::string_view name, std::string_view v, size_t line_max)
{
    if (v.size() > COPIED_VALUE_MAX || name.size() + 2 + v.size() > line_max) {
        return false;
    }
    for (unsigned char c : v) {
        if (c == '\r' || c == '\n' || c == '\0') {
            return false;
        }
    }
    return true;
}

// Headers the gate writes itself or that would change how the daemon frames the head.
bool never_copied(std::string_view name)
{
    return gate_same_name(name, "Host") || gate_same_name(name, "Content-Length") ||
           gate_same_name(name, "Transfer-Encoding");
}

bool user_ok(std::string_view user)
{
    if (user.size() > USER_MAX) {
        return false;
    }
    for (unsigned char c : user) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool addr_trusted(const gate_options_t& options, uint32_t addr)
{
    for (uint32_t t : options.trusted_proxies) {
        if (t == addr) {
            return true;
        }
    }
    return false;
}

// Appends ":port" when port names one the scheme does not imply and host has none.
bool append_port(std::string* host, std::string_view port, bool https)
{
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
        return false;
    }
    size_t bracket = host->rfind(']');
    size_t colon = host->rfind(':');
    bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
    if (!has_port && n != (https ? 443u : 80u)) {
        host->append(":").append(port);
    }
    return true;
}

// The value of the proxy's header called name, trimmed, into *value (empty when
// absent or name is null). False when the header is repeated: the proxy sets one,
// so a second came from elsewhere and neither can be believed.
bool proxy_value(const gate_check_t& check, const char* name, std::string_view* value)
{
    *value = std::string_view();
    bool seen = false;
    for (size_t i = 0; name != nullptr && i < check.header_count; i++) {
        if (gate_same_name(check.headers[i].name, name)) {
            if (seen) {
                return false;
            }
            seen = true;
            *value = trim(check.headers[i].value);
        }
    }
    return true;
}

// nginx replaces a client's header of a name it sets; Caddy and Traefik set
// their X-Forwarded-* over the client's. Envoy sends the client's method and
// path as the check's own, and its Host.
const gate_proxy_row_t PROXY_ROWS[] = {
    {"/auth/nginx", "X-Original-Method", "X-Original-URI", "X-Forwarded-Host", false, "X-Forwarded-Port",
     "X-Forwarded-Proto", true, true, nullptr},
    {"/auth/caddy", "X-Forwarded-Method", "X-Forwarded-Uri", "X-Forwarded-Host", true, nullptr, "X-Forwarded-Proto",
     true, false, nullptr},
    {"/auth/traefik", "X-Forwarded-Method", "X-Forwarded-Uri", "X-Forwarded-Host", false, nullptr, "X-Forwarded-Proto",
     false, false, nullptr},
};
const gate_proxy_row_t PREFIXED_ROW = {nullptr, nullptr, nullptr, "Host", false, nullptr, "X-Forwarded-Proto",
                                       false,   false,   nullptr};
const gate_proxy_row_t SPOP_ROW = {nullptr, ":method", ":path", ":authority", false,
                                   nullptr, ":scheme", false,   false,        ":user"};

}  // namespace

const gate_proxy_row_t* gate_proxy_for_path(std::string_view path)
{
    for (const gate_proxy_row_t& r : PROXY_ROWS) {
        if (path == r.path) {
            return &r;
        }
    }
    return nullptr;
}

const gate_proxy_row_t* gate_proxy_prefixed() { return &PREFIXED_ROW; }

const gate_proxy_row_t* gate_proxy_spop() { return &SPOP_ROW; }

bool gate_map_reads(const gate_options_t& options, std::string_view name)
{
    static const char* const FIXED[] = {"Host", "Authorization", "X-Forwarded-For"};
    for (const char* f : FIXED) {
        if (gate_same_name(name, f)) {
            return true;
        }
    }
    for (const gate_proxy_row_t& r : PROXY_ROWS) {
        for (const char* h : {r.method, r.uri, r.host, r.port, r.proto}) {
            if (h != nullptr && gate_same_name(name, h)) {
                return true;
            }
        }
    }
    if (gate_same_name(name, PREFIXED_ROW.proto) || gate_same_name(name, options.user_header)) {
        return true;
    }
    for (const std::string& copied : options.copy_headers) {
        if (gate_same_name(name, copied)) {
            return true;
        }
    }
    return false;
}

const std::string_view* gate_find_header(const gate_check_t& check, std::string_view name)
{
    for (size_t i = 0; i < check.header_count; i++) {
        if (gate_same_name(check.headers[i].name, name)) {
            return &check.headers[i].value;
        }
    }
    return nullptr;
}

uint32_t gate_client_addr(const gate_options_t& options, const gate_check_t& check)
{
    if (!check.peer_local && !addr_trusted(options, check.peer)) {
        return check.peer;
    }
    uint32_t found = check.peer;
    // Later headers and later elements are nearer to us: walk from the right.
    for (size_t h = check.header_count; h-- > 0;) {
        if (!gate_same_name(check.headers[h].name, "X-Forwarded-For")) {
            continue;
        }
        std::string_view list = check.headers[h].value;
        while (!list.empty()) {
            size_t comma = list.rfind(',');
            std::string_view entry = trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
            list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
            char text[16];
            struct in_addr in;
            if (entry.size() >= sizeof(text)) {
                return 0;
            }
            memcpy(text, entry.data(), entry.size());
            text[entry.size()] = '\0';
            if (inet_pton(AF_INET, text, &in) != 1) {
                return 0;  // IPv6 or garbage: the record has no place for it
            }
            found = in.s_addr;
            if (!addr_trusted(options, found)) {
                return found;
            }
        }
    }
    return found;
}

std::string gate_basic_user(std::string_view authorization)
{
    std::string_view v = trim(authorization);
    if (v.size() < 6 || !gate_same_name(v.substr(0, 6), "Basic ")) {
        return "";
    }
    v = trim(v.substr(6));
    // user:password of at most 40 + 1 + a long password; longer is not ours to guess at.
    if (v.empty() || v.size() > 1024) {
        return "";
    }
    std::string text(v);
    int len = 0;
    const char* plain = Base64_Decode(text.c_str(), &len);
    if (plain == nullptr || len <= 0) {
        return "";
    }
    std::string_view decoded(plain, (size_t)len);
    size_t colon = decoded.find(':');
    std::string user(decoded.substr(0, colon));
    // The decoder's area held the password: clear it.
    memset(const_cast<char*>(plain), 0, (size_t)len);
    return user;
}

int gate_map_request(const gate_options_t& options, const gate_check_t& check, gate_mapped_t* out, const char** why)
{
    const gate_proxy_row_t& p = *check.proxy;
    std::string_view method = check.method, host, proto, port, uri, check_host;
    if (!(p.method == nullptr || proxy_value(check, p.method, &method)) || !proxy_value(check, p.host, &host) ||
        !proxy_value(check, p.proto, &proto) || !proxy_value(check, p.port, &port) ||
        !proxy_value(check, p.uri, &uri) || !proxy_value(check, "Host", &check_host)) {
        *why = "a header of the proxy is repeated";
        return GATE_MAP_BAD;
    }
    if (!is_token(method, METHOD_MAX)) {
        *why = method.empty() ? "no method" : "bad method";
        return GATE_MAP_BAD;
    }
    // The whole value: a list would name one host here and another to the proxy's router.
    if (host.empty() && p.host_from_check) {
        host = check_host;
    }
    if (!is_host(host)) {
        *why = host.empty() ? "no host" : "bad host";
        return GATE_MAP_BAD;
    }
    bool https = gate_same_name(proto, "https");
    std::string authority(host);
    if (!port.empty() && !append_port(&authority, port, https)) {
        *why = "bad port";
        return GATE_MAP_BAD;
    }

    if (p.uri == nullptr) {
        uri = check.target;
        size_t cut = options.path_prefix.size();
        uri.remove_prefix(uri.substr(0, cut) == options.path_prefix ? cut : 0);
        if (uri.empty() || uri[0] == '?') {
            uri = uri.empty() ? "/" : uri;  // Envoy's prefix alone: the site's root
        }
    }
    if (uri.empty()) {
        *why = "no URI";
        return GATE_MAP_BAD;
    }

    std::string& t = out->http_text;
    t.clear();
    t.append(method).append(" ").append(https ? "https://" : "http://").append(authority);
    if (uri[0] != '/') {
        if (p.uri != nullptr) {
            *why = "bad URI";
            return GATE_MAP_BAD;
        }
        t.push_back('/');
    }
    if (!append_uri(&t, uri)) {
        *why = "bad URI";
        return GATE_MAP_BAD;
    }
    size_t url_size = t.size() - method.size() - 1;
    t.append(" HTTP/1.1");
    // Refused for its length by the daemon, a URL would get the failure policy,
    // which may be "allow": it is refused here instead, always.
    if (url_size > (size_t)options.max_url_bytes || t.size() > check.line_max) {
        *why = "URL too long";
        return GATE_MAP_TOO_LONG;
    }
    t.append("\r\nHost: ").append(authority).append("\r\n");
    for (const std::string& name : options.copy_headers) {
        if (never_copied(name)) {
            continue;
        }
        for (size_t i = 0; i < check.header_count; i++) {
            const gate_header_t& x = check.headers[i];
            if (gate_same_name(x.name, name) && value_copyable(name, x.value, check.line_max)) {
                t.append(name).append(": ").append(x.value).append("\r\n");
            }
        }
    }
    t.append("\r\n");
    if (t.size() > HTTP_TEXT_MAX) {
        *why = "request head too large";
        return GATE_MAP_BAD;
    }

    out->client_addr = gate_client_addr(options, check);
    out->dom.clear();
    out->username.clear();
    if (p.user_field != nullptr) {
        std::string_view user;
        if (!proxy_value(check, p.user_field, &user)) {
            *why = "the user is repeated";
            return GATE_MAP_BAD;
        }
        out->username = std::string(user);
    } else if (options.user_header.empty()) {
        const std::string_view* h = gate_find_header(check, "Authorization");
        out->username = h != nullptr ? gate_basic_user(*h) : std::string();
    } else if (p.user) {
        std::string_view user;
        if (!proxy_value(check, options.user_header.c_str(), &user)) {
            *why = "a header of the proxy is repeated";
            return GATE_MAP_BAD;
        }
        out->username = std::string(user);
    }
    if (!user_ok(out->username)) {
        out->username.clear();
        *why = "bad or too long user name";
        return GATE_MAP_BAD;
    }
    return GATE_MAP_OK;
}

bool gate_same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        x = (x >= 'A' && x <= 'Z') ? (char)(x + 32) : x;
        y = (y >= 'A' && y <= 'Z') ? (char)(y + 32) : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

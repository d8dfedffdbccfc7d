// zeb-zudid-gate's command line and the daemon configuration it reads.
#include "gate/gate_options.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "config/config.h"
#include "parent/parent_client.h"

const char GATE_USAGE[] =
    "usage: zeb-zudid-gate [options] CONFIG\n"
    "  Forward-auth service for nginx auth_request, Caddy forward_auth, Traefik\n"
    "  ForwardAuth and Envoy ext_authz: starts zeb-zudid CONFIG as its child and\n"
    "  asks it about every request the proxy checks.\n"
    "  --listen HOST:PORT      where to serve HTTP (127.0.0.1:8089); HOST must be IPv4\n"
    "  --listen unix:PATH      serve on a Unix socket instead\n"
    "  --daemon PATH           the zeb-zudid to start (default: beside this program)\n"
    "  --kind 2|0              2: filter servers only (default); 0: filter, then virus\n"
    "  --on-error deny|allow   answer when the daemon cannot decide (deny: 503)\n"
    "  --max-in-flight N       requests at the daemon at once (icap_max_event_num)\n"
    "  --deadline-ms N         longest wait for the daemon's reply (default: the\n"
    "                          daemon's longest wait from CONFIG + 1000, at most 55000)\n"
    "  --client-timeout SEC    slow or idle client connections are closed (30)\n"
    "  --max-connections N     client connections at once; more get 503 (10000)\n"
    "  --head-timeout SEC      a request head must be complete this long after its\n"
    "                          first byte, else 408 (10)\n"
    "  --max-header-bytes N    request line and headers of one request (1114112:\n"
    "                          Caddy's 1 MiB and the headers it adds)\n"
    "  --max-url-bytes N       longest URL passed to the daemon (8192)\n"
    "  --page-store-bytes N    block pages kept for nginx (8388608)\n"
    "  --page-ttl SEC          how long a block page is kept (30)\n"
    "  --restart-max-ms N      longest pause between daemon restarts (30000)\n"
    "  --trust-proxy A.B.C.D   believe X-Forwarded-For from this peer (repeatable;\n"
    "                          default 127.0.0.1)\n"
    "  --user-header NAME      take the user from this header (default: Authorization Basic)\n"
    "  --copy-header NAME      client header passed on (repeatable; default User-Agent,\n"
    "                          Accept, Accept-Language, Referer)\n"
    "  --path-prefix PATH      checks under PATH take the client's method and path\n"
    "                          from the check itself (Envoy's path_prefix)\n"
    "  --spoe-listen HOST:PORT also serve HAProxy's SPOE over SPOP here (or unix:PATH)\n"
    "  --spoe-message NAME     the SPOE message answered (check-request)\n"
    "  --spoe-page-max N       largest block page body sent inline in the ACK (8192)\n"
    "  -h, --help              print this text; --version prints the version\n"
    "Paths served: /auth/nginx, /auth/caddy, /auth/traefik (a check, each believing\n"
    "only the headers its proxy sets), /_block/TOKEN, /healthz, /metrics; any other\n"
    "path is 404. See zeb-zudid-gate(8).\n";

gate_options_t gate_options_default()
{
    gate_options_t o;
    uint32_t loopback = 0;
    if (parent_parse_addr("127.0.0.1", &loopback)) {
        o.trusted_proxies.push_back(loopback);
    }
    o.copy_headers = {"User-Agent", "Accept", "Accept-Language", "Referer"};
    return o;
}

namespace {

bool read_int(std::string_view text, long lo, long hi, long* out)
{
    long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

// A header name: the token characters of RFC 9110, at most 64 of them.
bool header_name_ok(std::string_view name)
{
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == '\0') {
            return false;
        }
    }
    return true;
}

// HOST:PORT or unix:PATH into *host and *port, or *unix_path.
bool parse_address(const std::string& v, std::string* host, int* port_out, std::string* unix_path)
{
    if (v.rfind("unix:", 0) == 0) {
        *unix_path = v.substr(5);
        return !unix_path->empty() && unix_path->size() < 100;
    }
    size_t colon = v.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    long port = 0;
    uint32_t addr = 0;
    std::string name = v.substr(0, colon);
    if (!read_int(std::string_view(v).substr(colon + 1), 0, 65535, &port) || !parent_parse_addr(name.c_str(), &addr)) {
        return false;
    }
    *host = name;
    *port_out = (int)port;
    unix_path->clear();
    return true;
}

struct number_row_t {
    const char* name;
    long lo, hi;
    long scale;  // the value is stored times this
};

const number_row_t NUMBER_ROWS[] = {
    {"--kind", 0, 2, 1},
    {"--max-in-flight", 1, GATE_IN_FLIGHT_MAX, 1},
    {"--deadline-ms", 1, 3600000, 1},
    {"--client-timeout", 1, 3600, 1},
    {"--head-timeout", 1, 3600, 1},
    {"--max-connections", 1, 1000000, 1},
    {"--max-header-bytes", 512, 16L << 20, 1},
    {"--max-url-bytes", 64, 30000, 1},
    {"--page-store-bytes", 0, 1L << 30, 1},
    {"--page-ttl", 1, 3600, 1000},
    {"--restart-max-ms", 10, 3600000, 1},
    {"--spoe-page-max", 0, 65536, 1},
};

void store_number(const std::string& name, long v, gate_options_t* o)
{
    if (name == "--kind") {
        o->kind = (int)v;
    } else if (name == "--max-in-flight") {
        o->max_in_flight = (int)v;
    } else if (name == "--deadline-ms") {
        o->deadline_ms = (int)v;
    } else if (name == "--client-timeout") {
        o->client_timeout_s = (int)v;
    } else if (name == "--max-connections") {
        o->max_connections = (int)v;
    } else if (name == "--head-timeout") {
        o->head_timeout_s = (int)v;
    } else if (name == "--max-header-bytes") {
        o->max_header_bytes = (int)v;
    } else if (name == "--max-url-bytes") {
        o->max_url_bytes = (int)v;
    } else if (name == "--page-store-bytes") {
        o->page_store_bytes = (size_t)v;
    } else if (name == "--page-ttl") {
        o->page_ttl_ms = (int)v;
    } else if (name == "--restart-max-ms") {
        o->restart_max_ms = (int)v;
    } else if (name == "--spoe-page-max") {
        o->spoe_page_max = (int)v;
    }
}

int usage_error(const std::string& what)
{
    fprintf(stderr, "zeb-zudid-gate: %s\n(try --help)\n", what.c_str());
    return 2;
}

}  // namespace

int gate_options_parse(int argc, char** argv, gate_options_t* o)
{
    bool trusted_given = false, copy_given = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.empty() || a[0] != '-') {
            if (!o->config.empty()) {
                return usage_error("unexpected argument: " + a);
            }
            o->config = a;
            continue;
        }
        const number_row_t* row = nullptr;
        for (const number_row_t& r : NUMBER_ROWS) {
            row = a == r.name ? &r : row;
        }
        bool text_option = a == "--listen" || a == "--daemon" || a == "--on-error" || a == "--trust-proxy" ||
                           a == "--user-header" || a == "--copy-header" || a == "--path-prefix" ||
                           a == "--spoe-listen" || a == "--spoe-message";
        if (row == nullptr && !text_option) {
            return usage_error("unknown option " + a);
        }
        if (i + 1 >= argc) {
            return usage_error(a + " needs a value");
        }
        std::string v = argv[++i];
        if (row != nullptr) {
            long n = 0;
            if (!read_int(v, row->lo, row->hi, &n) || (a == "--kind" && n == 1)) {
                return usage_error("bad value for " + a + ": " + v);
            }
            store_number(a, n * row->scale, o);
        } else if (a == "--listen") {
            if (!parse_address(v, &o->listen_host, &o->listen_port, &o->listen_unix)) {
                return usage_error("bad value for --listen: " + v + " (A.B.C.D:PORT or unix:PATH)");
            }
        } else if (a == "--spoe-listen") {
            if (!parse_address(v, &o->spoe_host, &o->spoe_port, &o->spoe_unix)) {
                return usage_error("bad value for --spoe-listen: " + v + " (A.B.C.D:PORT or unix:PATH)");
            }
        } else if (a == "--spoe-message") {
            if (v.empty() || v.size() > 64) {
                return usage_error("bad value for --spoe-message: " + v);
            }
            o->spoe_message = v;
        } else if (a == "--daemon") {
            o->daemon = v;
        } else if (a == "--on-error") {
            if (v != "deny" && v != "allow") {
                return usage_error("bad value for --on-error: " + v + " (deny or allow)");
            }
            o->on_error_allow = v == "allow";
        } else if (a == "--trust-proxy") {
            uint32_t addr = 0;
            if (!parent_parse_addr(v.c_str(), &addr)) {
                return usage_error("bad value for --trust-proxy: " + v + " (an IPv4 address)");
            }
            if (!trusted_given) {
                o->trusted_proxies.clear();
                trusted_given = true;
            }
            o->trusted_proxies.push_back(addr);
        } else if (a == "--user-header" || a == "--copy-header") {
            if (!header_name_ok(v)) {
                return usage_error("bad header name for " + a + ": " + v);
            }
            if (a == "--user-header") {
                o->user_header = v;
            } else {
                if (!copy_given) {
                    o->copy_headers.clear();
                    copy_given = true;
                }
                o->copy_headers.push_back(v);
            }
        } else if (a == "--path-prefix") {
            if (v.empty() || v[0] != '/') {
                return usage_error("bad value for --path-prefix: " + v + " (starts with /)");
            }
            o->path_prefix = v;
        }
    }
    if (o->config.empty()) {
        return usage_error("no configuration file given");
    }
    return 0;
}

int gate_read_daemon_conf(const std::string& path, gate_daemon_conf_t* out, std::string* why)
{
    config_reset();
    icap_servers_reset();
    int rc = config_load(path.c_str());
    if (rc != 0) {
        *why = rc == -1   ? "cannot open " + path
               : rc == -4 ? path + ": a line was rejected (zeb-zudid-checkconf " + path + " names it)"
                          : "cannot read " + path;
        config_reset();
        icap_servers_reset();
        return -1;
    }
    out->max_event_num = g_max_event_num;
    out->filter_in_use = g_used_icap_filter != 0;
    out->virus_in_use = g_used_icap_virus != 0;
    out->filter_servers = g_server_num;
    out->virus_servers = g_server2_num;
    out->socket_timer_ms = g_socket_timer;
    out->socket_v_timer_ms = g_socket_timer2;
    out->line_max = config_header_max() - 1;
    out->status_file = g_icap_status_file != nullptr ? g_icap_status_file : "";
    config_reset();
    icap_servers_reset();
    return 0;
}

int gate_daemon_longest_wait_ms(const gate_daemon_conf_t& conf, int kind)
{
    long ms = (1L + conf.filter_servers) * conf.socket_timer_ms;
    if (kind == 0 && conf.virus_in_use) {
        ms += (1L + conf.virus_servers) * conf.socket_v_timer_ms;
    }
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

int gate_deadline_ms(const gate_options_t& o, const gate_daemon_conf_t& conf)
{
    if (o.deadline_ms > 0) {
        return o.deadline_ms;
    }
    long ms = (long)gate_daemon_longest_wait_ms(conf, o.kind) + GATE_DEADLINE_MARGIN_MS;
    return ms > GATE_DEADLINE_CAP_MS ? GATE_DEADLINE_CAP_MS : (int)ms;
}

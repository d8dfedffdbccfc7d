// zeb-zudid-gate's settings: the command line, its defaults in one place, and
// what the gate learns from the daemon's configuration file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Without --deadline-ms the deadline follows the daemon's configuration: its
// stated longest wait plus a margin, which covers the pipe hop and a timer the
// daemon's loop serves a pass late (neither grows with the timers), capped below
// nginx's proxy_read_timeout (60 s by default) so the proxy still hears the answer.
constexpr int GATE_DEADLINE_MARGIN_MS = 1000;
constexpr int GATE_DEADLINE_CAP_MS = 55000;
constexpr int GATE_IN_FLIGHT_MAX = 65535;  // the id keeps the slot in 16 bits

struct gate_options_t {
    std::string config;  // the daemon's configuration file
    std::string daemon;  // the zeb-zudid binary; empty: beside this program
    std::string listen_host = "127.0.0.1";
    int listen_port = 8089;
    std::string listen_unix;  // a Unix socket path instead of host:port
    int kind = 2;             // 2 filter servers only, 0 filter then virus
    bool on_error_allow = false;
    int max_in_flight = 0;  // 0: the daemon's icap_max_event_num
    // 0: from the daemon's configuration (gate_deadline_ms)
    int deadline_ms = 0;
    int client_timeout_s = 30;    // slow or idle client connections
    int head_timeout_s = 10;      // from a head's first byte to its end
    int max_connections = 10000;  // client connections at once
    // Request line and headers of one request: Go's 1 MiB (+ 4 KiB) that Caddy
    // accepts, and the X-Forwarded-* it adds; nginx's 4 x 8 KiB fit well inside.
    int max_header_bytes = (1 << 20) + (64 << 10);
    int max_url_bytes = 8192;            // the URL rebuilt for the daemon
    size_t page_store_bytes = 8u << 20;  // block pages kept for nginx
    int page_ttl_ms = 30000;
    int restart_max_ms = 30000;  // longest back-off between daemon starts
    // Peers whose X-Forwarded-For is believed (IPv4, network byte order).
    std::vector<uint32_t> trusted_proxies;
    std::string user_header;                // e.g. Remote-User; empty: Authorization Basic
    std::vector<std::string> copy_headers;  // client headers copied into the rebuilt head
    std::string path_prefix;                // cut from the request path (Envoy's path_prefix)
    // The SPOP listener for HAProxy: off while spoe_port < 0 and spoe_unix is empty.
    std::string spoe_host = "127.0.0.1";
    int spoe_port = -1;
    std::string spoe_unix;
    std::string spoe_message = "check-request";  // the NOTIFY message answered
    int spoe_page_max = 8192;                    // a block page's body sent inline in the ACK
};

// The defaults: trusted 127.0.0.1, copied User-Agent, Accept, Accept-Language, Referer.
gate_options_t gate_options_default();

// Parses argv into *o (started from gate_options_default()). Returns 0, or 2
// after printing a usage error on stderr. --help and --version are the caller's.
int gate_options_parse(int argc, char** argv, gate_options_t* o);

extern const char GATE_USAGE[];

// What the gate takes from the daemon's configuration (read as the daemon reads it).
struct gate_daemon_conf_t {
    int max_event_num = 4000;
    bool filter_in_use = false;
    bool virus_in_use = false;
    int filter_servers = 0;
    int virus_servers = 0;
    int socket_timer_ms = 15000;
    int socket_v_timer_ms = 15000;
    // Longest line of a request head the daemon takes (main_request_header_max_size,
    // capped by main_parse_max_size, less the NUL); a longer line is refused with 10.
    int line_max = 4095;
    std::string status_file;  // empty: the daemon keeps none
};

// Reads path with the daemon's own reader. 0, or -1 with *why set.
int gate_read_daemon_conf(const std::string& path, gate_daemon_conf_t* out, std::string* why);

// The daemon's stated longest wait for one request of kind: per group it uses,
// one socket timer waiting for a full server plus one per server tried.
int gate_daemon_longest_wait_ms(const gate_daemon_conf_t& conf, int kind);

// The deadline per check: o.deadline_ms when given, else the daemon's longest
// wait for o.kind plus GATE_DEADLINE_MARGIN_MS, at most GATE_DEADLINE_CAP_MS.
int gate_deadline_ms(const gate_options_t& o, const gate_daemon_conf_t& conf);

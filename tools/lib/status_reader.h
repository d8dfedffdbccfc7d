// Reading a zeb-zudid status file: the samples of its Prometheus text, grouped
// per server, and the table zeb-zudid-status prints for a person.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

// One sample line: name{labels} value.
struct status_sample_t {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// The samples of text. False when a line is not a comment or a well-formed sample,
// or when the last line is not "# EOF" (a partly written file); *why says which.
bool status_parse(std::string_view text, std::vector<status_sample_t>* out, std::string* why);

// The figures of one server. Keys of v: the metric name without zeb_zudid_server_,
// followed by "/" and the value of its one extra label when it has one
// (state, kind, reason, quantile): "requests_sent_total", "state/in_service".
struct status_server_t {
    std::string group, server, service, istag;
    std::map<std::string, double> v;
    // The value for key, or fallback when the file has none.
    double get(const std::string& key, double fallback = 0) const;
};
// Servers in file order.
std::vector<status_server_t> status_servers(const std::vector<status_sample_t>& samples);
// A daemon-wide figure by its name without zeb_zudid_, or fallback.
double status_daemon(const std::vector<status_sample_t>& samples, const std::string& name, double fallback = 0);

// The table for a person: a head line with the daemon's figures, then one line per
// server with its state in words and latencies in milliseconds.
std::string status_table(const std::vector<status_sample_t>& samples);

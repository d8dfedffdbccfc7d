// Reading zeb-zudid status files: the samples of their Prometheus text, grouped
// per server, latency percentiles from the histograms, and the table
// zeb-zudid-status prints for a person.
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
// (state, kind, reason, le): "requests_sent_total", "state/in_service",
// "latency_seconds_bucket/0.001".
struct status_server_t {
    std::string group, server, service, istag;
    std::string transport;  // "tcp" or "tls" (zeb_zudid_server_info); empty in older files
    std::map<std::string, double> v;
    // The value for key, or fallback when the file has none.
    double get(const std::string& key, double fallback = 0) const;
};
// Servers in file order.
std::vector<status_server_t> status_servers(const std::vector<status_sample_t>& samples);
// A daemon-wide figure by its name without zeb_zudid_ (a sample with no label but
// pid), or fallback.
double status_daemon(const std::vector<status_sample_t>& samples, const std::string& name, double fallback = 0);

// A histogram: cumulative counts by upper bound in seconds, +Inf last.
using status_histogram_t = std::map<double, double>;
// The latency histogram of s (empty when the file has none).
status_histogram_t status_latency(const status_server_t& s);
// Adds h to *sum bucket by bucket (histograms of every daemon share their bounds).
void status_histogram_add(status_histogram_t* sum, const status_histogram_t& h);

// A percentile taken from a histogram as Prometheus's histogram_quantile() takes it:
// linear within the bucket that holds the rank.
struct status_quantile_t {
    double seconds;  // NaN when the histogram counts nothing
    int where;       // -1 within the first bucket, 1 beyond the last finite bound, else 0
};
status_quantile_t status_quantile(const status_histogram_t& h, double q);

// One status file as read.
struct status_file_t {
    std::string path;
    std::vector<status_sample_t> samples;
};
// Heartbeats after which a file counts as stale: its daemon writes it every 10 s.
constexpr double STATUS_STALE_SECONDS = 3 * 10;
// A TLS server's certificate that ends sooner than this gets a line in the table.
constexpr double STATUS_CERT_WARN_SECONDS = 14 * 86400;

// The table for a person, at most width columns wide (71 at least): per file a head (pid, age of
// the file, STALE when older than three heartbeats, the daemon's figures) and one
// line per server (state, connections open/idle/limit, requests sent, good replies,
// failures, latency percentiles in ms), with a line of details under a server that
// is out of service, has failed or has a certificate that ends within 14 days; then
// a total line over every server when there is more than one. now is the reader's
// clock (Unix time).
std::string status_table(const std::vector<status_file_t>& files, double now, int width = 80);

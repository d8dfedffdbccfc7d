// Reading a status file and making its table.
#include "status_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/codes.h"

namespace {

constexpr std::string_view kServerPrefix = "zeb_zudid_server_";
constexpr std::string_view kPrefix = "zeb_zudid_";

// Digits are allowed after the first character only: "p99" is a name, "99p" is not.
bool name_char(char c, bool first)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Reads a name at *p (within [*p, end)); empty when there is none.
std::string_view read_name(const char** p, const char* end)
{
    // The result points into the line being parsed, so it must be copied before that text goes
    // away.
    const char* start = *p;
    while (*p < end && name_char(**p, *p == start)) {
        (*p)++;
    }
    return {start, (size_t)(*p - start)};
}

// {name="value",...} at *p. False when malformed.
bool read_labels(const char** p, const char* end, std::map<std::string, std::string>* labels)
{
    (*p)++;  // '{'
    // The comma between labels is optional here and one after the last is accepted. When a name
    // comes twice, the later value replaces the earlier one.
    while (*p < end && **p != '}') {
        std::string_view name = read_name(p, end);
        // The length test comes first, so the two characters after the name are there when they
        // are compared with = and the quote.
        if (name.empty() || *p + 1 >= end || (*p)[0] != '=' || (*p)[1] != '"') {
            return false;
        }
        *p += 2;
        std::string value;
        while (*p < end && **p != '"') {
            if (**p == '\\') {
                if (++*p >= end) {
                    return false;
                }
                // A backslash followed by n becomes a line feed; any other escaped character
                // stands for itself, which covers the quote and the backslash.
                value.push_back(**p == 'n' ? '\n' : **p);
            } else {
                value.push_back(**p);
            }
            (*p)++;
        }
        if (*p >= end) {
            return false;
        }
        (*p)++;  // closing quote
        (*labels)[std::string(name)] = value;
        if (*p < end && **p == ',') {
            (*p)++;
        }
    }
    if (*p >= end) {
        return false;
    }
    (*p)++;  // '}'
    return true;
}

// True only when the whole text is a number. from_chars does not depend on the locale and accepts
// no leading plus sign, so "+Inf" has to be matched by hand.
bool read_value(std::string_view text, double* out)
{
    if (text == "NaN") {
        *out = NAN;
        return true;
    }
    if (text == "+Inf" || text == "-Inf") {
        *out = text[0] == '-' ? -INFINITY : INFINITY;
        return true;
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Expects a name, labels if any, one space and a value. On false *s may be partly filled, so
// status_parse drops it.
bool parse_sample(std::string_view line, status_sample_t* s)
{
    const char* p = line.data();
    const char* end = p + line.size();
    std::string_view name = read_name(&p, end);
    if (name.empty()) {
        return false;
    }
    s->name = std::string(name);
    if (p < end && *p == '{' && !read_labels(&p, end, &s->labels)) {
        return false;
    }
    if (p >= end || *p != ' ') {
        return false;
    }
    p++;
    // A timestamp after the value is allowed by the format; the daemon writes none.
    const char* value_end = p;
    // The value ends at the next space. A second space before it leaves an empty text, which
    // read_value refuses.
    while (value_end < end && *value_end != ' ') {
        value_end++;
    }
    return read_value({p, (size_t)(value_end - p)}, &s->value);
}

// Time of day in the local zone, with fractions of a second dropped; "?" when the time cannot be
// converted.
std::string clock_text(double t)
{
    time_t when = (time_t)t;
    struct tm tm;
    char buf[32];
    if (localtime_r(&when, &tm) == nullptr || strftime(buf, sizeof(buf), "%H:%M:%S", &tm) == 0) {
        return "?";
    }
    return buf;
}

std::string reason_word(int reason)
{
    const icap_reason_t* r = icap_reason(reason);
    // icap_reason gives null for a number it does not know, which is then shown as "code 99", for
    // example.
    return r != nullptr ? r->words : "code " + std::to_string(reason);
}

// Tests the states in a fixed order, the restore check first, so it is what shows if more than one
// is set. now is the time written in the file, not the present, so "check due" describes the
// moment the file was made. A server with none of the states gets "?".
std::string state_text(const status_server_t& s, double now)
{
    if (s.get("state/restore_check") == 1) {
        return "restore check since " + clock_text(s.get("check_since_timestamp_seconds"));
    }
    if (s.get("state/out_of_service") == 1) {
        double until = s.get("out_until_timestamp_seconds");
        return until <= now ? "out, check due" : "out until " + clock_text(until);
    }
    return s.get("state/in_service") == 1 ? "in service" : "?";
}

std::string ms_text(double seconds)
{
    // NaN stands for a latency that is absent: status_table passes it as the fallback.
    if (std::isnan(seconds)) {
        return "-";
    }
    char buf[32];
    // Two decimals below 10 ms and none above: 0.00456 s gives "4.56" and 0.25 s gives "250".
    snprintf(buf, sizeof(buf), seconds * 1000 < 10 ? "%.2f" : "%.0f", seconds * 1000);
    return buf;
}

std::string count_text(double v)
{
    char buf[32];
    // Prints large counters in full, without an exponent.
    snprintf(buf, sizeof(buf), "%.0f", v);
    return buf;
}

// Sum of the values whose key starts with prefix.
double sum_of(const status_server_t& s, const std::string& prefix)
{
    double sum = 0;
    // The map is sorted, so keys with the same prefix lie side by side: lower_bound finds the
    // first and the loop stops at the first that differs. The caller's "failures_total/" ends in a
    // slash so that a longer metric name does not match.
    for (auto it = s.v.lower_bound(prefix); it != s.v.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        sum += it->second;
    }
    return sum;
}

}  // namespace

// On false *out keeps the samples read before the fault, so the result must be checked before they
// are used.
bool status_parse(std::string_view text, std::vector<status_sample_t>* out, std::string* why)
{
    out->clear();
    std::string_view last;
    size_t at = 0;
    int lineno = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) {
            *why = "last line has no line end";
            return false;
        }
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        // Counts comments and empty lines too, so the number in *why matches what an editor shows.
        lineno++;
        // Remembered before comments are skipped, because "# EOF" is itself a comment line.
        // Anything after it, even an empty line, makes the final check fail.
        last = line;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        status_sample_t s;
        if (!parse_sample(line, &s)) {
            *why = "line " + std::to_string(lineno) + " is not a sample";
            return false;
        }
        out->push_back(std::move(s));
    }
    if (last != "# EOF") {
        *why = "no \"# EOF\" line at the end";
        return false;
    }
    return true;
}

double status_server_t::get(const std::string& key, double fallback) const
{
    auto it = v.find(key);
    return it == v.end() ? fallback : it->second;
}

// Gathers the samples of each group, server and service into one row. A sample without all three
// labels is left out.
std::vector<status_server_t> status_servers(const std::vector<status_sample_t>& samples)
{
    std::vector<status_server_t> out;
    // Holds positions in out rather than pointers, which would go stale when the vector grows.
    std::map<std::string, size_t> index;
    for (const status_sample_t& s : samples) {
        if (s.name.compare(0, kServerPrefix.size(), kServerPrefix) != 0) {
            continue;
        }
        auto g = s.labels.find("group"), sv = s.labels.find("server"), svc = s.labels.find("service");
        if (g == s.labels.end() || sv == s.labels.end() || svc == s.labels.end()) {
            continue;
        }
        std::string id = g->second + '\n' + sv->second + '\n' + svc->second;
        auto [it, added] = index.emplace(id, out.size());
        if (added) {
            // Filled by position, so this must follow the field order of status_server_t: group,
            // server, service, istag, v.
            out.push_back({g->second, sv->second, svc->second, "", {}});
        }
        status_server_t& row = out[it->second];
        std::string key = s.name.substr(kServerPrefix.size());
        for (const auto& [name, value] : s.labels) {
            if (name == "istag") {
                row.istag = value;
            } else if (name != "group" && name != "server" && name != "service") {
                // The sample zeb_zudid_server_replies_total with kind="204" is stored under
                // "replies_total/204". The istag label goes to its own field, so a changed tag
                // does not change the key.
                key += "/" + value;
            }
        }
        row.v[key] = s.value;
    }
    return out;
}

double status_daemon(const std::vector<status_sample_t>& samples, const std::string& name, double fallback)
{
    for (const status_sample_t& s : samples) {
        // Samples with labels are passed over. The lengths must match first, so that
        // "events_limit" (10 + 12 = 22 characters) cannot match a longer name that merely begins
        // the same way.
        if (s.labels.empty() && s.name.size() == kPrefix.size() + name.size() &&
            s.name.compare(0, kPrefix.size(), kPrefix) == 0 && s.name.compare(kPrefix.size(), name.size(), name) == 0) {
            return s.value;
        }
    }
    return fallback;
}

std::string status_table(const std::vector<status_sample_t>& samples)
{
    // Taken from the file, so that an old file is judged by its own time.
    double now = status_daemon(samples, "status_timestamp_seconds");
    char line[512];
    snprintf(line, sizeof(line), "zeb-zudid status of %s: received %s, written %s, waiting %s, events %s of %s\n\n",
             clock_text(now).c_str(), count_text(status_daemon(samples, "requests_received_total")).c_str(),
             count_text(status_daemon(samples, "replies_written_total")).c_str(),
             count_text(status_daemon(samples, "requests_waiting")).c_str(),
             count_text(status_daemon(samples, "events_in_use")).c_str(),
             count_text(status_daemon(samples, "events_limit")).c_str());
    std::string out = line;
    // The column titles go through the same format as the rows, which keeps them aligned. All
    // fields are strings, so numbers have to be turned into text first.
    static const char kRow[] = "%-6s %-21s %-10s %-25s %-10s %8s %8s %8s %8s %6s %6s %8s %8s %8s  %s\n";
    snprintf(line, sizeof(line), kRow, "GROUP", "SERVER", "SERVICE", "STATE", "CONN", "SENT", "204", "200", "OTHER",
             "FAIL", "TMO", "P50 ms", "P90 ms", "P99 ms", "LAST FAILURE");
    out += line;
    for (const status_server_t& s : status_servers(samples)) {
        // Open, idle and limit in one column, such as "3/1/8".
        std::string conn = count_text(s.get("connections_open")) + "/" + count_text(s.get("connections_idle")) + "/" +
                           count_text(s.get("connections_limit"));
        // Both kinds of reply that carry an HTTP message count under the 200 column; empty replies
        // and other ICAP statuses go under OTHER.
        double ok200 = s.get("replies_total/http_response") + s.get("replies_total/http_request");
        double other = s.get("replies_total/empty") + s.get("replies_total/icap_status");
        int last = (int)s.get("last_failure_reason");
        // Reason 0, also the fallback for a missing figure, means no failure is known and shows as
        // "-".
        std::string last_text =
            last == 0 ? "-" : reason_word(last) + " at " + clock_text(s.get("last_failure_timestamp_seconds"));
        snprintf(line, sizeof(line), kRow, s.group.c_str(), s.server.c_str(), s.service.c_str(),
                 state_text(s, now).c_str(), conn.c_str(), count_text(s.get("requests_sent_total")).c_str(),
                 count_text(s.get("replies_total/204")).c_str(), count_text(ok200).c_str(), count_text(other).c_str(),
                 count_text(sum_of(s, "failures_total/")).c_str(), count_text(s.get("timeouts_total")).c_str(),
                 ms_text(s.get("latency_seconds/0.5", NAN)).c_str(), ms_text(s.get("latency_seconds/0.9", NAN)).c_str(),
                 ms_text(s.get("latency_seconds/0.99", NAN)).c_str(), last_text.c_str());
        out += line;
    }
    return out;
}

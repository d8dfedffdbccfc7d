// Reading status files and making their table.
#include "parent/status_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <algorithm>
#include <cstring>

#include "core/codes.h"

namespace {

// Turns the text of status files into samples, the samples into one record per server, and those
// records into a table for a terminal. status_parse checks the text line by line and fills the
// samples; status_servers folds them into a map of figures for each server, while status_daemon
// looks up figures that belong to no server. status_table draws a head for each file, then rows
// and details from those records, and merges the histograms for a total line. Nothing is kept
// between calls, and the current time is passed in by the caller.
constexpr std::string_view kServerPrefix = "zeb_zudid_server_";
constexpr std::string_view kPrefix = "zeb_zudid_";

bool name_char(char c, bool first)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Reads a name at *p (within [*p, end)); empty when there is none.
std::string_view read_name(const char** p, const char* end)
{
    const char* start = *p;
    // *p == start holds for the first character only, which is how a leading digit is refused
    // while "p90" passes.
    while (*p < end && name_char(**p, *p == start)) {
        (*p)++;
    }
    return {start, (size_t)(*p - start)};
}

// {name="value",...} at *p. False when malformed.
bool read_labels(const char** p, const char* end, std::map<std::string, std::string>* labels)
{
    (*p)++;  // '{'
    // A comma is skipped when present, so one before the closing brace is accepted, and "{}" gives
    // no labels.
    while (*p < end && **p != '}') {
        std::string_view name = read_name(p, end);
        // The length test comes first because the two tests after it read both (*p)[0] and
        // (*p)[1].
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

bool read_value(std::string_view text, double* out)
{
    if (text == "NaN") {
        *out = NAN;
        return true;
    }
    // from_chars takes no leading plus sign, so the infinities are matched by their exact spelling
    // before it is tried.
    if (text == "+Inf" || text == "-Inf") {
        *out = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    auto r = std::from_chars(text.data(), text.data() + text.size(), *out);
    // The whole text must be used up: "12x" fails although from_chars reads 12 from it, and an
    // empty text fails too.
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Expects a name, optional labels directly after it, exactly one space and a value. On false *s
// may be partly filled, so the caller must drop it.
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
    // The value ends at the next space or at the line's end; what follows that space is not
    // checked.
    while (value_end < end && *value_end != ' ') {
        value_end++;
    }
    return read_value({p, (size_t)(value_end - p)}, &s->value);
}

std::string clock_text(double t)
{
    time_t when = (time_t)t;
    struct tm tm;
    char buf[32];
    // The time is shown in the local time zone, without a date; "?" stands for a time that cannot
    // be converted.
    if (localtime_r(&when, &tm) == nullptr || strftime(buf, sizeof(buf), "%H:%M:%S", &tm) == 0) {
        return "?";
    }
    return buf;
}

// A span of seconds in its two largest units: "45 s", "12m05s", "3h02m", "4d07h".
std::string span_text(double seconds)
{
    // Fractions are dropped, and negative spans and NaN become 0, since NaN > 0 is false.
    long s = seconds > 0 ? (long)seconds : 0;
    char buf[32];
    if (s < 60) {
        snprintf(buf, sizeof(buf), "%ld s", s);
    } else if (s < 3600) {
        snprintf(buf, sizeof(buf), "%ldm%02lds", s / 60, s % 60);
    } else if (s < 86400) {
        snprintf(buf, sizeof(buf), "%ldh%02ldm", s / 3600, s % 3600 / 60);
    } else {
        // The remainder is taken before the division: 367200 s is 4 days and 21600 s over, which
        // gives "4d06h".
        snprintf(buf, sizeof(buf), "%ldd%02ldh", s / 86400, s % 86400 / 3600);
    }
    return buf;
}

std::string reason_word(int reason)
{
    const icap_reason_t* r = icap_reason(reason);
    return r != nullptr ? r->words : "code " + std::to_string(reason);
}

// A count in at most width characters: 1234567 becomes "1.2M" where it must.
std::string count_text(double v, size_t width = 20)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.0f", v);
    static const char units[] = "kMGTPE";
    // Each round divides by 1000 and moves one unit up until the text fits. 1234567 at width 6
    // stops at "1235k"; at width 4 it goes on to "1.2M". When the units run out the text may still
    // be too wide.
    for (int u = 0; strlen(buf) > width && u < 6; u++) {
        v /= 1000;
        // From 9.95 on, one decimal would round to "10.0", so the decimal is dropped there: 9960
        // at width 3 becomes "10k".
        snprintf(buf, sizeof(buf), v < 9.95 ? "%.1f%c" : "%.0f%c", v, units[u]);
    }
    return buf;
}

// A percentile in milliseconds, for a column of five.
std::string ms_text(const status_quantile_t& q)
{
    // NaN is what status_quantile gives for a histogram that counts nothing.
    if (std::isnan(q.seconds)) {
        return "-";
    }
    if (q.where < 0) {
        return "<1";
    }
    char buf[32];
    double ms = q.seconds * 1000;
    // Four digits and a leading ">" fill the column, so from 10000 ms on whole seconds are shown:
    // 12.3 s reads "12s".
    if (ms >= 10000) {
        snprintf(buf, sizeof(buf), "%.0fs", q.seconds);
    } else {
        snprintf(buf, sizeof(buf), ms < 10 ? "%.1f" : "%.0f", ms);
    }
    // Beyond the last bound the bound is all that is known.
    return q.where > 0 ? std::string(">") + buf : buf;
}

// Sum of the values whose key starts with prefix.
double sum_of(const status_server_t& s, const std::string& prefix)
{
    double sum = 0;
    // The map is sorted, so keys with the prefix lie side by side and the loop can stop at the
    // first other key. Callers end the prefix with "/" so that a longer metric name starting the
    // same way is not counted.
    for (auto it = s.v.lower_bound(prefix); it != s.v.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        sum += it->second;
    }
    return sum;
}

double good_replies(const status_server_t& s) { return sum_of(s, "replies_total/"); }

std::string state_word(const status_server_t& s)
{
    // The restore check is tested first, so it wins when both flags are 1. A flag absent from the
    // file reads as 0, and with none set the state is "?".
    if (s.get("state/restore_check") == 1) {
        return "checking";
    }
    if (s.get("state/out_of_service") == 1) {
        return "OUT";
    }
    return s.get("state/in_service") == 1 ? "in service" : "?";
}

// What the row cannot show: the waiting time, the check, the last failure.
std::string details(const status_server_t& s, double now)
{
    std::string out;
    auto add = [&out](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
    if (s.get("state/restore_check") == 1) {
        add("restore check since " + clock_text(s.get("check_since_timestamp_seconds")));
    } else if (s.get("state/out_of_service") == 1) {
        double until = s.get("out_until_timestamp_seconds");
        // An end time that has passed, or is absent and so reads 0, means that no wait is left.
        add(until <= now ? "out of service, the next request checks it" : "out of service until " + clock_text(until));
    }
    // Reason 0, also what an absent figure gives, means there is no failure to report.
    int last = (int)s.get("last_failure_reason");
    if (last != 0) {
        add("last failure: " + reason_word(last) + " at " + clock_text(s.get("last_failure_timestamp_seconds")));
    }
    double timeouts = s.get("timeouts_total");
    if (timeouts > 0) {
        add(count_text(timeouts) + (timeouts == 1 ? " time-out" : " time-outs"));
    }
    double cert_end = s.get("cert_expiry_timestamp_seconds");
    // An expiry of 0 or an absent one adds nothing. One in the past makes the difference negative,
    // so it passes this test too and gets the "ended" wording.
    if (cert_end > 0 && cert_end - now < STATUS_CERT_WARN_SECONDS) {
        add(cert_end > now ? "certificate ends in " + span_text(cert_end - now)
                           : "certificate ended " + span_text(now - cert_end) + " ago");
    }
    return out;
}

// text cut to width with a '~' where it was cut; keep_end keeps its end (a path).
std::string fit(const std::string& text, size_t width, bool keep_end = false)
{
    if (text.size() <= width) {
        return text;
    }
    if (width == 0) {
        return "";
    }
    // The mark counts towards the width: "out of service" at 10 keeps nine characters, "out of
    // se~", and "/var/run/status" at 8 with keep_end becomes "~/status". Width is counted in
    // bytes.
    return keep_end ? "~" + text.substr(text.size() - (width - 1)) : text.substr(0, width - 1) + "~";
}

// The columns after the server's name; the name takes what is left of the width.
constexpr int kTail = 57;     // " STATE(10) CONN(7) SENT(6) OK(6) FAIL(5) P50(5) P90(5) P99(5)"
constexpr int kNameMin = 14;  // "FILTER SERVERS"; the table is never narrower than 71

// Used for a server's line and for the total line. Counts and latency stay as numbers so that they
// can be added up; state and conn are finished text.
struct row_t {
    std::string name, state, conn;
    double sent = 0, ok = 0, fail = 0;
    status_histogram_t latency;
};

std::string row_text(const row_t& r, size_t name_width)
{
    char line[512];
    // The widths in the format only pad and never cut, so the texts go through fit and the counts
    // through count_text first. The column widths must match those in head_text and add up to
    // kTail.
    snprintf(line, sizeof(line), "%-*s %-10s %-7s %6s %6s %5s %5s %5s %5s", (int)name_width,
             fit(r.name, name_width).c_str(), fit(r.state, 10).c_str(), fit(r.conn, 7).c_str(),
             count_text(r.sent, 6).c_str(), count_text(r.ok, 6).c_str(), count_text(r.fail, 5).c_str(),
             ms_text(status_quantile(r.latency, 0.5)).c_str(), ms_text(status_quantile(r.latency, 0.9)).c_str(),
             ms_text(status_quantile(r.latency, 0.99)).c_str());
    std::string out = line;
    out.erase(out.find_last_not_of(' ') + 1);
    return out + "\n";
}

std::string head_text(const std::string& group, size_t name_width)
{
    char line[256];
    snprintf(line, sizeof(line), "%-*s %-10s %-7s %6s %6s %5s %5s %5s %5s\n", (int)name_width,
             (group + " SERVERS").c_str(), "STATE", "CONN", "SENT", "OK", "FAIL", "P50ms", "P90ms", "P99ms");
    return line;
}

row_t server_row(const status_server_t& s)
{
    row_t r;
    r.name = s.server + "/" + s.service;
    r.state = state_word(s);
    // Open, idle and limit, not shortened here; row_text cuts the joined text to its column.
    r.conn = count_text(s.get("connections_open")) + "/" + count_text(s.get("connections_idle")) + "/" +
             count_text(s.get("connections_limit"));
    r.sent = s.get("requests_sent_total");
    r.ok = good_replies(s);
    r.fail = sum_of(s, "failures_total/");
    r.latency = status_latency(s);
    return r;
}

// The head of one file: where, which daemon, how old; then its daemon figures.
std::string file_head(const status_file_t& f, double now, size_t width)
{
    const auto& samples = f.samples;
    double written = status_daemon(samples, "status_timestamp_seconds");
    // Without a start time the write time stands in, so the daemon shows as up for "0 s".
    double start = status_daemon(samples, "start_time_seconds", written);
    // Negative when the file's time is ahead of now, which is shown as "0 s" and not as stale. A
    // file without a write time counts as written at 0 and so comes out stale.
    double age = now - written;
    std::string pid;
    // The pid is taken from the first sample that carries one.
    for (const status_sample_t& s : samples) {
        auto it = s.labels.find("pid");
        if (it != s.labels.end()) {
            pid = it->second;
            break;
        }
    }
    std::string facts = "pid " + (pid.empty() ? "?" : pid) + ", up " + span_text(written - start) + ", written " +
                        clock_text(written) + ", " + span_text(age < 0 ? 0 : age) + " ago";
    if (age > STATUS_STALE_SECONDS) {
        facts += ", STALE";
    }
    // The path and the facts on one line when they fit, else one line each.
    std::string out = f.path.size() + 2 + facts.size() <= width ? f.path + ": " + facts + "\n"
                                                                : fit(f.path, width, true) + "\n  " + facts + "\n";
    std::string counts = "received " + count_text(status_daemon(samples, "requests_received_total")) + ", written " +
                         count_text(status_daemon(samples, "replies_written_total")) + ", waiting " +
                         count_text(status_daemon(samples, "requests_waiting")) + ", events " +
                         count_text(status_daemon(samples, "events_in_use")) + " of " +
                         count_text(status_daemon(samples, "events_limit"));
    out += "  " + fit(counts, width - 2) + "\n";
    if (age > STATUS_STALE_SECONDS) {
        out += "  " + fit("STALE: not rewritten for " + span_text(age) + "; the daemon is dead or stuck", width - 2) +
               "\n";
    }
    return out;
}

}  // namespace

bool status_parse(std::string_view text, std::vector<status_sample_t>* out, std::string* why)
{
    // On a false return *out still holds the samples read before the failure.
    out->clear();
    std::string_view last;
    size_t at = 0;
    int lineno = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // Each line must end in a newline, so a file cut off in the middle of a line is refused
        // even if the part that is there would parse.
        if (nl == std::string_view::npos) {
            *why = "last line has no line end";
            return false;
        }
        std::string_view line = text.substr(at, nl - at);
        at = nl + 1;
        lineno++;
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
    // The marker must be the very last line: an empty line after it fails, as does an empty text.
    // Earlier in the text it is skipped like other comments.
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

std::vector<status_server_t> status_servers(const std::vector<status_sample_t>& samples)
{
    std::vector<status_server_t> out;
    // Maps a server's identity to its position in out, which keeps the rows in order of first
    // appearance while their samples may lie anywhere in the file.
    std::map<std::string, size_t> index;
    for (const status_sample_t& s : samples) {
        if (s.name.compare(0, kServerPrefix.size(), kServerPrefix) != 0) {
            continue;
        }
        auto g = s.labels.find("group"), sv = s.labels.find("server"), svc = s.labels.find("service");
        if (g == s.labels.end() || sv == s.labels.end() || svc == s.labels.end()) {
            continue;
        }
        // The separator keeps different triples apart that would otherwise join to the same text,
        // such as "a" + "bc" and "ab" + "c".
        std::string id = g->second + '\n' + sv->second + '\n' + svc->second;
        // out.size() is the position the new row will get from the push_back below; for a known
        // server emplace changes nothing and returns the stored position.
        auto [it, added] = index.emplace(id, out.size());
        if (added) {
            out.push_back({g->second, sv->second, svc->second, "", "", {}});
        }
        status_server_t& row = out[it->second];
        std::string key = s.name.substr(kServerPrefix.size());
        // Labels other than the identifying ones become part of the key, so
        // zeb_zudid_server_state{state="in_service"} is stored as "state/in_service". With several
        // such labels the values follow in order of label name.
        for (const auto& [name, value] : s.labels) {
            if (name == "istag") {
                row.istag = value;
            } else if (name == "transport") {
                row.transport = value;
            } else if (name != "group" && name != "server" && name != "service" && name != "pid") {
                key += "/" + value;
            }
        }
        // If a key comes twice for one server, the later sample replaces the earlier one.
        row.v[key] = s.value;
    }
    return out;
}

double status_daemon(const std::vector<status_sample_t>& samples, const std::string& name, double fallback)
{
    for (const status_sample_t& s : samples) {
        // Samples with further labels belong to a server or to one part of a figure, so they must
        // not answer for the whole daemon. The first match in file order wins.
        bool daemon_wide = s.labels.empty() || (s.labels.size() == 1 && s.labels.count("pid") == 1);
        if (daemon_wide && s.name.size() == kPrefix.size() + name.size() &&
            s.name.compare(0, kPrefix.size(), kPrefix) == 0 && s.name.compare(kPrefix.size(), name.size(), name) == 0) {
            return s.value;
        }
    }
    return fallback;
}

status_histogram_t status_latency(const status_server_t& s)
{
    static const std::string prefix = "latency_seconds_bucket/";
    status_histogram_t h;
    for (auto it = s.v.lower_bound(prefix); it != s.v.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        double le = 0;
        // Keys in s.v sort as text, "10" before "2"; turning the bound back into a number makes h
        // sort by size, which status_quantile relies on. NaN is kept out because it has no place
        // in the map's order.
        if (read_value(std::string_view(it->first).substr(prefix.size()), &le) && !std::isnan(le)) {
            h[le] = it->second;
        }
    }
    return h;
}

void status_histogram_add(status_histogram_t* sum, const status_histogram_t& h)
{
    // Cumulative counts can be added bound by bound only when both histograms have the same
    // bounds. A bound not yet in *sum starts at 0, so an empty *sum becomes a copy of h.
    for (const auto& [le, count] : h) {
        (*sum)[le] += count;
    }
}

status_quantile_t status_quantile(const status_histogram_t& h, double q)
{
    // The last bucket must be +Inf, as its cumulative count is the total that the rank is taken
    // from.
    if (h.empty() || !std::isinf(h.rbegin()->first) || h.rbegin()->second <= 0) {
        return {NAN, 0};
    }
    double rank = q * h.rbegin()->second;
    double lower = 0, below = 0;
    bool first = true;
    for (const auto& [le, count] : h) {
        // The second test passes over buckets that add nothing and keeps the divisor below above
        // 0. With counts 10 up to 0.001, 30 up to 0.01 and 40 up to +Inf, q = 0.5 gives rank 20
        // and 0.001 + 0.009 * 10 / 20 = 0.0055; q = 0.99 gives rank 39.6, which lies in the last
        // bucket, so the result is 0.01 with where = 1.
        if (count >= rank && count > below) {
            if (std::isinf(le)) {
                return {lower, 1};  // beyond the last bound: its bound is all that is known
            }
            return {lower + (le - lower) * (rank - below) / (count - below), first ? -1 : 0};
        }
        lower = le;
        below = count;
        first = false;
    }
    return {lower, 1};
}

std::string status_table(const std::vector<status_file_t>& files, double now, int width)
{
    // The comparison is made on ints, before the cast, so a negative width is raised to the
    // minimum instead of turning into a huge size_t.
    size_t w = width < kTail + kNameMin ? kTail + kNameMin : (size_t)width;
    // The name column is as wide as the longest name, within what the width leaves.
    size_t name_width = kNameMin;
    for (const status_file_t& f : files) {
        for (const status_server_t& s : status_servers(f.samples)) {
            name_width = std::max(name_width, s.server.size() + 1 + s.service.size());
        }
    }
    // w is at least kTail + kNameMin, so this unsigned subtraction cannot wrap. At width 80 a name
    // gets at most 22 columns.
    name_width = std::min(name_width, w - kTail - 1);
    std::string out;
    row_t total;
    int servers = 0, in_service = 0;
    double open = 0, idle = 0, limit = 0;
    for (const status_file_t& f : files) {
        if (!out.empty()) {
            out += "\n";
        }
        out += file_head(f, now, w);
        std::string group;
        for (const status_server_t& s : status_servers(f.samples)) {
            // A heading is printed whenever the group differs from the row before, so a group
            // whose servers are not adjacent in the file gets more than one.
            if (s.group != group) {
                group = s.group;
                std::string upper;
                for (char c : group) {
                    // toupper is defined only for unsigned char values and EOF, hence the cast for
                    // bytes that are negative as char.
                    upper.push_back((char)toupper((unsigned char)c));
                }
                out += head_text(upper, name_width);
            }
            row_t r = server_row(s);
            out += row_text(r, name_width);
            std::string more = details(s, now);
            if (!more.empty()) {
                out += "  " + fit(more, w - 2) + "\n";
            }
            servers++;
            in_service += s.get("state/in_service") == 1 ? 1 : 0;
            open += s.get("connections_open");
            idle += s.get("connections_idle");
            limit += s.get("connections_limit");
            total.sent += r.sent;
            total.ok += r.ok;
            total.fail += r.fail;
            // The total's percentiles come from the merged buckets, since percentiles of single
            // servers cannot be added or averaged.
            status_histogram_add(&total.latency, r.latency);
        }
    }
    // With a single server the total would only repeat its row.
    if (servers > 1) {
        total.name = files.size() == 1 ? "ALL SERVERS" : "ALL " + std::to_string(files.size()) + " DAEMONS";
        total.state = std::to_string(in_service) + " of " + std::to_string(servers) + " in";
        total.conn = count_text(open) + "/" + count_text(idle) + "/" + count_text(limit);
        out += "\n" + row_text(total, name_width);
    }
    return out;
}

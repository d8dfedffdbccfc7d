// zeb-zudid-checkconf [--strict] [--quiet] [--probe] [--gate] FILE: reads a configuration
// file with the daemon's own reader and key handler and tells a person what the
// daemon would make of it: every line that would stop start-up (with the message
// the daemon writes), every line it skips and why, what it accepts but reads
// differently from what was probably meant, the checks start-up makes after
// reading, the server tables and the settings. Unlike the daemon it does not
// stop at the first rejected line, so one run shows every fault.
//
// Exit status: 0 the daemon would start with this file, 1 it would not (or,
// with --strict, a warning was given), 2 usage error or a file that cannot be read.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "icap/icap.h"
#include "icap/tls.h"
#include "icap_frame.h"
#include "main/main.h"
#include "parse/parse.h"
#include "trace/trace.h"

constexpr int EXIT_STARTS = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

constexpr int ANALIZE_NOT_KEY = -1;
constexpr int ANALIZE_NO_VALUES = -2;
constexpr int ANALIZE_TOO_MANY = -3;

constexpr size_t SHOWN_LINE_MAX = 100;  // longer lines are cut in the report
constexpr int PROBE_TIMEOUT_MS = 3000;  // connect, and then the whole OPTIONS answer
constexpr size_t PROBE_HEAD_MAX = 16384;
constexpr int CERT_WARN_DAYS = 14;     // a certificate ending sooner is a warning of --probe
constexpr int GATE_LINE_NGINX = 8192;  // request line nginx takes by default (large_client_header_buffers 4 8k)

static const char USAGE[] =
    "usage: zeb-zudid-checkconf [--strict] [--quiet] [--probe] [--gate] FILE\n"
    "  Reads FILE as zeb-zudid would and reports, with line numbers, what stops\n"
    "  start-up, what is skipped and what is read differently from what it says.\n"
    "  --strict     warnings fail too (exit status 1)\n"
    "  --quiet      print only errors, warnings and skipped lines\n"
    "  --probe      also send OPTIONS to every configured server, one line each\n"
    "               (over TLS to a tls server, with its certificate shown)\n"
    "  --gate       FILE is for zeb-zudid-gate: also warn about a request-line\n"
    "               limit below the 8192 bytes nginx accepts\n"
    "  -h, --help   print this text; --version prints the version\n"
    "Exit status: 0 zeb-zudid would start, 1 it would not (or --strict and a\n"
    "warning), 2 usage error or an unreadable file.\n";

// One message the daemon would have written for a line.
struct checkconf_msg_t {
    const char* channel;  // "trace" or "system log"
    std::string text;
};

// What the trace file and the system log received; the system log arrives
// through its seam, the trace file is read back from a private folder.
struct checkconf_capture_t {
    std::string dir;
    long seen = 0;  // bytes of the trace file already taken
    std::vector<std::string> syslog_lines;
};

struct checkconf_t {
    const char* path = nullptr;
    bool strict = false;
    bool quiet = false;
    bool probe = false;
    bool gate = false;    // the file is zeb-zudid-gate's daemon configuration
    int errors = 0;       // lines and start-up checks that stop start-up
    int first_error = 0;  // line number where the daemon would stop reading
    int skipped = 0;
    int warnings = 0;
};

static checkconf_capture_t g_capture;

// ---------------------------------------------------------------- capture

static void checkconf_syslog(int, const char* text) { g_capture.syslog_lines.emplace_back(text); }

// Points the trace file into a fresh private folder and opens it at full mask.
// Returns 0, or -1 when no folder or trace file could be made.
static int capture_open()
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zeb-zudid-checkconf-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        return -1;
    }
    g_capture.dir = name.data();
    setenv("ZEB_ZUDID_TRACE_DIR", g_capture.dir.c_str(), 1);
    setenv("ZEB_ZUDID_MAIL_LOG", (g_capture.dir + "/mail_log").c_str(), 1);
    g_syslog = checkconf_syslog;
    trace_reset();
    trace_open(0xffffffffu);
    return trace_fileno() >= 0 ? 0 : -1;
}

static void capture_close()
{
    trace_close();
    if (!g_capture.dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_capture.dir, ec);
    }
}

// Removes a "hh:mm:ss.mmm: " time prefix when the line has one.
static std::string strip_time(const std::string& line)
{
    static const char shape[] = "00:00:00.000: ";
    size_t n = sizeof(shape) - 1;
    if (line.size() < n) {
        return line;
    }
    for (size_t i = 0; i < n; i++) {
        bool digit = shape[i] == '0';
        if (digit ? (line[i] < '0' || line[i] > '9') : line[i] != shape[i]) {
            return line;
        }
    }
    return line.substr(n);
}

// Reads what the trace file gained since the last call.
static std::string capture_trace_text()
{
    trace_flush();
    std::string out;
    FILE* f = fopen(trace_file_name(), "rb");
    if (f == nullptr) {
        return out;
    }
    if (fseek(f, g_capture.seen, SEEK_SET) == 0) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            out.append(buf, n);
        }
    }
    fclose(f);
    g_capture.seen += static_cast<long>(out.size());
    return out;
}

static std::string trim_line_end(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Messages written since the last call, without the handler's "config: " echo.
static std::vector<checkconf_msg_t> capture_take()
{
    std::vector<checkconf_msg_t> msgs;
    std::string text = capture_trace_text();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = strip_time(text.substr(pos, end - pos));
        if (line.rfind("config: ", 0) != 0 && !line.empty()) {
            msgs.push_back({"trace", line});
        }
        pos = end + 1;
    }
    for (const std::string& s : g_capture.syslog_lines) {
        msgs.push_back({"system log", trim_line_end(s)});
    }
    g_capture.syslog_lines.clear();
    return msgs;
}

// ---------------------------------------------------------------- report

// The piece as a person can read it: line end dropped, control bytes and
// anything outside printable ASCII as \\xNN, cut after SHOWN_LINE_MAX bytes.
static std::string shown_text(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    std::string s;
    for (size_t i = 0; i < line.size() && i < SHOWN_LINE_MAX; i++) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c >= 0x20 && c < 0x7f) {
            s.push_back(static_cast<char>(c));
        } else {
            static const char hex[] = "0123456789abcdef";
            s += "\\x";
            s.push_back(hex[c >> 4]);
            s.push_back(hex[c & 15]);
        }
    }
    if (line.size() > SHOWN_LINE_MAX) {
        s += "...";
    }
    return s;
}

// A value or key from the file inside a message: quoted and escaped like a line.
static std::string quoted(const char* text) { return "\"" + shown_text(text) + "\""; }

static void report(const checkconf_t* ck, int lineno, const char* kind, const std::string& what)
{
    if (lineno > 0) {
        printf("%s:%d: %s: %s\n", ck->path, lineno, kind, what.c_str());
    } else {
        printf("%s: %s: %s\n", ck->path, kind, what.c_str());
    }
}

static void report_detail(const std::string& text) { printf("    %s\n", text.c_str()); }

// A remark that is no problem: left out with --quiet.
static void report_note(const checkconf_t* ck, int lineno, const std::string& what, const std::string& shown)
{
    if (!ck->quiet) {
        report(ck, lineno, "note", what);
        report_detail("line: " + shown);
    }
}

static void report_msgs(const std::vector<checkconf_msg_t>& msgs)
{
    for (const checkconf_msg_t& m : msgs) {
        report_detail(std::string(m.channel) + ": " + m.text);
    }
}

static void report_warning(checkconf_t* ck, int lineno, const std::string& what)
{
    ck->warnings++;
    report(ck, lineno, "warning", what);
}

static void report_skip(checkconf_t* ck, int lineno, const std::string& why, const std::string& shown)
{
    ck->skipped++;
    report(ck, lineno, "skipped", why);
    report_detail("line: " + shown);
}

// ---------------------------------------------------------------- keys

// First word of a line: the key as written.
static std::string first_word(const char* line)
{
    size_t n = strcspn(line, " \t\r\n");
    return std::string(line, n);
}

static bool blank_or_comment(const char* line)
{
    const char* p = line + strspn(line, " \t\r\n");
    return *p == '\0' || *p == '#';
}

// Value of a run of decimal digits, or UINT64_MAX when it is longer than any
// setting holds; false when text is not digits only (the handler rejects those).
static bool digits_value(const char* text, uint64_t* out)
{
    size_t len = strlen(text);
    if (strspn(text, "0123456789") != len) {
        return false;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text, text + len, v);
    *out = len == 0 ? 0 : ec == std::errc::result_out_of_range ? UINT64_MAX : v;
    return true;
}

// What config_atoi stores for digits text (it wraps modulo 2^32).
static uint32_t stored_u32(const char* text)
{
    int v = 0;
    return config_atoi(text, &v) == 0 ? static_cast<uint32_t>(v) : 0u;
}

static bool switch_word(const char* value) { return strcasecmp(value, "on") == 0 || strcasecmp(value, "off") == 0; }

// The line a warning is about, with everything needed to word it.
struct checkconf_line_t {
    checkconf_t* ck;
    int lineno;
    const std::string& shown;
};

static void line_warning(const checkconf_line_t& l, const std::string& what)
{
    report_warning(l.ck, l.lineno, what);
    report_detail("line: " + l.shown);
}

static void check_switch(const checkconf_line_t& l, const char* field, const char* value)
{
    if (!switch_word(value)) {
        line_warning(l, std::string(field) + " " + quoted(value) + " is neither on nor off: it is read as off");
    }
}

// A number for a setting of limit at most; says what is stored when it does not fit.
static void check_number(const checkconf_line_t& l, const char* field, const char* value, uint64_t limit,
                         bool as_signed)
{
    uint64_t v = 0;
    if (!digits_value(value, &v) || v <= limit) {
        return;
    }
    uint32_t stored = stored_u32(value);
    std::string read = as_signed ? std::to_string(static_cast<int32_t>(stored)) : std::to_string(stored);
    line_warning(l, std::string(field) + " " + value + " does not fit: it is read as " + read);
}

// Sizes: number times a unit, as the handler computes them in 32 bits.
static void check_size(const checkconf_line_t& l, const config_key_t& key, int n, char** values)
{
    if (n == 2 && !config_size_unit_known(values[1])) {
        line_warning(l, "unit " + quoted(values[1]) + " is not bytes, KB, MB or GB: the number is taken as bytes");
    } else if (n > 2) {
        line_warning(l, "a unit counts only as the second of exactly two values: the number is taken as bytes");
    }
    uint64_t v = 0;
    if (!digits_value(values[0], &v)) {
        return;
    }
    uint64_t unit = n == 2 ? static_cast<uint64_t>(icap_config_Bytes_Units(values[1])) : 1u;
    uint64_t max = static_cast<uint64_t>(key.max);
    bool fits = v <= max && v * unit <= max;
    if (!fits) {
        int stored = static_cast<int>(stored_u32(values[0]) * static_cast<uint32_t>(unit));
        std::string written = n == 2 ? std::string(values[0]) + " " + values[1] : std::string(values[0]);
        line_warning(l, quoted(written.c_str()) + " does not fit: it is read as " + std::to_string(stored) + " bytes");
    }
}

// Why path cannot serve as trust anchors, or empty: the daemon loads it as a file
// of PEM certificates. Only its first PEM_LOOK_MAX bytes are looked at.
static std::string pem_certificates_why(const char* path)
{
    constexpr size_t PEM_LOOK_MAX = 1 << 20;
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        return std::string("cannot be read (") + strerror(errno) + ")";
    }
    std::string text;
    char buf[4096];
    size_t n;
    while (text.size() < PEM_LOOK_MAX && (n = fread(buf, 1, sizeof(buf), f)) > 0) {
        text.append(buf, n);
    }
    bool failed = ferror(f) != 0;
    int err = errno;
    fclose(f);
    if (failed) {
        return std::string("cannot be read (") + strerror(err) + ")";
    }
    return text.find("CERTIFICATE-----") == std::string::npos ? "holds no PEM certificate" : "";
}

// The option words after the values a server line needs: words the daemon ignores,
// TLS settings that do nothing or weaken the check, and a trust file it cannot read.
static void check_server_options(const checkconf_line_t& l, int group, const icap_server_t* added, int n, char** values)
{
    const char* line_key = group == 0 ? "icap_servers" : "icap_v_servers";
    int needed = config_server_values(group);
    std::string without_tls;  // the TLS words given on a line without "tls"
    for (int i = needed; i < n; i++) {
        if (values[i][0] == '#') {
            break;  // already reported as values that start no comment
        }
        const char* arg = "";
        server_option_t option = config_server_option(values[i], &arg);
        if (option == SERVER_OPT_UNKNOWN) {
            line_warning(l, "unknown option word " + quoted(values[i]) + " after the " + std::to_string(needed) +
                                " values of an " + line_key + " line: the daemon ignores it");
            continue;
        }
        if (option == SERVER_OPT_TLS_VERIFY && strcasecmp(arg, "on") != 0 && strcasecmp(arg, "off") != 0) {
            line_warning(l, "tls_verify " + quoted(arg) + " is neither on nor off: it is read as on");
        }
        if (option != SERVER_OPT_TLS && !sv_tls(added)) {
            std::string word(values[i], static_cast<size_t>(arg - values[i]));
            without_tls += (without_tls.empty() ? "" : ", ") + word;
        }
    }
    if (!without_tls.empty()) {
        line_warning(
            l, without_tls + " without the option word \"tls\": no effect, the server is spoken to over plain TCP");
        return;
    }
    if (!sv_tls(added)) {
        return;
    }
    if (added->tls_flags & SV_TLS_NO_VERIFY) {
        line_warning(l, "tls_verify=off: the server's certificate and name are not checked; for tests only");
    }
    if (added->tls_ca != nullptr) {
        std::string why = pem_certificates_why(added->tls_ca);
        if (!why.empty()) {
            line_warning(l, "tls_ca " + quoted(added->tls_ca) + " " + why + ": every TLS connect to this server fails");
        }
    }
    bool address = added->family == AF_INET || added->family == AF_INET6;
    if (address && added->tls_name == nullptr && !(added->tls_flags & SV_TLS_NO_VERIFY)) {
        report_note(l.ck, l.lineno,
                    std::string("no tls_name=: the certificate must hold the address ") + added->host +
                        " itself, or the name check fails",
                    l.shown);
    }
}

// The fields of a server line the daemon reads without complaint but not as written.
static void check_server_line(const checkconf_line_t& l, int group, int n, char** values)
{
    icap_server_t** table = group == 0 ? g_servers : g_servers2;
    int num = group == 0 ? g_server_num : g_server2_num;
    const icap_server_t* added = table[num - 1];
    std::string entry =
        std::string(group == 0 ? "icap_servers [" : "icap_v_servers [") + std::to_string(num - 1) + "] " + added->host;
    int quad[4];
    bool literal =
        config_dotted_quad(values[0], quad) && quad[0] <= 255 && quad[1] <= 255 && quad[2] <= 255 && quad[3] <= 255;
    if (added->family == AF_INET && !literal) {
        line_warning(l, "address " + quoted(values[0]) + " is not a dotted IPv4 address: it is read as " + added->host);
    }
    // The daemon starts all the same; the server then fails its connects until it resolves.
    if (added->family == AF_UNSPEC && !icap_resolve_now(const_cast<icap_server_t*>(added))) {
        line_warning(l, "name " + quoted(values[0]) + " does not resolve now (" + added->resolve_error +
                            "): its connects fail until it does");
    }
    uint64_t port = 0;
    if (digits_value(values[1], &port) && (port == 0 || port > 65535)) {
        line_warning(l, std::string("port ") + values[1] + " is outside 1 to 65535: it is read as " +
                            std::to_string(added->port));
    }
    // The limit is held in 16 bits, so 65536 is 0 as well.
    if (added->max == 0) {
        line_warning(l, entry + " has connection limit 0 and is never selected");
    }
    static const struct {
        int index;
        const char* field;
        bool filter_only;
    } switches[] = {{6, "allow204", false},
                    {7, "content_length", false},
                    {9, "x_forwarded_for", true},
                    {10, "keep_connect_host", true},
                    {11, "connect_index", true}};
    for (const auto& sw : switches) {
        if (sw.index < n && (group == 0 || !sw.filter_only)) {
            check_switch(l, sw.field, values[sw.index]);
        }
    }
    check_server_options(l, group, added, n, values);
}

// Warnings and notes on a line the handler has accepted.
static void check_accepted(const checkconf_line_t& l, const config_key_t& key, int auth_method_before, int n,
                           char** values)
{
    for (int i = 0; i < n; i++) {
        if (values[i][0] == '#') {
            line_warning(l, "\"#\" after a value starts no comment: " + quoted(values[i]) +
                                " and what follows are read as values");
            break;
        }
    }
    // The bounds are the key table's: what a setting holds as written.
    switch (key.kind) {
    case CONFIG_KIND_SWITCH: check_switch(l, key.name, values[0]); break;
    case CONFIG_KIND_NUMBER:
    case CONFIG_KIND_ONE_NUMBER:
    case CONFIG_KIND_NUMBER_U32:
        check_number(l, "number", values[0], static_cast<uint64_t>(key.max), key.type == CONFIG_TYPE_INT);
        break;
    case CONFIG_KIND_SIZE: check_size(l, key, n, values); break;
    case CONFIG_KIND_TEXT:
        if (strlen(values[0]) > static_cast<size_t>(key.size - 1)) {
            line_warning(l, "text is cut to its first " + std::to_string(key.size - 1) + " characters");
        }
        break;
    case CONFIG_KIND_SERVERS: check_server_line(l, key.size, n, values); break;
    case CONFIG_KIND_AUTH_HOST:
        if (auth_method_before != key.size) {
            report_note(
                l.ck, l.lineno,
                std::string("ignored: auth_method is not ") + (key.size == 1 ? "ldap" : "radius") + " before this line",
                l.shown);
        }
        break;
    case CONFIG_KIND_NO_EFFECT: report_note(l.ck, l.lineno, "accepted without effect", l.shown); break;
    case CONFIG_KIND_OTHER: break;
    }
}

// Edits (insert, delete, change, or swap of two neighbours) that turn a into b,
// letter case ignored; stops counting at limit + 1.
static size_t edit_distance(std::string_view a, std::string_view b, size_t limit)
{
    size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    if (gap > limit) {
        return limit + 1;
    }
    auto same = [](char x, char y) {
        return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
    };
    // Three rows of the table: i - 2, i - 1 and i.
    std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) {
        prev[j] = j;
    }
    for (size_t i = 1; i <= a.size(); i++) {
        row[0] = i;
        size_t best = row[0];
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
            row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                row[j] = std::min(row[j], before[j - 2] + 1);
            }
            best = std::min(best, row[j]);
        }
        if (best > limit) {
            return limit + 1;
        }
        std::swap(before, prev);
        std::swap(prev, row);
    }
    return std::min(prev[b.size()], limit + 1);
}

// The known key nearest to key, when it is near enough to be what was meant (a
// third of the key's letters at most); the first in table order on a tie. Null otherwise.
static const char* closest_key(const char* key)
{
    std::string_view written(key);
    size_t limit = written.size() / 3;
    size_t count = 0;
    const config_key_t* keys = config_key_table(&count);
    const char* best = nullptr;
    size_t best_distance = limit + 1;
    for (size_t i = 0; i < count; i++) {
        size_t d = edit_distance(written, keys[i].name, limit);
        if (d < best_distance) {
            best_distance = d;
            best = keys[i].name;
        }
    }
    return best;
}

// Hands one split line to its component, as the reader would, and reports the outcome.
static void check_key_line(checkconf_t* ck, int lineno, const std::string& shown, char* key, int n, char** values)
{
    const config_key_t* row = nullptr;
    config_key_class_t cls = config_key_lookup(key, &row);
    if (cls == CONFIG_KEY_NO_COMPONENT) {
        report_skip(ck, lineno, "no known prefix (icap_, auth_, main_) on key " + quoted(key), shown);
        return;
    }
    int auth_method_before = g_auth_method;
    capture_take();
    int rc = config_component(key)->handler(key, n, values);
    std::vector<checkconf_msg_t> msgs = capture_take();

    if (rc < 0) {
        ck->errors++;
        if (ck->first_error == 0) {
            ck->first_error = lineno;
        }
        report(ck, lineno, "error", "rejected; start-up stops here");
        report_detail("line: " + shown);
        report_msgs(msgs);
        return;
    }
    if (cls == CONFIG_KEY_UNKNOWN || cls == CONFIG_KEY_UNKNOWN_QUIET) {
        // Most likely a typo that would reach production unnoticed: a warning, so --strict fails.
        std::string what =
            "unknown key " + quoted(key) +
            (cls == CONFIG_KEY_UNKNOWN ? " (the daemon traces it and goes on)" : " (the daemon passes it in silence)");
        const char* near = closest_key(key);
        if (near != nullptr) {
            what += std::string("; did you mean ") + near + "?";
        }
        line_warning({ck, lineno, shown}, what);
        report_msgs(msgs);
        return;
    }
    check_accepted({ck, lineno, shown}, *row, auth_method_before, n, values);
}

// Splits one piece of the file as the reader does and reports it.
static void check_line(checkconf_t* ck, char* line, const config_piece_t& piece)
{
    std::string shown = shown_text(std::string_view(line, piece.len));
    char* key = nullptr;
    char* values[CONFIG_MAX_VALUES + 1];
    std::string written_key = first_word(line);
    int n = config_analize(line, &key, values);
    switch (n) {
    case ANALIZE_NOT_KEY:
        if (line[0] == ' ' || line[0] == '\t') {
            if (!blank_or_comment(line)) {
                report_skip(ck, piece.lineno, "not a key line (it begins with a blank)", shown);
            }
        } else if (!blank_or_comment(line)) {
            report_skip(ck, piece.lineno, "not a key line (it does not begin with a letter)", shown);
        }
        return;
    case ANALIZE_NO_VALUES:
        report_skip(ck, piece.lineno, "key " + quoted(written_key.c_str()) + " without values", shown);
        return;
    case ANALIZE_TOO_MANY: report_skip(ck, piece.lineno, "more than 256 values", shown); return;
    default: check_key_line(ck, piece.lineno, shown, key, n, values);
    }
}

// Walks the file in the reader's own pieces: a line longer than the buffer
// arrives as several pieces, each judged by itself. Returns 0, or -1 on a read error.
static int check_file(checkconf_t* ck, FILE* fp)
{
    char line[CONFIG_LINE_MAX];
    config_piece_t piece;
    while (config_next_piece(fp, line, &piece)) {
        if (piece.continued) {
            report_warning(ck, piece.lineno, "longer than 8191 characters; the rest is read as a line of its own");
        }
        size_t text_len = strlen(line);
        if (text_len < piece.len) {
            report_warning(ck, piece.lineno,
                           "contains a NUL byte at column " + std::to_string(text_len + 1) +
                               ": the daemon reads the line only up to it");
            report_detail("line: " + shown_text(std::string_view(line, piece.len)));
        }
        check_line(ck, line, piece);
    }
    return ferror(fp) ? -1 : 0;
}

// ---------------------------------------------------------------- after reading

static const char* on_off(int v) { return v ? "on" : "off"; }

static void check_group(checkconf_t* ck, int select_sv)
{
    icap_server_t** table = select_sv == 0 ? g_servers : g_servers2;
    int num = select_sv == 0 ? g_server_num : g_server2_num;
    int in_use = select_sv == 0 ? g_used_icap_filter : g_used_icap_virus;
    const char* use_key = select_sv == 0 ? "main_used_icapfilter" : "main_used_virus";
    const char* line_key = select_sv == 0 ? "icap_servers" : "icap_v_servers";

    if (in_use == 1 && num == 0) {
        ck->errors++;
        report(ck, 0, "error",
               std::string(use_key) + " is on but no " + line_key + " line was accepted; start-up stops");
        report_detail(std::string("trace: ") + (select_sv == 0 ? "no icap server" : "no icap server2"));
    }
    if (in_use != 1 && num > 0) {
        report_warning(ck, 0, std::string(use_key) + " is off: the " + line_key + " servers are never used");
    }
    if (num == 1 && table[0]->sv_select != 0) {
        report_warning(ck, 0,
                       std::string("the only ") + line_key + " server has selection " +
                           std::to_string(table[0]->sv_select) +
                           ": a single server needs 0, so no request of this group gets a server");
    }
    for (int i = 0; num > 1 && i < num; i++) {
        if (table[i]->weight == 0) {
            report_warning(ck, 0,
                           std::string(line_key) + " [" + std::to_string(i) + "] " + table[i]->host +
                               " has weight 0 and is never selected");
        }
    }
}

static void check_settings(checkconf_t* ck)
{
    if (g_used_icap_filter != 1 && g_used_icap_virus != 1) {
        report_warning(ck, 0,
                       "neither main_used_icapfilter nor main_used_virus is on: "
                       "every request gets an error reply");
    }
    if (g_max_event_num <= 0) {
        report_warning(ck, 0, "icap_max_event_num is " + std::to_string(g_max_event_num) + ": no request is ever read");
    }
    if (config_io_bufsiz() <= 0) {
        ck->errors++;
        report(ck, 0, "error",
               "main_icap_body_fwd_size " + std::to_string(g_main_icap_body_fwd_size) +
                   " gives no input buffer that can be allocated; start-up stops");
        report_detail("trace: calloc inbuf failed");
    }
    if (g_icap_dbupdate_regex != nullptr) {
        std::vector<char> pattern(strlen(g_icap_dbupdate_regex) + 1);
        regex_t re;
        int rc = regcomp(&re, geten(g_icap_dbupdate_regex, pattern.data()), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char why[128];
            regerror(rc, &re, why, sizeof(why));
            report_warning(ck, 0,
                           std::string("icap_dbupdate_regex does not compile (") + why +
                               "): every block-page redirect it should check fails with error 6");
        } else {
            regfree(&re);
        }
    }
}

// ---------------------------------------------------------------- tables

static void print_group(int select_sv)
{
    icap_server_t** table = select_sv == 0 ? g_servers : g_servers2;
    int num = select_sv == 0 ? g_server_num : g_server2_num;
    int in_use = select_sv == 0 ? g_used_icap_filter : g_used_icap_virus;
    printf("\n%s servers (%s): %d, %s\n", select_sv == 0 ? "filter" : "virus",
           select_sv == 0 ? "icap_servers" : "icap_v_servers", num, in_use == 1 ? "in use" : "not in use");
    for (int i = 0; i < num; i++) {
        const icap_server_t* s = table[i];
        printf("  [%d] %s:%u/%s  max %u  weight %u  sv_select %d  sv_index %d  ttl %d\n", i, s->host,
               static_cast<unsigned>(s->port), s->service, static_cast<unsigned>(s->max), s->weight, s->sv_select,
               s->sv_index, s->ttl);
        printf(
            "      allow204 %s  content_length %s  auth_form %d  x_forwarded_for %s  "
            "keep_connect_host %s  connect_index %s\n",
            on_off(sv_allow204(s)), on_off(sv_content_length(s)), sv_auth_form(s), on_off(sv_x_forwarded_for(s)),
            on_off(sv_keep_connect_host(s)), on_off(sv_connect_index(s)));
        if (sv_tls(s)) {
            printf("      tls  tls_name %s  tls_ca %s  tls_verify %s\n", s->tls_name != nullptr ? s->tls_name : s->host,
                   s->tls_ca != nullptr ? s->tls_ca : "(the system's store)",
                   on_off(!(s->tls_flags & SV_TLS_NO_VERIFY)));
        }
    }
}

static std::string mask_words(uint32_t mask)
{
    size_t count = 0;
    const config_mask_word_t* words = config_trace_mask_words(&count);
    std::string out;
    for (size_t i = 0; i < count; i++) {
        if (mask & words[i].bit) {
            out += out.empty() ? "" : " ";
            out += words[i].word;
        }
    }
    return out.empty() ? "(nothing traced)" : out;
}

static void print_setting(const char* key, const std::string& value) { printf("  %-33s %s\n", key, value.c_str()); }

static std::string text_or_none(const char* text)
{
    return text != nullptr ? std::string("\"") + text + "\"" : "(none)";
}

static void print_settings()
{
    using std::to_string;
    int sockets = config_socket_num();
    int bufsiz = config_io_bufsiz();
    int header = config_header_max();
    static const char* const methods[] = {"none", "ldap", "radius"};

    printf("\nsettings (as start-up would use them):\n");
    print_setting("main_used_icapfilter", on_off(g_used_icap_filter));
    print_setting("main_icap_connect_error", on_off(g_icap_connect_error));
    print_setting("main_icap_timeout_max", to_string(g_timeout_max));
    print_setting("main_icap_restore_check_timer", to_string(g_restore_check_timer) + " s");
    print_setting("main_icap_dbupdate_cnt", on_off(g_dbupdate_cnt));
    print_setting("main_used_virus", on_off(g_used_icap_virus));
    print_setting("main_icap_v_connect_error", on_off(g_icap_connect_error2));
    print_setting("main_icap_v_timeout_max", to_string(g_timeout_max2));
    print_setting("main_icap_v_restore_check_timer", to_string(g_restore_check_timer2) + " s");
    print_setting("main_icap_v_dbupdate_cnt", on_off(g_dbupdate_cnt2));
    print_setting("main_used_ntlm", on_off(g_main_used_ntlm));
    print_setting("main_used_auth", on_off(g_main_used_auth));
    print_setting("main_icap_used_dummy", on_off(g_main_icap_used_dummy));
    print_setting("main_icap_dummy_user", text_or_none(g_main_icap_dummy_user));
    print_setting("main_icap_dummy_dom", text_or_none(g_main_icap_dummy_dom));
    print_setting("auth_method", g_auth_method >= 0 && g_auth_method <= 2 ? methods[g_auth_method] : "?");
    print_setting("auth_ldap_host", text_or_none(g_ldap_host));
    print_setting("auth_radius_host", text_or_none(g_radius_host));
    print_setting("main_icap_body_fwd", on_off(g_main_icap_body_fwd));
    print_setting("main_icap_body_fwd_size", to_string(g_main_icap_body_fwd_size) + " bytes");
    print_setting("  input buffer", to_string(bufsiz) + " bytes (largest request message)");
    print_setting("main_parse_max_size", to_string(g_parse_max_size) + " bytes");
    print_setting("main_request_header_max_size",
                  to_string(g_request_max_header) + " bytes (used: " + to_string(header) + ")");
    print_setting("icap_max_event_num", to_string(g_max_event_num));
    print_setting("icap_max_socket_num", "replaced at start-up by " + to_string(sockets));
    print_setting("icap_socket_timer", to_string(g_socket_timer) + " ms");
    print_setting("icap_socket_v_timer", to_string(g_socket_timer2) + " ms");
    print_setting("icap_options_retry_timer", to_string(g_options_retry_timer) + " s");
    print_setting("icap_options_ttl", g_options_ttl == 0 ? "0 (no limit)" : to_string(g_options_ttl) + " s");
    print_setting("icap_default_ttl", to_string(g_default_ttl) + " s (for server lines after it)");
    print_setting("icap_dbupdate_regex", text_or_none(g_icap_dbupdate_regex));
    print_setting("icap_status_file", text_or_none(g_icap_status_file));
    const char* sigpipe = g_icap_sigpipe_mode == 1 ? " (SIGPIPE ends the process)" : " (SIGPIPE only traced)";
    print_setting("icap_sigpipe_mode", to_string(g_icap_sigpipe_mode) + sigpipe);
    print_setting("icap_trace_mask", mask_words(g_icap_trace_mask));
}

// ---------------------------------------------------------------- folders

// Where the daemon would write, read from the environment before the checker
// points its own trace elsewhere.
struct checkconf_paths_t {
    std::string trace_dir;
    std::string mail_log;
};

static std::string folder_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

static void check_folders(checkconf_t* ck, const checkconf_paths_t& paths)
{
    const std::string& dir = paths.trace_dir;
    if (access(dir.c_str(), F_OK) != 0) {
        // start-up makes the trace folder itself, one level deep
        if (access(folder_of(dir).c_str(), W_OK | X_OK) != 0) {
            report_warning(ck, 0, "trace folder " + dir + " is missing and cannot be made there: no trace is written");
        } else if (!ck->quiet) {
            report(ck, 0, "note", "trace folder " + dir + " is missing: start-up makes it");
        }
    } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
        report_warning(ck, 0, "trace folder " + dir + " is not writable: no trace is written");
    }
    const std::string& mail = paths.mail_log;
    std::string mail_dir = folder_of(mail);
    if (access(mail.c_str(), F_OK) == 0) {
        if (access(mail.c_str(), R_OK | W_OK) != 0) {
            report_warning(ck, 0,
                           "mail log " + mail +
                               " cannot be opened for reading and writing: "
                               "server changes are not recorded");
        }
    } else if (access(mail_dir.c_str(), F_OK) != 0) {
        report_warning(ck, 0, "mail log folder " + mail_dir + " is missing: server changes are not recorded");
    } else if (access(mail_dir.c_str(), W_OK | X_OK) != 0) {
        report_warning(ck, 0, "mail log folder " + mail_dir + " is not writable: server changes are not recorded");
    }
}

// The status file: the daemon makes no folder for it, and replaces only %p (its
// process id) and %% in its path.
static void check_status_file(checkconf_t* ck)
{
    if (g_icap_status_file == nullptr) {
        return;
    }
    const std::string path = g_icap_status_file;
    std::vector<char> expanded(path.size() * 5 + 1);
    std::string shown =
        status_path_expand(path.c_str(), "<pid>", expanded.data(), expanded.size()) >= 0 ? expanded.data() : path;
    bool per_daemon = false;
    std::string kept;
    for (size_t i = 0; i < path.size(); i++) {
        char next = i + 1 < path.size() ? path[i + 1] : '\0';
        if (path[i] != '%') {
            continue;
        }
        if (next == 'p' || next == '%') {
            per_daemon = per_daemon || next == 'p';
            i++;
        } else if (kept.empty()) {
            kept = path.substr(i, next == '\0' ? 1 : 2);
        }
    }
    if (!kept.empty()) {
        report_warning(ck, 0,
                       "status file: " + kept + " is kept as it is; only %p (the process id) and %% are replaced");
    }
    std::string dir = folder_of(shown);
    if (dir.find("<pid>") != std::string::npos) {
        report_warning(ck, 0,
                       "status file folder " + dir +
                           " depends on the pid, but the daemon makes no folder: "
                           "no status file is written");
    } else if (access(dir.c_str(), F_OK) != 0) {
        report_warning(ck, 0,
                       "status file folder " + dir + " is missing (the daemon makes none): no status file is written");
    } else if (access(dir.c_str(), W_OK | X_OK) != 0) {
        report_warning(ck, 0, "status file folder " + dir + " is not writable: no status file is written");
    }
    if (!ck->quiet) {
        report(ck, 0, "note",
               per_daemon ? "status file " + shown + ": one per daemon"
                          : "status file " + shown +
                                " has no %p: every daemon started with this file writes it; "
                                "%p in its name gives each its own");
    }
}

// The gate passes the URL a proxy took in the request line it builds: a daemon
// line shorter than nginx's refuses URLs the proxy let through (error 10).
static void check_gate(checkconf_t* ck)
{
    int usable = config_header_max() - 1;
    if (usable >= GATE_LINE_NGINX) {
        return;
    }
    bool capped = g_parse_max_size < g_request_max_header;
    std::string key = capped ? "main_parse_max_size " + std::to_string(g_parse_max_size) +
                                   ", which caps main_request_header_max_size,"
                             : "main_request_header_max_size " + std::to_string(g_request_max_header);
    report_warning(ck, 0,
                   "for the gate: request lines over " + std::to_string(usable) + " bytes are refused (error 10) by " +
                       key + " but nginx accepts " + std::to_string(GATE_LINE_NGINX) +
                       " (large_client_header_buffers 4 8k) and the gate adds scheme and host: set "
                       "main_request_header_max_size 16 KB" +
                       (capped ? " and main_parse_max_size no lower" : ""));
}

// ---------------------------------------------------------------- probe

// What one OPTIONS exchange gave.
struct probe_result_t {
    std::string error;  // empty when a whole reply head arrived
    long ms = 0;        // from the start of the connect to the end of the head
    std::string head;
    bool tls = false;        // the exchange went over TLS
    bool has_peer = false;   // peer holds the certificate the handshake verified
    icap_tls_peer_t peer{};  // meaningful with has_peer
};

// One probe connection: the socket, and its TLS state over TLS.
struct probe_conn_t {
    int fd = -1;
    icap_tls_t* tls = nullptr;
    std::chrono::steady_clock::time_point start;
};

static long probe_elapsed_ms(std::chrono::steady_clock::time_point start)
{
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits until fd is ready for events or the deadline passes. false on time-out.
static bool probe_wait(int fd, short events, std::chrono::steady_clock::time_point start)
{
    long left = PROBE_TIMEOUT_MS - probe_elapsed_ms(start);
    struct pollfd p = {fd, events, 0};
    return left > 0 && poll(&p, 1, static_cast<int>(left)) == 1;
}

// Connects c->fd to s's first address within the time limit. Empty, or what failed.
static std::string probe_connect(probe_conn_t* c, const icap_server_t* s)
{
    const icap_peer_t* peer = &s->peers[0];
    c->fd = socket(peer->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        return std::string("socket: ") + strerror(errno);
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (connect(c->fd, reinterpret_cast<const struct sockaddr*>(&peer->addr), peer->len) != 0 && errno != EINPROGRESS) {
        return std::string("connect: ") + strerror(errno);
    }
    if (!probe_wait(c->fd, POLLOUT, c->start)) {
        return "connect: no answer within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
    }
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return std::string("connect: ") + strerror(err != 0 ? err : errno);
    }
    return {};
}

// The TLS handshake on a connected socket, as the daemon makes it (its checked name,
// its trust anchors), within what is left of the time limit. Empty, or what failed.
static std::string probe_handshake(probe_conn_t* c, icap_server_t* s, probe_result_t* r)
{
    char err[TLS_ERROR_MAX] = "";
    c->tls = icap_tls_open(s, c->fd, err, sizeof(err));
    if (c->tls == nullptr) {
        return std::string("tls: ") + err;
    }
    for (;;) {
        tls_step_t step = icap_tls_handshake(c->tls, err, sizeof(err));
        if (step == TLS_DONE) {
            break;
        }
        if (step == TLS_FAILED) {
            return std::string("tls handshake: ") + err;
        }
        if (!probe_wait(c->fd, step == TLS_WANT_READ ? POLLIN : POLLOUT, c->start)) {
            return "tls handshake: not done within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
        }
    }
    r->has_peer = icap_tls_peer(c->tls, &r->peer);
    return {};
}

// Like send and recv over the probe's transport: bytes moved, 0 at the end of the
// stream, -1 with errno; *want_write tells what an EAGAIN waits for.
static ssize_t probe_send(probe_conn_t* c, const char* data, size_t n, bool* want_write)
{
    *want_write = true;
    return c->tls != nullptr ? icap_tls_write(c->tls, data, n, want_write) : send(c->fd, data, n, MSG_NOSIGNAL);
}

static ssize_t probe_recv(probe_conn_t* c, char* buf, size_t n, bool* want_write)
{
    *want_write = false;
    return c->tls != nullptr ? icap_tls_read(c->tls, buf, n, want_write) : recv(c->fd, buf, n, 0);
}

// The reason of a failed send or recv.
static std::string probe_io_error(const probe_conn_t* c)
{
    return c->tls != nullptr ? icap_tls_last_error(c->tls) : strerror(errno);
}

// Sends request whole. Empty, or what failed.
static std::string probe_send_all(probe_conn_t* c, const std::string& request)
{
    size_t sent = 0;
    while (sent < request.size()) {
        bool want_write = true;
        ssize_t n = probe_send(c, request.data() + sent, request.size() - sent, &want_write);
        if (n < 0 && errno == EAGAIN) {
            if (!probe_wait(c->fd, want_write ? POLLOUT : POLLIN, c->start)) {
                return "send: not done within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
            }
            continue;
        }
        if (n <= 0) {
            return std::string("send: ") + (n < 0 ? probe_io_error(c) : "nothing written");
        }
        sent += static_cast<size_t>(n);
    }
    return {};
}

// Reads until the reply head is whole. Empty, or what failed. Reads before it
// waits: TLS may hold decrypted bytes the socket no longer shows.
static std::string probe_read_head(probe_conn_t* c, std::string* head)
{
    while (head->find("\r\n\r\n") == std::string::npos) {
        if (head->size() >= PROBE_HEAD_MAX) {
            return "reply head longer than " + std::to_string(PROBE_HEAD_MAX) + " bytes";
        }
        char buf[4096];
        bool want_write = false;
        ssize_t n = probe_recv(c, buf, sizeof(buf), &want_write);
        if (n < 0 && errno == EAGAIN) {
            if (!probe_wait(c->fd, want_write ? POLLOUT : POLLIN, c->start)) {
                return "no whole reply head within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
            }
            continue;
        }
        if (n <= 0) {
            return n == 0 ? "closed before a whole reply head" : "recv: " + probe_io_error(c);
        }
        head->append(buf, static_cast<size_t>(n));
    }
    return {};
}

// Sends OPTIONS to one server (over TLS for a TLS server) and reads the head of
// its answer, within PROBE_TIMEOUT_MS.
static probe_result_t probe_exchange(icap_server_t* s)
{
    probe_result_t r;
    probe_conn_t c;
    c.start = std::chrono::steady_clock::now();
    r.tls = sv_tls(s);
    if (!icap_resolve_now(s)) {
        r.error = std::string("resolve: ") + s->resolve_error;
        return r;
    }
    std::string port = std::to_string(s->port);
    std::string request = std::string("OPTIONS icap://") + s->uri_host + ":" + port + "/" + s->service +
                          " ICAP/1.0\r\nHost: " + s->uri_host + ":" + port + "\r\nEncapsulated: null-body=0\r\n\r\n";
    r.error = probe_connect(&c, s);
    if (r.error.empty() && r.tls) {
        r.error = probe_handshake(&c, s, &r);
    }
    if (r.error.empty()) {
        r.error = probe_send_all(&c, request);
    }
    if (r.error.empty()) {
        r.error = probe_read_head(&c, &r.head);
    }
    r.ms = probe_elapsed_ms(c.start);
    if (c.tls != nullptr) {
        icap_tls_close(c.tls);
    }
    if (c.fd >= 0) {
        close(c.fd);
    }
    return r;
}

static std::string header_or_dash(const std::string& head, std::string_view name)
{
    std::optional<std::string> v = icap_header(head, name);
    return v && !v->empty() ? *v : "-";
}

// A certificate's end as a person reads it: "2025-06-01 12:00 UTC (in 5 days)".
static std::string expiry_text(time_t not_after, time_t now)
{
    if (not_after == 0) {
        return "unknown";
    }
    struct tm tm;
    char date[32] = "?";
    if (gmtime_r(&not_after, &tm) == nullptr || strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", &tm) == 0) {
        snprintf(date, sizeof(date), "?");
    }
    // Rounded to the nearest day: a certificate made for 5 days shows 5 all its first half day.
    long long left = static_cast<long long>(not_after) - static_cast<long long>(now);
    long long days = (left >= 0 ? left + 43200 : left - 43200) / 86400;
    if (left < 0) {
        return std::string(date) + " (expired " + std::to_string(-days) + " day(s) ago)";
    }
    return std::string(date) + " (in " + std::to_string(days) + " day(s))";
}

// What the probe saw of a TLS server's certificate; a warning when it ends within
// CERT_WARN_DAYS (or is past its end, as tls_verify=off lets through).
static void probe_certificate(checkconf_t* ck, const std::string& name, const probe_result_t& r)
{
    if (!r.has_peer) {
        report_warning(ck, 0, name + ": the server showed no certificate");
        return;
    }
    time_t now = time(nullptr);
    std::string peer = std::string("certificate: subject ") + r.peer.subject + ", issuer " + r.peer.issuer +
                       ", expires " + expiry_text(r.peer.not_after, now);
    bool soon = r.peer.not_after != 0 && r.peer.not_after - now < static_cast<time_t>(CERT_WARN_DAYS) * 86400;
    if (soon) {
        report_warning(
            ck, 0, name + ": certificate expires in fewer than " + std::to_string(CERT_WARN_DAYS) + " days: renew it");
        report_detail(peer);
    } else if (!ck->quiet) {
        report_detail(peer);
    }
}

// One line per server: reachable with what its OPTIONS answer announces, or why not;
// over TLS, a line on the certificate.
static void probe_group(checkconf_t* ck, int select_sv)
{
    icap_server_t** table = select_sv == 0 ? g_servers : g_servers2;
    int num = select_sv == 0 ? g_server_num : g_server2_num;
    for (int i = 0; i < num; i++) {
        icap_server_t* s = table[i];
        std::string name = std::string("probe ") + s->host + ":" + std::to_string(s->port) + " " + s->service + " (" +
                           (select_sv == 0 ? "icap_servers" : "icap_v_servers") + " [" + std::to_string(i) + "])";
        probe_result_t r = probe_exchange(s);
        if (!r.error.empty()) {
            report_warning(ck, 0, name + ": unreachable (" + r.error + ")");
            if (r.has_peer) {
                probe_certificate(ck, name, r);  // the handshake went through: its certificate still counts
            }
            continue;
        }
        std::string status = r.head.substr(0, r.head.find("\r\n"));
        bool ok = status.size() >= 12 && status.compare(0, 5, "ICAP/") == 0 && status.compare(9, 3, "200") == 0;
        std::string text = name + ": reachable" + (r.tls ? " over TLS, " : ", ") + std::to_string(r.ms) + " ms, " +
                           shown_text(status) + ", ISTag " + header_or_dash(r.head, "ISTag") + ", Max-Connections " +
                           header_or_dash(r.head, "Max-Connections") + ", Options-TTL " +
                           header_or_dash(r.head, "Options-TTL") + ", Methods " + header_or_dash(r.head, "Methods");
        if (!ok) {
            report_warning(ck, 0, text + " (OPTIONS not answered with 200)");
        } else if (!ck->quiet) {
            printf("%s\n", text.c_str());
        }
        if (r.tls) {
            probe_certificate(ck, name, r);
        }
    }
}

// ---------------------------------------------------------------- main

// Tells whether another process holds the lock the daemon would wait for.
static void check_lock(checkconf_t* ck, FILE* fp)
{
    int fd = fileno(fp);
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        report_warning(ck, 0,
                       "another process holds a lock on the file: the daemon would wait "
                       "30 seconds and then read it without the lock");
    }
}

static int finish(const checkconf_t* ck)
{
    if (ck->quiet && ck->errors == 0 && ck->warnings == 0 && ck->skipped == 0) {
        return EXIT_STARTS;
    }
    printf("\n");
    if (ck->errors > 0) {
        if (ck->first_error > 0) {
            printf("result: zeb-zudid would NOT start: %d error(s); it stops reading at line %d\n", ck->errors,
                   ck->first_error);
        } else {
            printf("result: zeb-zudid would NOT start: %d error(s)\n", ck->errors);
        }
        return EXIT_REFUSED;
    }
    printf("result: zeb-zudid would start (%d warning(s), %d line(s) skipped)\n", ck->warnings, ck->skipped);
    if (ck->strict && ck->warnings > 0) {
        printf("result: --strict: the warnings fail the check\n");
        return EXIT_REFUSED;
    }
    return EXIT_STARTS;
}

// A usage error: one line naming the fault, exit status 2.
static int usage_error(const std::string& what)
{
    fprintf(stderr, "zeb-zudid-checkconf: %s\n(try --help)\n", what.c_str());
    return EXIT_USAGE;
}

// Reads the options into *ck. Returns -1 to go on, or the exit status.
static int parse_args(int argc, char** argv, checkconf_t* ck)
{
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (options_end || a.empty() || a[0] != '-' || a == "-") {
            if (ck->path != nullptr) {
                return usage_error("one FILE only: " + a);
            }
            ck->path = argv[i];
        } else if (a == "--") {
            options_end = true;
        } else if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return EXIT_STARTS;
        } else if (a == "--version") {
            puts("zeb-zudid-checkconf " ZZ_VERSION);
            return EXIT_STARTS;
        } else if (a == "--strict") {
            ck->strict = true;
        } else if (a == "--quiet") {
            ck->quiet = true;
        } else if (a == "--probe") {
            ck->probe = true;
        } else if (a == "--gate") {
            ck->gate = true;
        } else {
            return usage_error("unknown option " + a);
        }
    }
    return ck->path == nullptr ? usage_error("no FILE given") : -1;
}

int main(int argc, char** argv)
{
    checkconf_t ck;
    int args_rc = parse_args(argc, argv, &ck);
    if (args_rc >= 0) {
        return args_rc;
    }
    FILE* fp = fopen(ck.path, "r");
    if (fp == nullptr) {
        fprintf(stderr, "zeb-zudid-checkconf: cannot open %s: %s\n", ck.path, strerror(errno));
        return EXIT_USAGE;
    }
    checkconf_paths_t paths{trace_dir(), trace_mail_log_path()};
    if (capture_open() < 0) {
        fprintf(stderr, "zeb-zudid-checkconf: cannot make a private trace folder: %s\n", strerror(errno));
        fclose(fp);
        capture_close();
        return EXIT_USAGE;
    }
    check_lock(&ck, fp);
    config_reset();  // the defaults, as the daemon starts from them
    int read_rc = check_file(&ck, fp);
    int read_errno = errno;
    fclose(fp);
    if (read_rc < 0) {
        fprintf(stderr, "zeb-zudid-checkconf: cannot read %s: %s\n", ck.path, strerror(read_errno));
        capture_close();
        config_reset();
        return EXIT_USAGE;
    }
    check_group(&ck, 0);
    check_group(&ck, 1);
    check_settings(&ck);
    check_folders(&ck, paths);
    check_status_file(&ck);
    if (ck.gate) {
        check_gate(&ck);
    }
    if (!ck.quiet) {
        print_group(0);
        print_group(1);
        print_settings();
    }
    if (ck.probe) {
        printf("\n");
        probe_group(&ck, 0);
        probe_group(&ck, 1);
    }
    int status = finish(&ck);
    capture_close();
    config_reset();
    return status;
}

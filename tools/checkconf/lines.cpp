// zeb-zudid-checkconf: each line of the file through the daemon's reader and key
// handler, and the checks start-up makes after reading.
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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "icap/tls.h"
#include "parse/parse.h"
#include "tools/checkconf/checkconf.h"
#include "trace/trace.h"

constexpr int GATE_LINE_NGINX = 8192;  // request line nginx takes by default (large_client_header_buffers 4 8k)
constexpr int ANALIZE_NOT_KEY = -1;
constexpr int ANALIZE_NO_VALUES = -2;
constexpr int ANALIZE_TOO_MANY = -3;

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

// The client certificate and key, loaded and matched as a connect would; the key
// file should be a regular file only its owner reads.
static void check_client_cert(const checkconf_line_t& l, const icap_server_t* added)
{
    char err[TLS_ERROR_MAX] = "";
    if (!icap_tls_client_check(added, err, sizeof(err))) {
        line_warning(l, std::string(err) + ": every TLS connect to this server fails");
    }
    struct stat st;
    if (stat(added->tls_key, &st) != 0) {
        return;  // already reported as unreadable
    }
    if (!S_ISREG(st.st_mode)) {
        line_warning(l, "tls_key " + quoted(added->tls_key) + " is not a regular file");
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        line_warning(l, "tls_key " + quoted(added->tls_key) + " has mode " + mode +
                            ": group or others may read the private key; make it 0600, owned by the daemon's user");
    }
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
        bool tls_word = option != SERVER_OPT_CLIENT_IP && option != SERVER_OPT_CLIENT_USER;
        if (tls_word && option != SERVER_OPT_TLS && !sv_tls(added)) {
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
    if (added->tls_cert != nullptr) {
        check_client_cert(l, added);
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
int check_file(checkconf_t* ck, FILE* fp)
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

void check_group(checkconf_t* ck, int select_sv)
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

void check_settings(checkconf_t* ck)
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

// ---------------------------------------------------------------- folders

static std::string folder_of(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

void check_folders(checkconf_t* ck, const checkconf_paths_t& paths)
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
void check_status_file(checkconf_t* ck)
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
void check_gate(checkconf_t* ck)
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

// zeb-zudid-checkconf FILE: reads a configuration file with the daemon's own
// reader and key handler and tells a person what the daemon would make of it:
// every line that would stop start-up (with the message the daemon writes), every
// line it skips and why, the checks start-up makes after reading, the server
// tables and the settings. Unlike the daemon it does not stop at the first
// rejected line, so one run shows every fault.
//
// Exit status: 0 the daemon would start with this file, 1 it would not,
// 2 usage error or a file that cannot be read.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "icap/icap.h"
#include "parse/parse.h"
#include "trace/trace.h"

constexpr int EXIT_STARTS = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

constexpr int ANALIZE_NOT_KEY = -1;
constexpr int ANALIZE_NO_VALUES = -2;
constexpr int ANALIZE_TOO_MANY = -3;

constexpr size_t SHOWN_LINE_MAX = 100;  // longer lines are cut in the report
constexpr int64_t IO_BUFSIZ_BASE = 32768;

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
    const char* path;
    int errors = 0;      // lines and start-up checks that stop start-up
    int first_error = 0; // line number where the daemon would stop reading
    int skipped = 0;
    int warnings = 0;
};

static checkconf_capture_t g_capture;

// ---------------------------------------------------------------- capture

static void checkconf_syslog(int, const char* text)
{
    g_capture.syslog_lines.emplace_back(text);
}

// Points the trace file into a fresh private folder and opens it at full mask.
// Returns 0, or -1 when no folder or trace file could be made.
static int capture_open()
{
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                       "/zeb-zudid-checkconf-XXXXXX";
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

static std::string shown_text(const char* line)
{
    std::string s = trim_line_end(line);
    if (s.size() > SHOWN_LINE_MAX) {
        s = s.substr(0, SHOWN_LINE_MAX) + "...";
    }
    return s;
}

static void report(const checkconf_t* ck, int lineno, const char* kind, const std::string& what)
{
    if (lineno > 0) {
        printf("%s:%d: %s: %s\n", ck->path, lineno, kind, what.c_str());
    } else {
        printf("%s: %s: %s\n", ck->path, kind, what.c_str());
    }
}

static void report_detail(const std::string& text) { printf("    %s\n", text.c_str()); }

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

// Keys with a meaning. The handler traces unknown icap_ keys itself but lets
// unknown main_ and auth_ keys pass in silence, so those are looked up here.
static const char* const KNOWN_KEYS[] = {
    "main_used_auth", "main_used_ntlm", "main_icap_body_fwd", "main_icap_body_fwd_size",
    "main_icap_used_dummy", "main_icap_dummy_user", "main_icap_dummy_dom", "main_parse_max_size",
    "main_request_header_max_size", "main_used_icapfilter", "main_icap_connect_error",
    "main_icap_timeout_max", "main_icap_dbupdate_cnt", "main_icap_restore_check_timer",
    "main_used_virus", "main_icap_v_connect_error", "main_icap_v_timeout_max",
    "main_icap_v_dbupdate_cnt", "main_icap_v_restore_check_timer", "auth_method", "auth_ldap_host",
    "auth_radius_host",
};

// Keys the daemon accepts and then makes no use of.
static const char* const NO_EFFECT_KEYS[] = {
    "icap_filterstate", "icap_filterconfig", "icap_log", "icap_log_level", "icap_event_timer",
    "icap_max_pipeline",
};

static bool key_in(const char* key, const char* const* list, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (strcasecmp(key, list[i]) == 0) {
            return true;
        }
    }
    return false;
}

static const config_comp_t* find_component(const char* key)
{
    for (const config_comp_t* c = config_comp; c->name[0] != '\0'; c++) {
        if (strncasecmp(key, c->name, strlen(c->name)) == 0) {
            return c;
        }
    }
    return nullptr;
}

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

// True when text is exactly four dot-separated decimal numbers of 0..255.
static bool dotted_quad(const char* text)
{
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (i > 0 && *p++ != '.') {
            return false;
        }
        int v = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++) {
            v = v * 10 + (*p - '0');
        }
        if (digits == 0 || digits > 3 || v > 255) {
            return false;
        }
    }
    return *p == '\0';
}

// What a person should know about a line the handler has accepted, or null.
static const char* accepted_note(const char* key, int auth_method_before)
{
    if (strcasecmp(key, "auth_ldap_host") == 0 && auth_method_before != 1) {
        return "ignored: auth_method is not ldap before this line";
    }
    if (strcasecmp(key, "auth_radius_host") == 0 && auth_method_before != 2) {
        return "ignored: auth_method is not radius before this line";
    }
    if (strcasecmp(key, "icap_max_socket_num") == 0) {
        return "no effect: start-up sets the limit to the sum of the servers' max";
    }
    if (key_in(key, NO_EFFECT_KEYS, sizeof(NO_EFFECT_KEYS) / sizeof(NO_EFFECT_KEYS[0]))) {
        return "accepted without effect";
    }
    return nullptr;
}

// Notes and warnings on a line the handler has accepted.
static void check_accepted(checkconf_t* ck, int lineno, const std::string& shown, const std::string& key,
                           int auth_method_before, const char* addr_written, int servers_before,
                           int servers2_before)
{
    const char* note = accepted_note(key.c_str(), auth_method_before);
    if (note != nullptr) {
        report(ck, lineno, "note", note);
        report_detail("line: " + shown);
    }
    icap_server_t* added = nullptr;
    std::string entry;  // "icap_servers [i] host", as the group warnings name a server
    if (g_server_num > servers_before) {
        added = g_servers[g_server_num - 1];
        entry = "icap_servers [" + std::to_string(g_server_num - 1) + "] " + added->host;
    } else if (g_server2_num > servers2_before) {
        added = g_servers2[g_server2_num - 1];
        entry = "icap_v_servers [" + std::to_string(g_server2_num - 1) + "] " + added->host;
    }
    if (added != nullptr && addr_written != nullptr && !dotted_quad(addr_written)) {
        report_warning(ck, lineno,
                       std::string("address \"") + addr_written + "\" is not dotted decimal; it is read as " +
                           added->host);
        report_detail("line: " + shown);
    }
    // The limit is held in 16 bits, so 65536 is 0 as well.
    if (added != nullptr && added->max == 0) {
        report_warning(ck, lineno, entry + " has connection limit 0 and is never selected");
        report_detail("line: " + shown);
    }
}

// Hands one split line to its component, as the reader would, and reports the outcome.
static void check_key_line(checkconf_t* ck, int lineno, const std::string& shown, char* key, int n,
                           char** values)
{
    const config_comp_t* comp = find_component(key);
    if (comp == nullptr) {
        report_skip(ck, lineno, std::string("no known prefix (icap_, auth_, main_) on key \"") + key + "\"",
                    shown);
        return;
    }
    std::string k = key;
    int auth_method_before = g_auth_method;
    int servers_before = g_server_num;
    int servers2_before = g_server2_num;
    std::string addr = values[0];
    capture_take();
    int rc = comp->handler(key, n, values);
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
    for (const checkconf_msg_t& m : msgs) {
        if (m.text.rfind("unknown parameter(", 0) == 0) {
            report_skip(ck, lineno, "unknown icap_ key \"" + k + "\"", shown);
            report_msgs(msgs);
            return;
        }
    }
    if (!key_in(k.c_str(), KNOWN_KEYS, sizeof(KNOWN_KEYS) / sizeof(KNOWN_KEYS[0])) &&
        strncasecmp(k.c_str(), "icap_", 5) != 0) {
        report_skip(ck, lineno, "unknown key \"" + k + "\" (the daemon passes it in silence)", shown);
        return;
    }
    bool server_line =
        strcasecmp(k.c_str(), "icap_servers") == 0 || strcasecmp(k.c_str(), "icap_v_servers") == 0;
    check_accepted(ck, lineno, shown, k, auth_method_before, server_line ? addr.c_str() : nullptr,
                   servers_before, servers2_before);
}

// Splits one piece of the file as the reader does and reports it.
static void check_line(checkconf_t* ck, char* line, int lineno)
{
    std::string shown = shown_text(line);
    char* key = nullptr;
    char* values[CONFIG_MAX_VALUES + 1];
    std::string written_key = first_word(line);
    int n = config_analize(line, &key, values);
    switch (n) {
    case ANALIZE_NOT_KEY:
        if (line[0] == ' ' || line[0] == '\t') {
            if (!blank_or_comment(line)) {
                report_skip(ck, lineno, "not a key line (it begins with a blank)", shown);
            }
        } else if (!blank_or_comment(line)) {
            report_skip(ck, lineno, "not a key line (it does not begin with a letter)", shown);
        }
        return;
    case ANALIZE_NO_VALUES:
        report_skip(ck, lineno, "key \"" + written_key + "\" without values", shown);
        return;
    case ANALIZE_TOO_MANY:
        report_skip(ck, lineno, "more than 256 values", shown);
        return;
    default:
        check_key_line(ck, lineno, shown, key, n, values);
    }
}

// Reads the file in the reader's own pieces: a line longer than the buffer
// arrives as several pieces, each judged by itself. Returns 0, or -1 on a read error.
static int check_file(checkconf_t* ck, FILE* fp)
{
    char line[CONFIG_LINE_MAX];
    int lineno = 0;
    bool line_start = true;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (line_start) {
            lineno++;
        } else {
            report_warning(ck, lineno, "longer than 8191 characters; the rest is read as a line of its own");
        }
        size_t len = strlen(line);
        line_start = len > 0 && line[len - 1] == '\n';
        check_line(ck, line, lineno);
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
        report_warning(ck, 0, std::string("the only ") + line_key +
                                  " server has selection " + std::to_string(table[0]->sv_select) +
                                  ": a single server needs 0, so no request of this group gets a server");
    }
    for (int i = 0; num > 1 && i < num; i++) {
        if (table[i]->weight == 0) {
            report_warning(ck, 0, std::string(line_key) + " [" + std::to_string(i) + "] " + table[i]->host +
                                      " has weight 0 and is never selected");
        }
    }
}

static void check_settings(checkconf_t* ck)
{
    if (g_used_icap_filter != 1 && g_used_icap_virus != 1) {
        report_warning(ck, 0, "neither main_used_icapfilter nor main_used_virus is on: "
                              "every request gets an error reply");
    }
    if (g_max_event_num <= 0) {
        report_warning(ck, 0, "icap_max_event_num is " + std::to_string(g_max_event_num) +
                                  ": no request is ever read");
    }
    if (g_main_icap_body_fwd) {
        int64_t size = IO_BUFSIZ_BASE + g_main_icap_body_fwd_size;
        if (size <= 0 || size > INT_MAX) {
            ck->errors++;
            report(ck, 0, "error",
                   "main_icap_body_fwd_size gives an input buffer of " + std::to_string(size) +
                       " bytes, which cannot be allocated; start-up stops");
            report_detail("trace: calloc inbuf failed");
        }
    }
    if (g_icap_dbupdate_regex != nullptr) {
        std::vector<char> pattern(strlen(g_icap_dbupdate_regex) + 1);
        regex_t re;
        int rc = regcomp(&re, geten(g_icap_dbupdate_regex, pattern.data()), REG_EXTENDED | REG_NOSUB);
        if (rc != 0) {
            char why[128];
            regerror(rc, &re, why, sizeof(why));
            report_warning(ck, 0, std::string("icap_dbupdate_regex does not compile (") + why +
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
               static_cast<unsigned>(s->port), s->service, static_cast<unsigned>(s->max), s->weight,
               s->sv_select, s->sv_index, s->ttl);
        printf("      allow204 %s  content_length %s  auth_form %d  x_forwarded_for %s  "
               "keep_connect_host %s  connect_index %s\n",
               on_off(sv_allow204(s)), on_off(sv_content_length(s)), sv_auth_form(s),
               on_off(sv_x_forwarded_for(s)), on_off(sv_keep_connect_host(s)), on_off(sv_connect_index(s)));
    }
}

static std::string mask_words(uint32_t mask)
{
    static const struct {
        uint32_t bit;
        const char* word;
    } words[] = {{FATAL, "FATAL"}, {ERROR, "ERROR"},   {INFO, "INFO"},       {DEBUG, "DEBUG"},
                 {FUNCTION, "FUNCTION"}, {ICAPSV, "ICAPSV"}, {CACHESV, "CACHESV"}};
    std::string out;
    for (const auto& w : words) {
        if (mask & w.bit) {
            out += out.empty() ? "" : " ";
            out += w.word;
        }
    }
    return out.empty() ? "(nothing traced)" : out;
}

static void print_setting(const char* key, const std::string& value)
{
    printf("  %-33s %s\n", key, value.c_str());
}

static std::string text_or_none(const char* text)
{
    return text != nullptr ? std::string("\"") + text + "\"" : "(none)";
}

static int64_t sum_max(int select_sv)
{
    icap_server_t** table = select_sv == 0 ? g_servers : g_servers2;
    int num = select_sv == 0 ? g_server_num : g_server2_num;
    int64_t sum = 0;
    for (int i = 0; i < num; i++) {
        sum += table[i]->max;
    }
    return sum;
}

static void print_settings()
{
    using std::to_string;
    int64_t sockets = (g_used_icap_filter == 1 ? sum_max(0) : 0) + (g_used_icap_virus == 1 ? sum_max(1) : 0);
    int64_t bufsiz = IO_BUFSIZ_BASE + (g_main_icap_body_fwd ? g_main_icap_body_fwd_size : 0);
    int header = g_request_max_header > g_parse_max_size ? g_parse_max_size : g_request_max_header;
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
    const char* sigpipe = g_icap_sigpipe_mode == 1 ? " (SIGPIPE ends the process)" : " (SIGPIPE only traced)";
    print_setting("icap_sigpipe_mode", to_string(g_icap_sigpipe_mode) + sigpipe);
    print_setting("icap_trace_mask", mask_words(g_icap_trace_mask));
}

// ---------------------------------------------------------------- main

// Tells whether another process holds the lock the daemon would wait for.
static void check_lock(checkconf_t* ck, FILE* fp)
{
    int fd = fileno(fp);
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        report_warning(ck, 0, "another process holds a lock on the file: the daemon would wait "
                              "30 seconds and then read it without the lock");
    }
}

static int finish(const checkconf_t* ck)
{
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
    return EXIT_STARTS;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: zeb-zudid-checkconf FILE\n");
        return EXIT_USAGE;
    }
    checkconf_t ck;
    ck.path = argv[1];
    FILE* fp = fopen(ck.path, "r");
    if (fp == nullptr) {
        fprintf(stderr, "zeb-zudid-checkconf: cannot open %s: %s\n", ck.path, strerror(errno));
        return EXIT_USAGE;
    }
    if (capture_open() < 0) {
        fprintf(stderr, "zeb-zudid-checkconf: cannot make a private trace folder: %s\n", strerror(errno));
        fclose(fp);
        capture_close();
        return EXIT_USAGE;
    }
    check_lock(&ck, fp);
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
    print_group(0);
    print_group(1);
    print_settings();
    int status = finish(&ck);
    capture_close();
    config_reset();
    return status;
}

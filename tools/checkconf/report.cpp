// zeb-zudid-checkconf: what the daemon would write, captured, and the report: findings
// with their lines, the server tables and the settings.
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
#include "parse/parse.h"
#include "tools/checkconf/checkconf.h"
#include "trace/trace.h"

constexpr size_t SHOWN_LINE_MAX = 100;  // longer lines are cut in the report

// What the trace file and the system log received; the system log arrives
// through its seam, the trace file is read back from a private folder.
struct checkconf_capture_t {
    std::string dir;
    long seen = 0;  // bytes of the trace file already taken
    std::vector<std::string> syslog_lines;
};

static checkconf_capture_t g_capture;

// ---------------------------------------------------------------- capture

static void checkconf_syslog(int, const char* text) { g_capture.syslog_lines.emplace_back(text); }

// Points the trace file into a fresh private folder and opens it at full mask.
// Returns 0, or -1 when no folder or trace file could be made.
int capture_open()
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

void capture_close()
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
std::vector<checkconf_msg_t> capture_take()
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
std::string shown_text(std::string_view line)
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
std::string quoted(const char* text) { return "\"" + shown_text(text) + "\""; }

void report(const checkconf_t* ck, int lineno, const char* kind, const std::string& what)
{
    if (lineno > 0) {
        printf("%s:%d: %s: %s\n", ck->path, lineno, kind, what.c_str());
    } else {
        printf("%s: %s: %s\n", ck->path, kind, what.c_str());
    }
}

void report_detail(const std::string& text) { printf("    %s\n", text.c_str()); }

// A remark that is no problem: left out with --quiet.
void report_note(const checkconf_t* ck, int lineno, const std::string& what, const std::string& shown)
{
    if (!ck->quiet) {
        report(ck, lineno, "note", what);
        report_detail("line: " + shown);
    }
}

void report_msgs(const std::vector<checkconf_msg_t>& msgs)
{
    for (const checkconf_msg_t& m : msgs) {
        report_detail(std::string(m.channel) + ": " + m.text);
    }
}

void report_warning(checkconf_t* ck, int lineno, const std::string& what)
{
    ck->warnings++;
    report(ck, lineno, "warning", what);
}

void report_skip(checkconf_t* ck, int lineno, const std::string& why, const std::string& shown)
{
    ck->skipped++;
    report(ck, lineno, "skipped", why);
    report_detail("line: " + shown);
}

// ---------------------------------------------------------------- tables

void print_group(int select_sv)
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
        if (sv_client_ip(s) || sv_client_user(s)) {
            printf("      client_ip %s  client_user %s\n", on_off(sv_client_ip(s)),
                   !sv_client_user(s)         ? "off"
                   : sv_client_user_base64(s) ? "base64"
                                              : "plain");
        }
        if (sv_tls(s)) {
            printf("      tls  tls_name %s  tls_ca %s  tls_verify %s\n", s->tls_name != nullptr ? s->tls_name : s->host,
                   s->tls_ca != nullptr ? s->tls_ca : "(the system's store)",
                   on_off(!(s->tls_flags & SV_TLS_NO_VERIFY)));
            if (s->tls_cert != nullptr) {
                printf("      tls_cert %s  tls_key %s\n", s->tls_cert, s->tls_key);
            }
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

void print_settings()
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
    print_setting("icap_send_client_ip", on_off(g_icap_send_client_ip));
    print_setting("icap_send_client_user", on_off(g_icap_send_client_user));
    print_setting("icap_client_user_encode", g_icap_client_user_encode ? "on (Base64)" : "off (plain)");
    print_setting("icap_client_ip_header", g_icap_client_ip_header);
    print_setting("icap_client_user_header", g_icap_client_user_header);
    const char* sigpipe = g_icap_sigpipe_mode == 1 ? " (SIGPIPE ends the process)" : " (SIGPIPE only traced)";
    print_setting("icap_sigpipe_mode", to_string(g_icap_sigpipe_mode) + sigpipe);
    print_setting("icap_trace_mask", mask_words(g_icap_trace_mask));
}

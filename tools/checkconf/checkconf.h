// zeb-zudid-checkconf: what its parts share. The line checks (lines.cpp) read the
// file with the daemon's reader and judge each line and the start-up checks, the
// report (report.cpp) captures what the daemon would write and prints findings and
// tables, the probe (probe.cpp) asks each server for OPTIONS, main.cpp runs them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

constexpr int EXIT_STARTS = 0;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

// One message the daemon would have written for a line.
struct checkconf_msg_t {
    const char* channel;  // "trace" or "system log"
    std::string text;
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

// Where the daemon would write, read from the environment before the checker
// points its own trace elsewhere.
struct checkconf_paths_t {
    std::string trace_dir;
    std::string mail_log;
};

// "on" for a set switch, "off" otherwise.
inline const char* on_off(int v) { return v ? "on" : "off"; }

// ---- report.cpp
// Points the trace file into a fresh private folder and opens it at full mask.
// Returns 0, or -1 when no folder or trace file could be made.
int capture_open();
// Closes the trace and removes the private folder.
void capture_close();
// Messages written since the last call, without the handler's "config: " echo.
std::vector<checkconf_msg_t> capture_take();
// The piece as a person can read it: line end dropped, control bytes and
// anything outside printable ASCII as \\xNN, cut after SHOWN_LINE_MAX bytes.
std::string shown_text(std::string_view line);
// A value or key from the file inside a message: quoted and escaped like a line.
std::string quoted(const char* text);
// One finding: FILE:LINE: KIND: WHAT (no line number when lineno is 0).
void report(const checkconf_t* ck, int lineno, const char* kind, const std::string& what);
// An indented line under the finding before it.
void report_detail(const std::string& text);
// A remark that is no problem: left out with --quiet.
void report_note(const checkconf_t* ck, int lineno, const std::string& what, const std::string& shown);
// The messages, one detail line each, with the channel that got them.
void report_msgs(const std::vector<checkconf_msg_t>& msgs);
// A warning, counted (--strict fails on it).
void report_warning(checkconf_t* ck, int lineno, const std::string& what);
// A line the daemon skips, counted, with why and the line.
void report_skip(checkconf_t* ck, int lineno, const std::string& why, const std::string& shown);
// The server table of a group (0 filter, 1 virus) as the daemon would hold it.
void print_group(int select_sv);
// Every setting as the daemon would hold it.
void print_settings();

// ---- lines.cpp
// Walks the file in the reader's own pieces: a line longer than the buffer
// arrives as several pieces, each judged by itself. Returns 0, or -1 on a read error.
int check_file(checkconf_t* ck, FILE* fp);
// What start-up checks of a group's switch and servers (0 filter, 1 virus).
void check_group(checkconf_t* ck, int select_sv);
// The start-up checks across settings.
void check_settings(checkconf_t* ck);
// Whether the daemon could write its trace folder and mail log.
void check_folders(checkconf_t* ck, const checkconf_paths_t& paths);
// The status file: the daemon makes no folder for it, and replaces only %p (its
// process id) and %% in its path.
void check_status_file(checkconf_t* ck);
// The gate passes the URL a proxy took in the request line it builds: a daemon
// line shorter than nginx's refuses URLs the proxy let through (error 10).
void check_gate(checkconf_t* ck);

// ---- probe.cpp
// One line per server: reachable with what its OPTIONS answer announces, or why not;
// over TLS, a line on the certificate.
void probe_group(checkconf_t* ck, int select_sv);

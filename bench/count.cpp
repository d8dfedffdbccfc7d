// zeb-zudid-count: the daemon's own instructions per request, counted under callgrind.
// Each kind runs twice against the zero-cost server, N and 2N requests at W in
// flight; the difference of the two totals over N leaves start-up, warm-up and exit
// out. The top functions are the same difference, function by function.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ratios_daemon.h"
#include "ratios_server.h"

namespace {

// A browser GET of seven header lines.
const char count_get[] =
    "GET http://www.example.com/index.html HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

struct count_options_t {
    std::string daemon = std::string(ZZ_BINARY_DIR) + "/zeb-zudid";
    std::string relay;  // counted in the daemon's place when set
    int requests = 20000;
    int in_flight = 16;
    int top = 15;
    std::vector<int> kinds = {2, 0};
    std::string keep;  // folder the callgrind files are kept in; empty: removed
};

// Instructions by function name from callgrind_annotate, self or inclusive.
using count_table_t = std::map<std::string, double>;

struct count_run_t {
    double total = 0;
    count_table_t self;
    count_table_t inclusive;
};

// Full path of a program found on PATH; empty when none.
std::string count_which(const char* name)
{
    const char* path = getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) {
            return full;
        }
    }
    return "";
}

// Output of a command line, or empty with *ok false when it failed.
std::string count_run_command(const std::string& command, bool* ok)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *ok = false;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    *ok = pclose(p) == 0;
    return out;
}

// "1,234,567 (12.34%)  file:function [object]" into the table; the totals line too.
// A function may be listed under several spellings of its file: self counts add up,
// an inclusive count is the largest.
void count_parse_annotate(const std::string& text, bool inclusive, count_table_t* table, double* total)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        std::string_view line(text.data() + at, (eol == std::string::npos ? text.size() : eol) - at);
        at = eol == std::string::npos ? text.size() : eol + 1;
        size_t i = line.find_first_not_of(' ');
        if (i == std::string_view::npos || line[i] < '0' || line[i] > '9') {
            continue;
        }
        std::string digits;
        for (; i < line.size() && (std::isdigit((unsigned char)line[i]) || line[i] == ','); i++) {
            if (line[i] != ',') {
                digits += line[i];
            }
        }
        size_t close = line.find(')', i);
        if (close == std::string_view::npos) {
            continue;
        }
        std::string_view name = line.substr(close + 1);
        name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
        size_t obj = name.rfind(" [");
        if (obj != std::string_view::npos) {
            name = name.substr(0, obj);
        }
        // file:function(arguments): the function's name alone
        size_t colon = name.find(':');
        if (colon != std::string_view::npos && name != "PROGRAM TOTALS") {
            name = name.substr(colon + 1);
        }
        if (name.starts_with("(anonymous namespace)::")) {
            name.remove_prefix(strlen("(anonymous namespace)::"));
        }
        size_t paren = name.find('(');
        if (paren != std::string_view::npos && paren > 0) {
            name = name.substr(0, paren);
        }
        double v = std::strtod(digits.c_str(), nullptr);
        if (name == "PROGRAM TOTALS") {
            *total = v;
        } else if (!name.empty()) {
            double& slot = (*table)[std::string(name)];
            slot = inclusive ? std::max(slot, v) : slot + v;
        }
    }
}

// Runs one daemon under callgrind for n requests (after the same warm-up every run
// has) and reads its counts. False with *error set.
bool count_one(const count_options_t& o, const std::string& valgrind, const std::vector<std::string>& legs,
               zc_server_t* zc, int kind, int n, const std::string& out_file, count_run_t* run, std::string* error)
{
    {
        ratio_daemon_t d;
        ratio_setup_t s;
        s.kind = kind;
        s.filter_port = zc->port;
        s.virus_port = zc->port;
        s.max_conns = o.in_flight + 4;
        s.http_text = count_get;
        if (!o.relay.empty()) {
            s.relay_legs = ratio_aim_legs(legs, zc->port);
        }
        s.wrapper = {valgrind, "--tool=callgrind", "--callgrind-out-file=" + out_file, "-q"};
        if (!ratio_daemon_start(&d, o.relay.empty() ? o.daemon : o.relay, s)) {
            *error = d.error;
            return false;
        }
        ratio_figures_t f;
        if (!ratio_daemon_run(&d, 500, n, o.in_flight, &f)) {
            *error = f.error;
            return false;
        }
        d.parent.close_stdin();
        int status = 0;
        if (d.parent.wait_exit(&status, 60000) != PARENT_OK) {
            *error = "the daemon under callgrind did not exit";
            return false;
        }
    }
    bool ok = true;
    std::string self = count_run_command("callgrind_annotate --auto=no --threshold=100 " + out_file, &ok);
    std::string incl =
        ok ? count_run_command("callgrind_annotate --auto=no --threshold=100 --inclusive=yes " + out_file, &ok) : "";
    if (!ok) {
        *error = "callgrind_annotate failed on " + out_file;
        return false;
    }
    count_parse_annotate(self, false, &run->self, &run->total);
    double unused = 0;
    count_parse_annotate(incl, true, &run->inclusive, &unused);
    return run->total > 0;
}

// Functions by their share of the difference, largest first.
std::vector<std::pair<double, std::string>> count_top(const count_table_t& big, const count_table_t& small, int n,
                                                      int top)
{
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, v] : big) {
        auto it = small.find(name);
        double d = (v - (it != small.end() ? it->second : 0)) / n;
        if (d >= 1) {
            rows.emplace_back(d, name);
        }
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if ((int)rows.size() > top) {
        rows.resize((size_t)top);
    }
    return rows;
}

bool count_parse_args(int argc, char** argv, count_options_t* o)
{
    for (int i = 1; i < argc; i++) {
        std::string_view a = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        std::string_view v = argv[++i];
        if (a == "--daemon") {
            o->daemon = v;
        } else if (a == "--relay") {
            o->relay = v;
        } else if (a == "--keep") {
            o->keep = v;
        } else if (a == "--kind" && (v == "0" || v == "2")) {
            o->kinds = {v == "0" ? 0 : 2};
        } else if (a == "--requests" || a == "--in-flight" || a == "--top") {
            int* n = a == "--requests" ? &o->requests : a == "--in-flight" ? &o->in_flight : &o->top;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *n);
            if (ec != std::errc() || end != v.data() + v.size() || *n < 1) {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    count_options_t o;
    if (!count_parse_args(argc, argv, &o)) {
        fprintf(stderr,
                "usage: zeb-zudid-count [--daemon PATH] [--relay PATH] [--kind 0|2] [--requests N (default 20000)]"
                " [--in-flight W (default 16)] [--top K (default 15)] [--keep DIR]\n");
        return 2;
    }
    std::string valgrind = count_which("valgrind");
    if (valgrind.empty() || count_which("callgrind_annotate").empty()) {
        fprintf(stderr, "zeb-zudid-count: needs valgrind and callgrind_annotate (apt-get install valgrind)\n");
        return 1;
    }
    char tmpl[] = "/tmp/zz-count-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        fprintf(stderr, "zeb-zudid-count: mkdtemp failed\n");
        return 1;
    }
    std::string dir = o.keep.empty() ? std::string(tmpl) : o.keep;
    if (!o.keep.empty()) {
        rmdir(tmpl);
        std::error_code made;
        std::filesystem::create_directories(dir, made);
    }
    const std::string& binary = o.relay.empty() ? o.daemon : o.relay;
    printf("zeb-zudid-count: %s, instructions per request under callgrind, %d in flight, (%d - %d requests) / %d\n",
           binary.c_str(), o.in_flight, 2 * o.requests, o.requests, o.requests);
    int failed = 0;
    for (int kind : o.kinds) {
        std::vector<std::string> legs;
        std::string error;
        if (!o.relay.empty() && !ratio_capture_legs(o.daemon, kind, &legs, &error)) {
            fprintf(stderr, "zeb-zudid-count: kind %d: %s\n", kind, error.c_str());
            failed = 1;
            continue;
        }
        zc_server_t zc;
        if (zc_server_start(&zc) != 0) {
            fprintf(stderr, "zeb-zudid-count: the zero-cost server did not start\n");
            failed = 1;
            break;
        }
        count_run_t runs[2];
        bool ok = true;
        for (int r = 0; r < 2 && ok; r++) {
            int n = (r + 1) * o.requests;
            fprintf(stderr, "kind %d: %d requests under callgrind ...\n", kind, n);
            std::string file = dir + "/callgrind.kind" + std::to_string(kind) + "." + std::to_string(n);
            ok = count_one(o, valgrind, legs, &zc, kind, n, file, &runs[r], &error);
        }
        zc_server_stop(&zc);
        if (!ok) {
            fprintf(stderr, "zeb-zudid-count: kind %d: %s\n", kind, error.c_str());
            failed = 1;
            continue;
        }
        printf("\nkind %d: %.0f instructions per request\n", kind, (runs[1].total - runs[0].total) / o.requests);
        for (bool inclusive : {false, true}) {
            printf("\n| %s, instructions per request | function |\n|---:|---|\n", inclusive ? "inclusive" : "self");
            const count_table_t& big = inclusive ? runs[1].inclusive : runs[1].self;
            const count_table_t& small = inclusive ? runs[0].inclusive : runs[0].self;
            for (const auto& [v, name] : count_top(big, small, o.requests, o.top)) {
                printf("| %.0f | %s |\n", v, name.c_str());
            }
        }
    }
    if (o.keep.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return failed;
}

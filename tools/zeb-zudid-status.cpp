// zeb-zudid-status: the daemon's status file as a table for a person.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>

#include "status_reader.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;

static const char USAGE[] =
    "usage: zeb-zudid-status [--watch] FILE\n"
    "  Prints the status file zeb-zudid writes (key icap_status_file) as a table:\n"
    "  one line per server with its state, connections (open/idle/limit), requests\n"
    "  sent, replies, failures, time-outs, latency percentiles of the last minute in\n"
    "  milliseconds and the last failure.\n"
    "  -w, --watch  print it again every second until interrupted\n"
    "  -h, --help   print this text; --version prints the version\n"
    "Exit status: 0 printed, 1 the file could not be read or is not a status file,\n"
    "2 usage error.\n";

static int usage_error(const std::string& what)
{
    fprintf(stderr, "zeb-zudid-status: %s\n(try --help)\n", what.c_str());
    return EXIT_USAGE;
}

// The table of path, or an explanation in *why. The daemon replaces the file by a
// rename, so one read sees one whole version.
static bool status_read(const std::string& path, std::string* table, std::string* why)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<status_sample_t> samples;
    if (!status_parse(ss.str(), &samples, why)) {
        *why = path + ": not a status file (" + *why + ")";
        return false;
    }
    *table = status_table(samples);
    return true;
}

int main(int argc, char** argv)
{
    bool watch = false;
    std::string path;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return EXIT_OK;
        } else if (a == "--version") {
            puts("zeb-zudid-status " ZZ_VERSION);
            return EXIT_OK;
        } else if (a == "--watch" || a == "-w") {
            watch = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (!path.empty()) {
            return usage_error("one FILE only");
        } else {
            path = a;
        }
    }
    if (path.empty()) {
        return usage_error("no FILE");
    }
    std::string table, why;
    if (!watch) {
        if (!status_read(path, &table, &why)) {
            fprintf(stderr, "zeb-zudid-status: %s\n", why.c_str());
            return EXIT_UNREADABLE;
        }
        fputs(table.c_str(), stdout);
        return fflush(stdout) == 0 ? EXIT_OK : EXIT_UNREADABLE;
    }
    // Until interrupted: SIGINT's default action ends the program.
    for (;;) {
        bool ok = status_read(path, &table, &why);
        fputs("\033[H\033[2J", stdout);
        fputs(ok ? table.c_str() : ("zeb-zudid-status: " + why + "\n").c_str(), stdout);
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

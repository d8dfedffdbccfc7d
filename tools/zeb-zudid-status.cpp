// zeb-zudid-status: the daemons' status files as a table for a person.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "parent/status_reader.h"

// Reads status files, named directly or found in a folder, and prints them as one table, once or
// every second. main sorts the arguments, read_all turns each into paths and then parsed files,
// and status_table lays them out for the width table_width finds. A file that fails does not stop
// the others: its message is gathered in a string that main prints after the table. No file data
// is kept between watch passes, so each pass looks into the folders afresh.
constexpr int EXIT_OK = 0;
constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;

static const char USAGE[] =
    "usage: zeb-zudid-status [--watch] FILE|FOLDER...\n"
    "  Prints the status files zeb-zudid writes (key icap_status_file) as a table:\n"
    "  per daemon its pid, the age of its file (STALE past 30 s) and its figures,\n"
    "  then one line per server with its state, connections (open/idle/limit),\n"
    "  requests sent, good replies, failures and latency percentiles in ms since the\n"
    "  daemon started; a total line ends a table of several servers. A FOLDER\n"
    "  stands for the zeb-zudid files ending in .prom in it.\n"
    "  -w, --watch  print it again every second until interrupted\n"
    "  -h, --help   print this text; --version prints the version\n"
    "The table fits $COLUMNS, the terminal's width, or 80 columns.\n"
    "Exit status: 0 printed, 1 a file could not be read or is not a status file,\n"
    "2 usage error.\n";

static int usage_error(const std::string& what)
{
    fprintf(stderr, "zeb-zudid-status: %s\n(try --help)\n", what.c_str());
    return EXIT_USAGE;
}

// False only when the file cannot be opened; an empty file gives an empty text and true.
static bool read_whole(const std::string& path, std::string* text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return true;
}

// The daemon replaces a file by a rename, so one read sees one whole version.
static bool read_status(const std::string& path, status_file_t* f, std::string* why)
{
    std::string text;
    if (!read_whole(path, &text)) {
        *why = "cannot read " + path + ": " + strerror(errno);
        if (errno == ENOENT) {
            *why += " (a daemon removes its file when it ends)";
        }
        return false;
    }
    f->path = path;
    // On failure *why holds the parser's reason, which is then wrapped with the path into one
    // message.
    if (!status_parse(text, &f->samples, why)) {
        *why = path + ": not a status file (" + *why + ")";
        return false;
    }
    return true;
}

// The zeb-zudid files of a folder, by name: other collectors' files are passed over,
// and so are the hidden temporary files the daemon renames into place.
static std::vector<std::string> folder_files(const std::string& dir, std::string* why)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        *why = "cannot read " + dir + ": " + strerror(errno);
        // An empty list with *why set means the folder could not be opened; with *why empty it
        // means no file matched. read_all tells the two apart.
        return out;
    }
    while (const struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The size test must come before compare: on a name under 5 characters, size() - 5 would
        // wrap round to a huge offset and compare would throw. Six is the shortest match, as in
        // "a.prom".
        if (name[0] == '.' || name.size() < 6 || name.compare(name.size() - 5, 5, ".prom") != 0) {
            continue;
        }
        // "run" and "run/" both give "run/a.prom". An empty dir has already failed in opendir, so
        // back() has a character to look at.
        std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
        std::string text;
        const std::string mark = "zeb_zudid_status_timestamp_seconds";
        // The mark counts only at the start of a line, so a file that merely mentions it further
        // along a line is not taken.
        if (read_whole(path, &text) &&
            (text.compare(0, mark.size(), mark) == 0 || text.find("\n" + mark) != std::string::npos)) {
            out.push_back(path);
        }
    }
    closedir(d);
    // readdir promises no order; sorting keeps the daemons in the same places from one watch pass
    // to the next.
    std::sort(out.begin(), out.end());
    return out;
}

// Reads every file named or found; *errors gets a line for each that failed.
static std::vector<status_file_t> read_all(const std::vector<std::string>& args, std::string* errors)
{
    std::vector<status_file_t> files;
    for (const std::string& arg : args) {
        struct stat st;
        // A path that stat fails on stays in the list as it is, so read_status makes the error
        // message for it.
        std::vector<std::string> paths{arg};
        std::string why;
        if (stat(arg.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            paths = folder_files(arg, &why);
            if (paths.empty() && why.empty()) {
                why = "no zeb-zudid status file in " + arg;
            }
        }
        if (!why.empty()) {
            *errors += "zeb-zudid-status: " + why + "\n";
        }
        for (const std::string& path : paths) {
            status_file_t f;
            if (read_status(path, &f, &why)) {
                files.push_back(std::move(f));
            } else {
                *errors += "zeb-zudid-status: " + why + "\n";
            }
        }
    }
    return files;
}

static int table_width()
{
    const char* columns = getenv("COLUMNS");
    if (columns != nullptr) {
        char* end = nullptr;
        long n = strtol(columns, &end, 10);
        // The whole value must be a number from 1 to 9999: "120" is taken, while "120x", "0" and
        // an empty value fall through to the terminal's width.
        if (end != columns && *end == '\0' && n > 0 && n < 10000) {
            return (int)n;
        }
    }
    struct winsize ws;
    // A terminal that does not know its size reports 0 columns, which would leave no room for a
    // table.
    if (isatty(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

int main(int argc, char** argv)
{
    bool watch = false;
    std::vector<std::string> args;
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
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) {
        return usage_error("no FILE or FOLDER");
    }
    if (!watch) {
        std::string errors;
        std::vector<status_file_t> files = read_all(args, &errors);
        fputs(status_table(files, (double)time(nullptr), table_width()).c_str(), stdout);
        fputs(errors.c_str(), stderr);
        // Output may sit in the buffer until here, so a full disk can show up only at the flush;
        // it then makes the exit status 1 like an unreadable file.
        return fflush(stdout) == 0 && errors.empty() ? EXIT_OK : EXIT_UNREADABLE;
    }
    // Until interrupted: SIGINT's default action ends the program. Screen codes go
    // to a terminal only; elsewhere the tables follow one another.
    bool terminal = isatty(1) != 0;
    for (bool first = true;; first = false) {
        std::string errors;
        std::vector<status_file_t> files = read_all(args, &errors);
        // The width is asked for on each pass, so the table follows a resized window.
        std::string table = status_table(files, (double)time(nullptr), table_width());
        fputs(terminal ? "\033[H\033[2J" : first ? "" : "\n", stdout);
        fputs(table.c_str(), stdout);
        // On a terminal the errors share the table's buffer, so they appear below it and go with
        // the next clearing; through unbuffered stderr they could come out ahead of the table.
        fputs(errors.c_str(), terminal ? stdout : stderr);
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

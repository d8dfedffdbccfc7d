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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/file.h>

#include "config/config.h"
#include "tools/checkconf/checkconf.h"
#include "trace/trace.h"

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

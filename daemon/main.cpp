// zeb-zudid: ICAP client daemon, started by the proxy with its configuration file.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/resolve.h"
#include "trace/trace.h"

static const char USAGE[] =
    "usage: zeb-zudid CONFIG\n"
    "  Started by the proxy with its configuration file; requests arrive on standard\n"
    "  input and replies leave on standard output (see zeb-zudid(8)).\n"
    "  --help     print this text\n"
    "  --version  print the version\n"
    "Check a configuration file with zeb-zudid-checkconf CONFIG.\n";

// Only these two exact arguments are options: anything else is the proxy's
// configuration path, and they are answered before a file is opened or written.
static bool main_option(const char* arg)
{
    if (strcmp(arg, "--help") == 0) {
        fputs(USAGE, stdout);
        return true;
    }
    if (strcmp(arg, "--version") == 0) {
        fputs("zeb-zudid " ZZ_VERSION "\n", stdout);
        return true;
    }
    return false;
}

// The readiness set, sized from the configuration read by icap_init. 0 or -1.
static int main_loop_open()
{
    if (loop_open(g_max_socket_num + POLL_EXTRA) != 0) {
        trace(FATAL, "calloc pollfds failed\n");
        return -1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 2 && main_option(argv[1])) {
        return fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc != 2) {
        process_send_confirm(1, "zeb-zudid process no argument");
        trace(INFO, "zeb-zudid process no argument\n");
        icap_finish(-1);
    }
    mkdir(trace_dir(), 0755);
    if (icap_init(argv[1]) != 0 || main_loop_open() != 0) {
        process_send_confirm(1, "zeb-zudid process initialize err");
        trace(INFO, "zeb-zudid process initialize err\n");
        icap_finish(-1);
    }
    // The parent may signal as soon as it reads the confirmation, and the
    // default action of SIGHUP or SIGUSR1 would end the process.
    signal_check();
    if (process_send_confirm(1, nullptr) != 0) {
        trace(INFO, "process_send_confirm err\n");
        icap_finish(-1);
    }
    make_async_fd(0);
    make_async_fd(1);
    set_title(argv, argc, "(tolv_zudid)");
    icap_resolve_all();
    icap_loop_init();
    for (;;) {
        icap_loop_pass();
    }
}

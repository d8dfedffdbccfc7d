// Process frame: start-up, shutdown, title, descriptors and signals.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "parse/parse.h"
#include "trace/trace.h"

int g_writable = 1;
time_t g_cur_time;

static const char* config_result_text(int result)
{
    switch (result) {
    case -1: return "configuration file open err\n";
    case -2: return "configuration file lock err\n";
    case -3: return "configuration file fdopen err\n";
    case -4: return "configuration file invalid parameter\n";
    default: return "configuration file unexpected error\n";
    }
}

// Buffers sized once from the configuration; never freed (they live with the process).
static int icap_init_buffers()
{
    g_ICAP_IO_BUFSIZ = config_io_bufsiz();
    inbuf = g_ICAP_IO_BUFSIZ > 0 ? (char*)calloc(1, (size_t)g_ICAP_IO_BUFSIZ) : nullptr;
    if (inbuf == nullptr) {
        trace(FATAL, "calloc inbuf failed\n");
        return -1;
    }
    g_request_max_header = config_header_max();
    if (parse_init(g_request_max_header) != 0) {
        trace(FATAL, "calloc cTempBuff failed\n");
        return -1;
    }
    return 0;
}

int icap_init(const char* path)
{
    trace_set_time(&g_cur_time);
    trace_open(0xffffffffu);
    config_reset();
    int result = config_load(path);
    if (result != 0) {
        trace(DEBUG, "%s", config_result_text(result));
        return -1;
    }
    if (g_used_icap_filter == 1 && g_server_num == 0) {
        trace(DEBUG, "no icap server\n");
        return -1;
    }
    if (g_used_icap_virus == 1 && g_server2_num == 0) {
        trace(DEBUG, "no icap server2\n");
        return -1;
    }
    trace_close();
    trace_open(g_icap_trace_mask);
    trace(INFO, "zeb-zudid: start (pid=%d)\n", (int)getpid());
    g_max_socket_num = config_socket_num();
    return icap_init_buffers();
}

void icap_finish(int status)
{
    trace(INFO, "zeb-zudid: shutting down...\n");
    status_file_close();
    trace_close();
    exit(status);
}

void set_title(char** argv, int argc, const char* title)
{
    if (argc < 1 || argv[0] == nullptr) {
        return;
    }
    char* start = argv[0];
    char* end = argv[argc - 1] + strlen(argv[argc - 1]);
    size_t room = (size_t)(end - start);
    memset(start, 0, room);
    size_t len = strlen(title);
    memcpy(start, title, len < room ? len : room);
}

int make_async_fd(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    trace_set_time(&g_cur_time);
    return fd;
}

// Signals are only counted in the handler; the loop writes their trace lines. The
// handler alone writes received and the loop alone reported, so no mask is needed.
static volatile sig_atomic_t g_signal_received[NSIG];
static sig_atomic_t g_signal_reported[NSIG];
static volatile sig_atomic_t g_signal_any;

static size_t put_text(char* buf, size_t pos, size_t cap, const char* text)
{
    while (*text != '\0' && pos < cap) {
        buf[pos++] = *text++;
    }
    return pos;
}

static size_t put_number(char* buf, size_t pos, size_t cap, int value)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 11);
    while (n > 0 && pos < cap) {
        buf[pos++] = digits[--n];
    }
    return pos;
}

// SIGPIPE in mode 1 ends the process at once; only async-signal-safe calls here.
static void signal_pipe_exit(int signum)
{
    int fd = trace_fileno();
    if (fd >= 0 && (g_trace_mask & INFO) != 0) {
        char line[160];
        size_t pos = put_text(line, 0, sizeof(line), g_timestr);
        pos = put_text(line, pos, sizeof(line), "zudid: signum=");
        pos = put_number(line, pos, sizeof(line), signum);
        pos = put_text(line, pos, sizeof(line), "\n");
        pos = put_text(line, pos, sizeof(line), g_timestr);
        pos = put_text(line, pos, sizeof(line), "zudid: signal_pipe exit(-1)\n");
        ssize_t ignored = write(fd, line, pos);
        (void)ignored;
    }
    status_file_unlink();
    _exit(255);
}

// SIGTERM and SIGINT keep their default action; only the status file goes first,
// so a stopped daemon leaves no file that shows its servers in service.
static void signal_end(int signum)
{
    status_file_unlink();
    raise(signum);  // the handler was reset: the default action ends the process
}

static void signal_record(int signum)
{
    if (signum == SIGPIPE && g_icap_sigpipe_mode == 1) {
        signal_pipe_exit(signum);
    }
    if (signum > 0 && signum < NSIG) {
        g_signal_received[signum] = g_signal_received[signum] + 1;
        g_signal_any = 1;
    }
}

void signal_check()
{
    static const int traced[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGPROF, SIGIO, SIGPWR, SIGPIPE};
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = signal_record;
    sigemptyset(&sa.sa_mask);
    for (int signum : traced) {
        sigaction(signum, &sa, nullptr);
    }
    // A signal the parent had us ignore stays ignored.
    struct sigaction end;
    memset(&end, 0, sizeof(end));
    end.sa_handler = signal_end;
    end.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&end.sa_mask);
    static const int ending[] = {SIGTERM, SIGINT};
    for (int signum : ending) {
        struct sigaction old;
        if (sigaction(signum, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            sigaction(signum, &end, nullptr);
        }
    }
}

void signal_report()
{
    if (!g_signal_any) {
        return;
    }
    // Cleared first: a signal that arrives during the walk is seen at the next pass.
    g_signal_any = 0;
    for (int signum = 1; signum < NSIG; signum++) {
        while (g_signal_reported[signum] != g_signal_received[signum]) {
            g_signal_reported[signum] = g_signal_reported[signum] + 1;
            trace(INFO, "zudid: signum=%d\n", signum);
        }
    }
}

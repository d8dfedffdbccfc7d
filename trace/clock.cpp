// The two seams: every clock reading and every system-log line goes through a
// function pointer, so tests can move time and capture what would reach syslog.
#include "trace/trace.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

static int clock_system(struct timeval* tv) { return gettimeofday(tv, nullptr); }

static void syslog_system(int priority, const char* text) { syslog(priority, "%s", text); }

clock_fn_t g_clock = clock_system;
syslog_fn_t g_syslog = syslog_system;

// The loop's reading for the pass; outside a loop every call reads the seam.
static bool g_pass_held;
static struct timeval g_pass_tv;

int clock_pass_set()
{
    g_pass_held = false;
    int rc = g_clock(&g_pass_tv);
    g_pass_held = rc == 0;
    return rc;
}

void clock_pass_clear() { g_pass_held = false; }

int clock_gettimeofday(struct timeval* tv)
{
    if (g_pass_held) {
        *tv = g_pass_tv;
        return 0;
    }
    return g_clock(tv);
}

time_t clock_now()
{
    struct timeval tv;
    if (clock_gettimeofday(&tv) != 0) {
        return 0;
    }
    return tv.tv_sec;
}

void tv_add(struct timeval* tv, int ms)
{
    tv->tv_usec += (suseconds_t)(ms % 1000) * 1000;
    tv->tv_sec += ms / 1000;
    if (tv->tv_usec >= 1000000) {
        tv->tv_sec += 1;
        tv->tv_usec -= 1000000;
    }
}

void zz_syslog(int priority, const char* format, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    g_syslog(priority, text);
}

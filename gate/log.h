// zeb-zudid-gate's log: one line per event on standard error, with the time.
// Callers pass no header values or user names: the log never holds credentials.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

inline void gate_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void gate_log(const char* format, ...)
{
    char when[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    fprintf(stderr, "%s zeb-zudid-gate: %s\n", when, text);
}

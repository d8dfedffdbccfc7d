// Trace log: leveled weekday trace files, hex dumps, the shared mail log,
// and the two seams every other subsystem reads time and the system log through.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// Level bits of a trace line (also the words of the icap_trace_mask key).
constexpr uint32_t FATAL = 0x01;
constexpr uint32_t ERROR = 0x02;
constexpr uint32_t INFO = 0x04;
constexpr uint32_t DEBUG = 0x08;
constexpr uint32_t FUNCTION = 0x10;
constexpr uint32_t ICAPSV = 0x20;
constexpr uint32_t CACHESV = 0x40;
// Lines with any of these bits are flushed at once.
constexpr uint32_t TRACE_FLUSH_MASK = 0x63;
// A trace file beyond this many bytes is reopened empty.
constexpr long TRACE_MAX_FILE_SIZE = 2140000000L;
// Lines at these levels are limited per text: past TRACE_REPEAT_MAX lines of one text
// in one second the rest are only counted, and one line then says
// "TEXT ... N more like this in the last second". FATAL, DEBUG and FUNCTION lines never are.
constexpr uint32_t TRACE_LIMIT_MASK = ERROR | INFO | ICAPSV | CACHESV;
constexpr uint32_t TRACE_REPEAT_MAX = 20;

extern uint32_t g_trace_mask;  // active level mask, 0xffffffff until trace_open
extern char g_timestr[32];     // "%02d:%02d:%02d.%03d: " prefix, empty until trace_set_time

// Whether lines of this mask are traced at all: a hot path asks before it formats
// or calls (a masked-off call still costs its arguments and the call).
inline bool trace_on(uint32_t mask) { return (mask & g_trace_mask) != 0; }

// Writes g_timestr and the text when mask & g_trace_mask and a file is open;
// a line end is added when the text has none. A text is the format, or for a format
// of only "%s" its argument, both known by address (so a fixed text, not a buffer);
// past the repeat limit a line is counted, not written.
// Not for signal handlers: they write(2) to trace_fileno() themselves.
void trace(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As trace, without the time prefix.
void trace_raw(uint32_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Time prefix, optional title, then length bytes as hex-dump lines; Proxy-Authorization
// and Authorization credentials are masked in the dumped copy. Limited as trace, by title.
void trace_dump(uint32_t mask, const void* data, long length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Reads the clock (through the seam), stores seconds in *out when given, runs the day
// check and formats g_timestr. Leaves errno as it found it; on clock failure changes nothing.
void trace_set_time(time_t* out);
// First opening of the weekday file (append), then g_trace_mask = mask. Returns 0.
int trace_open(uint32_t mask);
// Writes the repeat counts of past seconds, then the buffered lines.
void trace_flush();
// Writes every repeat count not yet written (this second's too), then closes the file.
void trace_close();
// Run once per main-loop pass: writes the repeat counts of past seconds; a file past
// TRACE_MAX_FILE_SIZE is reopened empty.
void trace_size_guard();
// Appends line to the mail log in one write. Returns a negative value on failure.
int TraceMailLog(const char* line);

// Folder of the icapN.log files: $ZEB_ZUDID_TRACE_DIR or /var/log/zeb-zudid.
const char* trace_dir();
// Mail log path: $ZEB_ZUDID_MAIL_LOG or /var/log/tolv/tolv_mail_log.
const char* trace_mail_log_path();
// Current trace file path (empty when none was opened yet).
const char* trace_file_name();
// Closes the file and forgets the remembered date, prefix and repeat counts (tests only).
void trace_reset();
// Descriptor of the open trace file, or -1 (for one write(2) from a signal handler).
int trace_fileno();

// --- Time seam: every reading of the clock in the daemon goes through here. ---
using clock_fn_t = int (*)(struct timeval* tv);
extern clock_fn_t g_clock;  // defaults to gettimeofday
// Reads the seam once and holds the time: until the next call (or clock_pass_clear)
// every clock call returns it, so one loop pass sees one time. 0, or -1 (nothing held).
int clock_pass_set();
// Lets every clock call read the seam again.
void clock_pass_clear();
// Time of day through the seam (or the held pass time); 0 or -1 (errno set).
int clock_gettimeofday(struct timeval* tv);
// Whole seconds through the seam (0 when the clock fails).
time_t clock_now();
// Adds ms milliseconds to tv (ms below 0 not expected).
void tv_add(struct timeval* tv, int ms);

// --- System log seam. ---
using syslog_fn_t = void (*)(int priority, const char* text);
extern syslog_fn_t g_syslog;  // defaults to syslog(priority, "%s", text)
void zz_syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

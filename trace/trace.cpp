// The leveled trace file: one of seven weekday files, fully buffered, replaced at
// the first check after local midnight and when it grows past the size limit.
#include "trace/trace.h"
#include "trace/dump.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

uint32_t g_trace_mask = 0xffffffff;
char g_timestr[32];

static FILE* tr_stream;
static char fname[1024];
static char trbuf[8192];
// Date of the open file; a year of 0 means none was opened yet.
static int tr_year;
static int tr_yday;

// Texts up to this size are formatted on the stack; longer ones on the heap.
constexpr size_t TRACE_LINE_MAX = 1024;

static const char TRACE_DIR_DEFAULT[] = "/var/log/zeb-zudid";

const char* trace_dir()
{
    const char* dir = getenv("ZEB_ZUDID_TRACE_DIR");
    return (dir != nullptr && dir[0] != '\0') ? dir : TRACE_DIR_DEFAULT;
}

const char* trace_file_name() { return fname; }

int trace_fileno() { return tr_stream != nullptr ? fileno(tr_stream) : -1; }

// How a weekday file is opened: emptied (a new day) or appended to.
enum trace_open_mode_t { TRACE_TRUNCATE, TRACE_APPEND };

// Opens the weekday file with full buffering, creating it 0644 (fopen would
// leave it writable by others under a permissive umask); null when the path
// does not fit or the open fails.
static FILE* trace_open_file(int wday, trace_open_mode_t mode)
{
    int n = snprintf(fname, sizeof fname, "%s/icap%d.log", trace_dir(), wday);
    if (n < 0 || static_cast<size_t>(n) >= sizeof fname) {
        fname[0] = '\0';
        return nullptr;
    }
    int flags = O_WRONLY | O_CREAT | (mode == TRACE_TRUNCATE ? O_TRUNC : O_APPEND);
    int fd = open(fname, flags, 0644);
    if (fd < 0) {
        return nullptr;
    }
    FILE* f = fdopen(fd, mode == TRACE_TRUNCATE ? "w" : "a");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(f, trbuf, _IOFBF, sizeof trbuf);
    return f;
}

static void trace_stream_close()
{
    if (tr_stream != nullptr) {
        fclose(tr_stream);
        tr_stream = nullptr;
    }
}

// New day (or an oversized file at first opening): last week's file is replaced.
static void trace_new_day(const struct tm* tm)
{
    tr_year = tm->tm_year + 1900;
    tr_yday = tm->tm_yday;
    trace_stream_close();
    tr_stream = trace_open_file(tm->tm_wday, TRACE_TRUNCATE);
}

static void trace_first_open(const struct tm* tm)
{
    if (tr_stream != nullptr) {
        fflush(tr_stream);
        setvbuf(tr_stream, trbuf, _IOFBF, sizeof trbuf);
        tr_year = tm->tm_year + 1900;
        tr_yday = tm->tm_yday;
        return;
    }
    tr_stream = trace_open_file(tm->tm_wday, TRACE_APPEND);
    if (tr_stream != nullptr && fseeko(tr_stream, 0, SEEK_END) == 0 && ftello(tr_stream) > TRACE_MAX_FILE_SIZE) {
        trace_new_day(tm);
        return;
    }
    tr_year = tm->tm_year + 1900;
    tr_yday = tm->tm_yday;
}

// Day check: tm null means a first opening at the current time.
static void trace_update(const struct tm* given)
{
    struct tm now;
    if (given == nullptr) {
        struct timeval tv;
        time_t secs;
        if (clock_gettimeofday(&tv) != 0) {
            return;
        }
        secs = tv.tv_sec;
        if (localtime_r(&secs, &now) == nullptr) {
            return;
        }
        given = &now;
        tr_year = 0;
    }
    if (tr_year != 0) {
        if (tr_year == given->tm_year + 1900 && tr_yday == given->tm_yday) {
            return;
        }
        trace_new_day(given);
        return;
    }
    trace_first_open(given);
}

// The local time of the last second converted: the loop asks many times a second.
static time_t tr_tm_secs = -1;
static struct tm tr_tm;

// Two digits of v (0..99) at p.
static char* trace_two_digits(char* p, int v)
{
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// g_timestr for tm and ms, as "%02d:%02d:%02d.%03d: " writes it.
static void trace_format_prefix(const struct tm* tm, int ms)
{
    if (tm->tm_hour < 0 || tm->tm_hour > 99 || tm->tm_min < 0 || tm->tm_min > 99 || tm->tm_sec < 0 || tm->tm_sec > 99 ||
        ms < 0 || ms > 999) {
        snprintf(g_timestr, sizeof g_timestr, "%02d:%02d:%02d.%03d: ", tm->tm_hour, tm->tm_min, tm->tm_sec, ms);
        return;
    }
    char* p = trace_two_digits(g_timestr, tm->tm_hour);
    *p++ = ':';
    p = trace_two_digits(p, tm->tm_min);
    *p++ = ':';
    p = trace_two_digits(p, tm->tm_sec);
    *p++ = '.';
    *p++ = static_cast<char>('0' + ms / 100);
    p = trace_two_digits(p, ms % 100);
    *p++ = ':';
    *p++ = ' ';
    *p = '\0';
}

void trace_set_time(time_t* out)
{
    int saved = errno;
    struct timeval tv;
    if (clock_gettimeofday(&tv) == 0) {
        time_t secs = tv.tv_sec;
        bool known = secs == tr_tm_secs;
        if (known || localtime_r(&secs, &tr_tm) != nullptr) {
            tr_tm_secs = secs;
            if (out != nullptr) {
                *out = secs;
            }
            trace_update(&tr_tm);
            // With every level off no line is written, so the prefix is not made.
            if (g_trace_mask != 0) {
                trace_format_prefix(&tr_tm, static_cast<int>(tv.tv_usec / 1000));
            }
        } else {
            tr_tm_secs = -1;
        }
    }
    errno = saved;
}

// Repeat limit. An outage repeats a handful of texts thousands of times a second;
// each text gets TRACE_REPEAT_MAX lines a second and then a count. The key is the
// format: lines of one call site differ only in their arguments, and a pointer
// compare costs nothing, where a key made of the formatted text would match nothing.
constexpr int TRACE_LIMIT_SLOTS = 64;
constexpr size_t TRACE_LIMIT_TEXT = 96;

struct trace_limit_slot_t {
    const void* key;  // null: never used
    time_t second;    // the second written and left_out count in
    uint32_t written;
    uint32_t left_out;
    uint32_t mask;                // levels counted: the count line flushes as they would
    char text[TRACE_LIMIT_TEXT];  // the key's first line, copied: the count line reads no old pointer
};

static trace_limit_slot_t tr_limit[TRACE_LIMIT_SLOTS];
static int tr_limit_pending;         // slots with a count not yet written
static time_t tr_limit_second = -1;  // the second every older count was written in

static void trace_limit_report(trace_limit_slot_t* s)
{
    if (s->left_out == 0) {
        return;
    }
    if (tr_stream != nullptr) {
        fprintf(tr_stream, "%s%s ... %u more like this in the last second\n", g_timestr, s->text, s->left_out);
        if ((s->mask & TRACE_FLUSH_MASK) != 0) {
            fflush(tr_stream);
        }
    }
    s->left_out = 0;
    tr_limit_pending--;
}

// Writes the counts of every second but now (all of them when all is set).
static void trace_limit_settle(time_t now, bool all)
{
    if (tr_limit_pending > 0 && (all || now != tr_limit_second)) {
        for (trace_limit_slot_t& s : tr_limit) {
            if (all || s.second != now) {
                trace_limit_report(&s);
            }
        }
    }
    tr_limit_second = now;
}

// Settles past seconds when a count waits; the clock is read only then.
static void trace_limit_tick()
{
    if (tr_limit_pending == 0) {
        return;
    }
    int saved = errno;
    struct timeval tv;
    if (clock_gettimeofday(&tv) == 0) {
        trace_limit_settle(tv.tv_sec, false);
    }
    errno = saved;
}

// The key's slot, else the first slot never used or not used this second (linear
// probing; slots are reused, never emptied, so a key's run has no gap); null when
// every slot holds another key of this second.
static trace_limit_slot_t* trace_limit_find(const void* key, time_t now)
{
    uint64_t h = (static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9e3779b97f4a7c15ULL) >> 58;
    trace_limit_slot_t* stale = nullptr;
    for (int i = 0; i < TRACE_LIMIT_SLOTS; i++) {
        trace_limit_slot_t* s = &tr_limit[(h + i) % TRACE_LIMIT_SLOTS];
        if (s->key == key) {
            return s;
        }
        if (s->key == nullptr) {
            return stale != nullptr ? stale : s;
        }
        if (stale == nullptr && s->second != now) {
            stale = s;
        }
    }
    return stale;
}

static void trace_limit_claim(trace_limit_slot_t* s, const char* text, time_t now)
{
    trace_limit_report(s);
    s->key = text;
    s->second = now;
    s->written = 0;
    s->mask = 0;
    size_t n = 0;
    while (n < sizeof s->text - 1 && text[n] != '\0' && text[n] != '\n' && text[n] != '\r') {
        n++;
    }
    memcpy(s->text, text, n);
    s->text[n] = '\0';
}

// A format of only "%s" passes a text through: that text is the line's identity.
static const char* trace_limit_text(const char* format, va_list ap)
{
    if (format == nullptr || format[0] != '%' || format[1] != 's' || format[2] != '\0') {
        return format;
    }
    va_list peek;
    va_copy(peek, ap);
    const char* text = va_arg(peek, const char*);
    va_end(peek);
    return text != nullptr ? text : format;
}

// Whether a line of this mask and format goes out: false when its text has had its
// lines this second (the line is then counted). Lines never limited cost nothing here.
static bool trace_limit_pass(uint32_t mask, const char* format, va_list ap)
{
    if ((mask & ~TRACE_LIMIT_MASK) != 0 || format == nullptr) {
        return true;
    }
    const char* text = trace_limit_text(format, ap);
    int saved = errno;
    struct timeval tv;
    int rc = clock_gettimeofday(&tv);
    errno = saved;
    if (rc != 0) {
        return true;
    }
    time_t now = tv.tv_sec;
    trace_limit_settle(now, false);
    trace_limit_slot_t* s = trace_limit_find(text, now);
    if (s == nullptr) {
        return true;  // more texts this second than slots: the rest are not limited
    }
    if (s->key != text) {
        trace_limit_claim(s, text, now);
    } else if (s->second != now) {
        s->second = now;
        s->written = 0;
    }
    s->mask |= mask;
    if (s->written < TRACE_REPEAT_MAX) {
        s->written++;
        return true;
    }
    if (s->left_out++ == 0) {
        tr_limit_pending++;
    }
    return false;
}

int trace_open(uint32_t mask)
{
    trace_update(nullptr);
    g_trace_mask = mask;
    return 0;
}

void trace_flush()
{
    trace_limit_tick();
    if (tr_stream != nullptr) {
        fflush(tr_stream);
    }
}

void trace_close()
{
    trace_limit_settle(tr_limit_second, true);
    trace_stream_close();
}

void trace_reset()
{
    trace_stream_close();
    memset(tr_limit, 0, sizeof tr_limit);
    tr_limit_pending = 0;
    tr_limit_second = -1;
    tr_year = 0;
    tr_yday = 0;
    fname[0] = '\0';
    g_timestr[0] = '\0';
    g_trace_mask = 0xffffffff;
    tr_tm_secs = -1;
}

void trace_size_guard()
{
    trace_limit_tick();
    // With every level off nothing is written, so the file cannot have grown.
    if (tr_stream == nullptr || g_trace_mask == 0 || ftello(tr_stream) <= TRACE_MAX_FILE_SIZE) {
        return;
    }
    trace_stream_close();
    tr_stream = fopen(fname, "w");
    if (tr_stream != nullptr) {
        setvbuf(tr_stream, trbuf, _IOFBF, sizeof trbuf);
    }
}

// The stream a line of this mask goes to, or null when it is not traced.
static FILE* trace_stream_for(uint32_t mask)
{
    if ((mask & g_trace_mask) == 0) {
        return nullptr;
    }
    return tr_stream;
}

static void trace_stream_done(FILE* f, uint32_t mask)
{
    if ((mask & TRACE_FLUSH_MASK) != 0) {
        fflush(f);
    }
}

// Writes the formatted text to f. Returns its last byte, or -1 when it is empty.
__attribute__((format(printf, 2, 0))) static int trace_format(FILE* f, const char* format, va_list ap)
{
    char line[TRACE_LINE_MAX];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(line, sizeof line, format, ap);
    int last = -1;
    if (n > 0 && static_cast<size_t>(n) < sizeof line) {
        fwrite(line, 1, static_cast<size_t>(n), f);
        last = static_cast<unsigned char>(line[n - 1]);
    } else if (n > 0) {
        // Rare: a long text is formatted once more at its full size.
        char* whole = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
        if (whole != nullptr && vsnprintf(whole, static_cast<size_t>(n) + 1, format, again) == n) {
            fwrite(whole, 1, static_cast<size_t>(n), f);
            last = static_cast<unsigned char>(whole[n - 1]);
        } else {
            fwrite(line, 1, sizeof line - 1, f);  // no memory: the text is cut, the line still ends
            last = static_cast<unsigned char>(line[sizeof line - 2]);
        }
        free(whole);
    }
    va_end(again);
    return last;
}

// Prefix and text; a line the text leaves open is ended here, so a line-based
// reader never finds the next line glued behind it.
__attribute__((format(printf, 3, 0))) static void trace_vwrite(uint32_t mask, bool prefix, const char* format,
                                                               va_list ap)
{
    FILE* f = trace_stream_for(mask);
    if (f == nullptr || !trace_limit_pass(mask, format, ap)) {
        return;
    }
    bool open = false;
    if (prefix && g_timestr[0] != '\0') {
        fputs(g_timestr, f);
        open = true;
    }
    int last = trace_format(f, format, ap);
    if (last >= 0) {
        open = last != '\n';
    }
    if (open) {
        fputc('\n', f);
    }
    trace_stream_done(f, mask);
}

void trace(uint32_t mask, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    trace_vwrite(mask, true, format, ap);
    va_end(ap);
}

void trace_raw(uint32_t mask, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    trace_vwrite(mask, false, format, ap);
    va_end(ap);
}

void trace_dump(uint32_t mask, const void* data, long length, const char* format, ...)
{
    FILE* f = trace_stream_for(mask);
    if (f == nullptr) {
        return;
    }
    va_list ap;
    va_start(ap, format);
    if (!trace_limit_pass(mask, format, ap)) {
        va_end(ap);
        return;
    }
    bool open = false;
    if (g_timestr[0] != '\0') {
        fputs(g_timestr, f);
        open = true;
    }
    if (format != nullptr) {
        int last = trace_format(f, format, ap);
        if (last >= 0) {
            open = last != '\n';
        }
    }
    va_end(ap);
    if (open) {
        fputc('\n', f);  // the title is a line of its own, before the data lines
    }
    if (data != nullptr && length > 0) {
        trace_dump_masked(f, static_cast<const unsigned char*>(data), length);
    }
    trace_stream_done(f, mask);
}

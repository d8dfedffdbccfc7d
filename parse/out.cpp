// The one bounded writer of the parsers and of request intake.
#include "parse/out.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Pieces shorter than this are formatted on the stack; longer ones are rare (a long
// host or service name) and are formatted again where they go.
static constexpr int OUT_PIECE = 128;

parse_out_t parse_out_area(char* buf, int cap)
{
    static char no_room[1];
    if (buf == nullptr || cap < 0) {
        return {no_room, 0, 0, false};
    }
    return {buf, cap, 0, false};
}

parse_out_t parse_out_measure() { return {nullptr, 0, 0, false}; }

// Whether n more bytes may be appended; refuses (and marks) otherwise.
static bool out_room(parse_out_t* o, int n)
{
    if (o->failed || n < 0 || (o->buf != nullptr && n > o->cap - o->len)) {
        o->failed = true;
        return false;
    }
    return true;
}

int parse_out_bytes(parse_out_t* o, const char* data, int n)
{
    if (!out_room(o, n)) {
        return -1;
    }
    if (o->buf != nullptr && n > 0) {
        memcpy(o->buf + o->len, data, static_cast<size_t>(n));
    }
    o->len += n;
    return 0;
}

int parse_out_text(parse_out_t* o, const char* text)
{
    return parse_out_bytes(o, text, static_cast<int>(strlen(text)));
}

// A piece of n >= OUT_PIECE bytes: counted when measuring, formatted in place when
// its NUL fits too, else through a heap copy.
__attribute__((format(printf, 3, 0))) static int out_format_long(parse_out_t* o, int n, const char* format, va_list ap)
{
    if (!out_room(o, n)) {
        return -1;
    }
    if (o->buf == nullptr) {
        o->len += n;
        return 0;
    }
    if (n < o->cap - o->len) {
        vsnprintf(o->buf + o->len, static_cast<size_t>(n) + 1, format, ap);
        o->len += n;
        return 0;
    }
    char* copy = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr) {
        o->failed = true;
        return -1;
    }
    vsnprintf(copy, static_cast<size_t>(n) + 1, format, ap);
    memcpy(o->buf + o->len, copy, static_cast<size_t>(n));
    o->len += n;
    free(copy);
    return 0;
}

int parse_out_format(parse_out_t* o, const char* format, ...)
{
    char piece[OUT_PIECE];
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(piece, sizeof piece, format, ap);
    va_end(ap);
    int rc = -1;
    if (n < 0) {
        o->failed = true;
    } else if (n < OUT_PIECE) {
        rc = parse_out_bytes(o, piece, n);
    } else {
        rc = out_format_long(o, n, format, again);
    }
    va_end(again);
    return rc;
}

int parse_out_number(parse_out_t* o, long long value)
{
    // Digits from the back, as %lld writes them; the magnitude is taken unsigned so
    // that the most negative value has one too.
    char digits[24];
    char* p = digits + sizeof digits;
    unsigned long long v =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) {
        *--p = '-';
    }
    return parse_out_bytes(o, p, static_cast<int>(digits + sizeof digits - p));
}

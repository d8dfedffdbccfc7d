// Bounded output writer: appends into [buf, buf + cap) and never past it. A writer
// made by parse_out_measure only counts, so a text can be measured, its buffer
// allocated at the exact size, and then written once.
#pragma once

struct parse_out_t {
    char* buf;    // null: measure only
    int cap;      // bytes the area holds
    int len;      // bytes appended (counted when measuring)
    bool failed;  // an append did not fit; every later one is refused too
};

// A writer over [buf, buf + cap); a null buf is an area without room, not a measure.
parse_out_t parse_out_area(char* buf, int cap);
// A writer that only counts what would be appended.
parse_out_t parse_out_measure();
// Appends data[0, n). 0; -1 when it does not fit (nothing appended, failed set).
int parse_out_bytes(parse_out_t* o, const char* data, int n);
// Appends the NUL-terminated text. 0 or -1 as parse_out_bytes.
int parse_out_text(parse_out_t* o, const char* text);
// Appends the formatted text, without a NUL. 0 or -1 as parse_out_bytes.
__attribute__((format(printf, 2, 3))) int parse_out_format(parse_out_t* o, const char* format, ...);
// Appends value in decimal. 0 or -1 as parse_out_bytes.
int parse_out_number(parse_out_t* o, long long value);

// Configuration file reader: lock, line splitting, dequoting. The reader knows no
// key; it only routes lines, by the prefixes the key handler names (keys.cpp).
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "config/config.h"

constexpr int CONFIG_OK = 0;
constexpr int CONFIG_ERR_OPEN = -1;
constexpr int CONFIG_ERR_LOCK = -2;
constexpr int CONFIG_ERR_FDOPEN = -3;
constexpr int CONFIG_ERR_REJECTED = -4;

constexpr int ANALIZE_NOT_KEY = -1;
constexpr int ANALIZE_NO_VALUES = -2;
constexpr int ANALIZE_TOO_MANY = -3;

static bool config_is_blank(char c) { return c == ' ' || c == '\t'; }
static bool config_is_line_end(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Removes the quoting of value in place: a value opening with '"' keeps the text
// up to the next unescaped '"', with each backslash dropped. Others are untouched.
void config_dequote(char* value)
{
    if (value[0] != '"') {
        return;
    }
    const char* src = value + 1;
    char* dst = value;
    while (*src != '\0' && *src != '"') {
        if (*src == '\\') {
            if (src[1] == '\0') {
                break;  // a trailing backslash escapes nothing
            }
            src++;
        }
        *dst++ = *src++;
    }
    *dst = '\0';
}

// Returns a pointer to the character that ends the value starting at p; the
// quoting state lives only for this value.
static char* config_value_end(char* p)
{
    bool quoted = false;
    for (;;) {
        char c = *p;
        if (c == '\\') {
            if (p[1] == '\0') {
                return p + 1;  // the backslash stays in the value, the text ends
            }
            p += 2;
        } else if (c == '"') {
            quoted = !quoted;
            p++;
        } else if (config_is_blank(c)) {
            if (!quoted) {
                return p;
            }
            p++;
        } else if (config_is_line_end(c)) {
            return p;
        } else {
            p++;
        }
    }
}

// Splits line (NUL-terminated) in place into *key and values[0..n), values[n] null.
// Returns n (1..CONFIG_MAX_VALUES), -1 not a key line, -2 no values, -3 too many.
// values needs room for CONFIG_MAX_VALUES + 1 entries.
int config_analize(char* line, char** key, char** values)
{
    char c = line[0];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
        return ANALIZE_NOT_KEY;
    }
    char* p = line;
    while (*p != '\0' && !config_is_blank(*p)) {
        p++;
    }
    if (*p == '\0') {
        return ANALIZE_NO_VALUES;
    }
    *p++ = '\0';
    while (config_is_blank(*p)) {
        p++;
    }
    if (*p == '\0') {
        return ANALIZE_NO_VALUES;
    }

    int n = 0;
    for (;;) {
        char* start = p;
        p = config_value_end(p);
        bool last = config_is_line_end(*p);
        if (*p != '\0') {
            *p++ = '\0';
            while (config_is_blank(*p)) {
                *p++ = '\0';
            }
            last = last || config_is_line_end(*p);
        }
        if (n == CONFIG_MAX_VALUES) {
            return ANALIZE_TOO_MANY;
        }
        config_dequote(start);
        values[n++] = start;
        if (last) {
            break;
        }
    }
    values[n] = nullptr;
    *key = line;
    return n;
}

// Locks fd exclusively; a lock held elsewhere is waited for CONFIG_LOCK_TRIES
// seconds and then ignored. Returns 1 locked, 0 read unlocked, -1 error.
static int config_lock(int fd)
{
    for (int tries = 0; tries < CONFIG_LOCK_TRIES; tries++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return 1;
        }
        if (errno != EWOULDBLOCK) {
            return -1;
        }
        g_config_sleep(1);
    }
    return 0;
}

// Routes one split line to the first component whose prefix begins the key.
// Returns the handler's result, or 0 when no component takes the key.
static int config_dispatch(const char* key, int n, char** values)
{
    const config_comp_t* comp = config_component(key);
    return comp != nullptr ? comp->handler(key, n, values) : 0;
}

// Cuts the file as fgets does (at most CONFIG_LINE_MAX - 1 bytes, through the
// first LF) but counts every byte, so a NUL inside a line can be told from its end.
bool config_next_piece(FILE* fp, char* buf, config_piece_t* piece)
{
    size_t len = 0;
    int c = 0;
    while (len < CONFIG_LINE_MAX - 1 && (c = getc(fp)) != EOF) {
        buf[len++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    buf[len] = '\0';
    if (len == 0 || ferror(fp)) {
        return false;
    }
    piece->continued = !piece->ends_line;
    if (!piece->continued) {
        piece->lineno++;
    }
    piece->len = len;
    piece->ends_line = buf[len - 1] == '\n';
    return true;
}

// Reads and applies the file at path. Returns 0 read to its end, -1 open or read
// error, -2 lock, -3 fdopen, -4 a line was rejected (lines after it are not applied).
int config_load(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return CONFIG_ERR_OPEN;
    }
    int locked = config_lock(fd);
    if (locked < 0) {
        close(fd);
        return CONFIG_ERR_LOCK;
    }
    FILE* fp = fdopen(fd, "r");
    if (fp == nullptr) {
        if (locked) {
            flock(fd, LOCK_UN);
        }
        close(fd);
        return CONFIG_ERR_FDOPEN;
    }

    int rc = CONFIG_OK;
    char line[CONFIG_LINE_MAX];
    char* values[CONFIG_MAX_VALUES + 1];
    config_piece_t piece;
    while (config_next_piece(fp, line, &piece)) {
        char* key = nullptr;
        int n = config_analize(line, &key, values);
        if (n < 0) {
            continue;
        }
        if (config_dispatch(key, n, values) < 0) {
            rc = CONFIG_ERR_REJECTED;
            break;
        }
    }
    // The walk ends on a read error too (a directory, an I/O fault): the file
    // was not read to its end, so it counts as not readable at all.
    if (rc == CONFIG_OK && ferror(fp)) {
        rc = CONFIG_ERR_OPEN;
    }
    if (locked) {
        flock(fd, LOCK_UN);
    }
    fclose(fp);
    return rc;
}

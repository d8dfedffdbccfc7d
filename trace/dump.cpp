// Hex dumps of protocol data. Dumps show HTTP heads from the parent and from
// servers, so credentials are masked in a private copy before printing.
#include "trace/dump.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

static const char* const CREDENTIAL_HEADERS[] = {"Proxy-Authorization", "Authorization"};

static bool dump_is_blank(char c) { return c == ' ' || c == '\t'; }

static char* dump_skip_blanks(char* p, char* end)
{
    while (p < end && dump_is_blank(*p)) {
        p++;
    }
    return p;
}

static char* dump_skip_word(char* p, char* end)
{
    while (p < end && !dump_is_blank(*p) && *p != '\r' && *p != '\n') {
        p++;
    }
    return p;
}

// Offset just past the colon when the line at p names a credentials header, else 0.
static long dump_credential_colon(const char* p, const char* end)
{
    for (const char* name : CREDENTIAL_HEADERS) {
        long n = static_cast<long>(strlen(name));
        if (end - p < n || strncasecmp(p, name, n) != 0) {
            continue;
        }
        const char* q = p + n;
        while (q < end && dump_is_blank(*q)) {
            q++;
        }
        if (q < end && *q == ':') {
            return q + 1 - p;
        }
    }
    return 0;
}

// Stars out [p, end of line); a CR right before the LF (or the data end) is kept
// so the line still reads as a line. Returns the line end.
static char* dump_mask_to_eol(char* p, char* end)
{
    for (; p < end && *p != '\n'; p++) {
        bool line_cr = *p == '\r' && (p + 1 == end || p[1] == '\n');
        if (!line_cr) {
            *p = '*';
        }
    }
    return p;
}

// Masks a credentials value: "Basic <creds>" keeps the scheme word; a lone token
// is the credential itself and is masked whole.
static char* dump_mask_value(char* p, char* end)
{
    p = dump_skip_blanks(p, end);
    char* rest = dump_skip_blanks(dump_skip_word(p, end), end);
    if (rest < end && *rest != '\r' && *rest != '\n') {
        return dump_mask_to_eol(rest, end);
    }
    return dump_mask_to_eol(p, end);
}

void trace_mask_credentials(char* buf, long len)
{
    if (buf == nullptr || len <= 0) {
        return;
    }
    char* end = buf + len;
    char* p = buf;
    bool in_credentials = false;
    while (p < end) {
        long colon;
        if (in_credentials && dump_is_blank(*p)) {
            // folded continuation of a credentials line
            p = dump_mask_to_eol(dump_skip_blanks(p, end), end);
        } else if ((colon = dump_credential_colon(p, end)) > 0) {
            p = dump_mask_value(p + colon, end);
            in_credentials = true;
        } else {
            in_credentials = false;
        }
        char* nl = static_cast<char*>(memchr(p, '\n', end - p));
        if (nl == nullptr) {
            break;
        }
        p = nl + 1;
    }
}

void trace_dump_lines(FILE* f, const unsigned char* data, long len)
{
    static const char hex[] = "0123456789abcdef";
    char line[96];
    for (long off = 0; off < len; off += 16) {
        long n = len - off < 16 ? len - off : 16;
        int pos = snprintf(line, sizeof line, "    %08x: ", static_cast<unsigned>(off));
        for (long i = 0; i < 16; i++) {
            if (i < n) {
                line[pos++] = hex[data[off + i] >> 4];
                line[pos++] = hex[data[off + i] & 0x0f];
            } else {
                line[pos++] = ' ';
                line[pos++] = ' ';
            }
            if ((i & 3) == 3) {
                line[pos++] = ' ';
            }
        }
        line[pos++] = '|';
        line[pos++] = ' ';
        for (long i = 0; i < n; i++) {
            unsigned char c = data[off + i];
            // printable in the C locale, whatever locale the process runs in
            line[pos++] = (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        line[pos++] = '\n';
        fwrite(line, 1, pos, f);
    }
}

void trace_dump_masked(FILE* f, const unsigned char* data, long len)
{
    char* copy = static_cast<char*>(malloc(len));
    if (copy == nullptr) {
        return;
    }
    memcpy(copy, data, len);
    trace_mask_credentials(copy, len);
    trace_dump_lines(f, reinterpret_cast<const unsigned char*>(copy), len);
    free(copy);
}

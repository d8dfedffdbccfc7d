// Scanners shared by every parser: header-block ends, logical lines, byte strings,
// versions, status codes and methods. None allocates and none reads past its bound.
#include <cctype>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <strings.h>

#include "parse/parse.h"

char* cTempBuff = nullptr;
const char* const pcLineFeed[3] = {"", "\n", "\r\n"};
// Indexed by method code; 20 and 21 are never matched by icap_ParseHTTPMethod.
const char* const gs_apMethod[23] = {
    "",        "GET",  "HEAD",   "PUT",    "POST", "DELETE",    "CONNECT",           "TRACE",
    "OPTIONS", "LINK", "UNLINK", "PATCH",  "EXIT", "PROPFIND",  "PROPPATCH",         "MKCOL",
    "COPY",    "MOVE", "LOCK",   "UNLOCK", "",     "ICP_QUERY", "(EXTENSION-METHOD)"};

int parse_init(int size)
{
    free(cTempBuff);
    cTempBuff = size > 0 ? static_cast<char*>(calloc(1, static_cast<size_t>(size))) : nullptr;
    return cTempBuff != nullptr ? 0 : -1;
}

void parse_reset()
{
    free(cTempBuff);
    cTempBuff = nullptr;
}

static constexpr int METHOD_LAST_NAMED = 19;
static constexpr int METHOD_EXTENSION = 22;
static constexpr int VERSION_MAX_DIGITS = 511;
static constexpr int VERSION_NAME_LEN = 5;  // "HTTP/", "ICAP/": not examined
// Name, two longest digit runs, '.' and the character after the minor number.
static constexpr int VERSION_TOKEN_MAX = VERSION_NAME_LEN + 2 * VERSION_MAX_DIGITS + 2;

// Returns the LF that ends the line at p, or null when there is none before end
// or a NUL byte comes first (a NUL ends the text for the line scanners).
static const char* scan_lf(const char* p, const char* end)
{
    if (p >= end) {
        return nullptr;
    }
    const char* lf = static_cast<const char*>(memchr(p, '\n', end - p));
    if (lf == nullptr || memchr(p, '\0', lf - p) != nullptr) {
        return nullptr;
    }
    return lf;
}

const char* icap_MatchHeader(const char* p, const char* end, const char* name)
{
    size_t n = strlen(name);
    if (end - p < static_cast<ptrdiff_t>(n) || strncasecmp(p, name, n) != 0) {
        return nullptr;
    }
    p += n;
    while (p < end && *p == ' ') {
        p++;
    }
    return (p < end && *p == ':') ? p + 1 : nullptr;
}

// Offset of the first pattern occurrence wholly inside buf[0, length), or -1.
int icap_FindString(const char* buf, int length, const char* pattern)
{
    int n = static_cast<int>(strlen(pattern));
    if (n == 0) {
        return -1;
    }
    int last = length - n;
    int i = 0;
    while (i <= last) {
        const char* hit = static_cast<const char*>(memchr(buf + i, pattern[0], last - i + 1));
        if (hit == nullptr) {
            return -1;
        }
        int at = static_cast<int>(hit - buf);
        if (memcmp(hit, pattern, n) == 0) {
            return at;
        }
        i = at + 1;
    }
    return -1;
}

// The four header-block terminators, longest first: "\r\n\r\n", "\r\n\n", "\n\r\n",
// "\n\n". Each ends in an LF that follows a CR or an LF, so the bytes are compared
// directly from the back.
int icap_TerminatorBefore(const char* buf, int length)
{
    if (length < 2 || buf[length - 1] != '\n') {
        return 0;
    }
    const char* lf = buf + length - 1;
    if (lf[-1] == '\r') {
        if (length < 3 || lf[-2] != '\n') {
            return 0;
        }
        return length >= 4 && lf[-3] == '\r' ? 4 : 3;
    }
    if (lf[-1] == '\n') {
        return length >= 3 && lf[-2] == '\r' ? 3 : 2;
    }
    return 0;
}

int icap_TerminatorAt(const char* p, const char* limit)
{
    long room = limit - p;
    if (room < 2) {
        return 0;
    }
    if (p[0] == '\r') {
        if (p[1] != '\n' || room < 3) {
            return 0;
        }
        if (p[2] == '\n') {
            return 3;
        }
        return room >= 4 && p[2] == '\r' && p[3] == '\n' ? 4 : 0;
    }
    if (p[0] == '\n') {
        if (p[1] == '\n') {
            return 2;
        }
        return room >= 3 && p[1] == '\r' && p[2] == '\n' ? 3 : 0;
    }
    return 0;
}

// Offset of the first header-block terminator in buf[0, length) with its text in
// term (>= 5 bytes), or -1 (term then meaningless). The one ending first wins.
int icap_FindEndString(const char* buf, int length, char* term)
{
    const char* end = buf + length;
    for (const char* p = buf; p < end;) {
        const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf == nullptr) {
            return -1;
        }
        // Every terminator ends in an LF that follows another LF or a CR.
        int k = static_cast<int>(lf - buf);
        int n = k > 0 && (lf[-1] == '\n' || lf[-1] == '\r') ? icap_TerminatorBefore(buf, k + 1) : 0;
        if (n != 0) {
            memcpy(term, buf + k + 1 - n, static_cast<size_t>(n));
            term[n] = '\0';
            return k + 1 - n;
        }
        p = lf + 1;
    }
    return -1;
}

// Copies the logical line at base + *position (continuations joined by their last
// blank or tab) into out[0, out_size), NUL-terminated. Reads only base[*position, end).
// Returns its length and advances *position past its line end; -1 longer than
// out_size - 1; -3 no LF before end (or a NUL first). *position is unchanged on failure.
int icap_FindLineEnd(const char* base, int* position, int end, char* out, int out_size)
{
    const char* s = base + *position;
    const char* e = base + end;
    int copied = 0;
    for (;;) {
        const char* lf = scan_lf(s, e);
        if (lf == nullptr) {
            return -3;
        }
        const char* p = (lf > s && lf[-1] == '\r') ? lf - 1 : lf;
        int n = static_cast<int>(p - s);
        if (copied + n > out_size - 1) {
            return -1;
        }
        memcpy(out + copied, s, n);
        copied += n;
        const char* next = lf + 1;
        if (next < e && icap_IsBlank(*next)) {
            while (next + 1 < e && icap_IsBlank(next[1])) {
                next++;
            }
            s = next;
            continue;
        }
        out[copied] = '\0';
        *position = static_cast<int>(next - base);
        return copied;
    }
}

// Moves *cursor from a header line to the next one, over continuation lines; every
// LF must lie before end. 0 moved (or null at the empty line); -1 and null otherwise.
int icap_FindNextLine(const char** cursor, const char* end)
{
    const char* p = *cursor;
    if (p == nullptr || p >= end) {
        *cursor = nullptr;
        return -1;
    }
    if (*p == '\r' || *p == '\n') {
        *cursor = nullptr;
        return 0;
    }
    const char* lf = scan_lf(p, end);
    while (lf != nullptr && lf + 1 < end && icap_IsBlank(lf[1])) {
        lf = scan_lf(lf + 1, end);
    }
    if (lf == nullptr) {
        *cursor = nullptr;
        return -1;
    }
    *cursor = lf + 1;
    return 0;
}

int icap_ReadDecimal(const char* text, int length, uint64_t max, uint64_t* value)
{
    uint64_t v = 0;
    int i = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; i++) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Checked before the multiply: v * 10 + digit must not pass max.
        v = (digit > max || v > (max - digit) / 10) ? max : v * 10 + digit;
    }
    *value = v;
    return i;
}

// Reads a run of at most VERSION_MAX_DIGITS digits at *p, before end, into *value
// (saturated at 1000); returns the number of digits, or -1 for a longer run.
static int version_number(const char** p, const char* end, int* value)
{
    long room = end - *p < VERSION_MAX_DIGITS + 1 ? end - *p : VERSION_MAX_DIGITS + 1;
    uint64_t v = 0;
    int digits = icap_ReadDecimal(*p, static_cast<int>(room), 1000, &v);
    if (digits > VERSION_MAX_DIGITS) {
        return -1;
    }
    *p += digits;
    *value = static_cast<int>(v);
    return digits;
}

// Whether the version ends at p (before end): at end, or at a NUL or blank.
static bool version_ended(const char* p, const char* end)
{
    return p == end || *p == '\0' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ' ';
}

// Version code of the token text[0, length), such as HTTP/1.1; nothing after it is
// read: 0 invalid, 1 for 0.9, 2 for 1.0, 3 for 1.1 and later.
int icap_ParseVersionToken(const char* text, int length)
{
    if (length < VERSION_NAME_LEN) {
        return 0;
    }
    const char* end = text + length;
    const char* p = text + VERSION_NAME_LEN;
    // Nearly every token is 1.0 or 1.1: the same answer as the general reading below.
    if (end - p >= 3 && p[0] == '1' && p[1] == '.' && (p[2] == '0' || p[2] == '1') && version_ended(p + 3, end)) {
        return p[2] == '0' ? 2 : 3;
    }
    int major = 0;
    int minor = 0;
    if (version_number(&p, end, &major) < 1 || p == end || *p != '.') {
        return 0;
    }
    p++;
    if (version_number(&p, end, &minor) < 0) {
        return 0;
    }
    if (!version_ended(p, end)) {
        return 0;
    }
    if (major == 0) {
        return minor == 9 ? 1 : 0;
    }
    if (major == 1) {
        return minor == 0 ? 2 : 3;
    }
    return 3;
}

// Version code of a token such as HTTP/1.1 at the start of a NUL-terminated line.
int icap_ParseVersion(const char* text)
{
    return icap_ParseVersionToken(text, static_cast<int>(strnlen(text, VERSION_TOKEN_MAX)));
}

// Number 0..999 from the first three characters; non-digits count as 0.
int icap_ParseStatusCode(const char* text)
{
    int code = 0;
    int ended = 0;
    for (int i = 0; i < 3; i++) {
        code *= 10;
        if (!ended && text[i] == '\0') {
            ended = 1;
        }
        if (!ended && text[i] >= '0' && text[i] <= '9') {
            code += text[i] - '0';
        }
    }
    return code;
}

static int is_token_char(unsigned char c)
{
    if (c < 0x21 || c > 0x7e) {
        return 0;
    }
    return strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Method code of text[0, length): 1..19 for a known name, 22 for another token,
// 0 for an empty token or one holding a non-token character.
int icap_ParseHTTPMethod(const char* text, int length)
{
    if (length <= 0) {
        return 0;
    }
    // Lengths of the names by code, so a name is compared only when its length fits.
    static const unsigned char name_len[METHOD_LAST_NAMED + 1] = {0, 3, 4, 3, 4, 6, 7, 5, 7, 4,
                                                                  6, 5, 4, 8, 9, 5, 4, 4, 4, 6};
    for (int code = 1; code <= METHOD_LAST_NAMED; code++) {
        const char* name = gs_apMethod[code];
        if (name_len[code] != length || name[0] != text[0]) {
            continue;
        }
        // Names are a few letters: compared here rather than through a call.
        int i = 1;
        while (i < length && text[i] == name[i]) {
            i++;
        }
        if (i == length) {
            return code;
        }
    }
    for (int i = 0; i < length; i++) {
        if (!is_token_char(static_cast<unsigned char>(text[i]))) {
            return 0;
        }
    }
    return METHOD_EXTENSION;
}

// Copies the NUL-terminated text into out with every backslash run collapsed to
// one backslash; out needs strlen(text) + 1 bytes. Returns out.
char* geten(const char* text, char* out)
{
    char* o = out;
    char prev = '\0';
    for (const char* p = text; *p != '\0'; p++) {
        if (*p != '\\' || prev != '\\') {
            *o++ = *p;
        }
        prev = *p;
    }
    *o = '\0';
    return out;
}

int HexNToLongLong(const char* text, int length, uint64_t* value)
{
    int i = 0;
    while (i < length && isspace((unsigned char)text[i])) {
        i++;
    }
    uint64_t v = 0;
    for (; i < length; i++) {
        int c = (unsigned char)text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        v = v * 16 + (uint64_t)digit;
    }
    *value = v;
    return 0;
}

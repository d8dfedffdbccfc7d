// ICAP reply heads: the status line and the known reply headers, each checked by
// its own function that stores what it means in the connection record.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/config.h"
#include "core/codes.h"
#include "core/records.h"
#include "parse/parse.h"
#include "trace/trace.h"

static constexpr int REPLY_WORD_MAX = 400;      // longest list word looked at
static constexpr int REPLY_CATEGORY_MAX = 400;  // longest category kept
static constexpr int REPLY_SECTION_MAX = 65535;

// Blank, or \t \n \v \f \r (9 to 13).
static int is_white(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

// Reads an optionally signed decimal number after white space in text[0, length),
// as %d would, into *value (saturated at the int range). Returns the characters
// used, 0 for none.
static int reply_read_int(const char* text, int length, int* value)
{
    const char* p = text;
    const char* end = text + length;
    while (p < end && is_white(*p)) {
        p++;
    }
    int negative = 0;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    uint64_t v = 0;
    int digits = icap_ReadDecimal(p, static_cast<int>(end - p), static_cast<uint64_t>(INT_MAX) + 1, &v);
    if (digits == 0) {
        return 0;
    }
    long long n = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    *value = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    return static_cast<int>(p + digits - text);
}

// ---- Comma-separated lists ----

// The bytes that end a list word: NUL and white space.
struct reply_stop_t {
    bool at[256];
};
static constexpr reply_stop_t reply_stop_make()
{
    reply_stop_t t = {};
    const char stops[] = " \t\n\v\f\r";
    t.at[0] = true;
    for (int i = 0; stops[i] != '\0'; i++) {
        t.at[static_cast<unsigned char>(stops[i])] = true;
    }
    return t;
}
static constexpr reply_stop_t reply_word_stop = reply_stop_make();

using reply_word_fn = void (*)(icap_socket_t* sockp, const char* word, int length);

// Cuts value at its commas and hands the first word of each element (at most
// REPLY_WORD_MAX characters) to fn. An element without a word fails with 6, traced
// under the check's name (such as "Connection").
static int reply_list(icap_socket_t* sockp, char* value, const char* check, reply_word_fn fn)
{
    char word[REPLY_WORD_MAX + 1];
    char* elem = value;
    for (;;) {
        char* comma = strchr(elem, ',');
        if (comma != nullptr) {
            *comma = '\0';
        }
        const char* p = elem;
        while (is_white(*p)) {
            p++;
        }
        int n = 0;
        while (n < REPLY_WORD_MAX && !reply_word_stop.at[static_cast<unsigned char>(p[n])]) {
            n++;
        }
        if (n == 0) {
            trace(ERROR, "%sCheck(n: %d)\n", check, -1);
            return ICAP_ERR_REPLY;
        }
        memcpy(word, p, n);
        word[n] = '\0';
        fn(sockp, word, n);
        if (comma == nullptr) {
            return ICAP_OK;
        }
        elem = comma + 1;
    }
}

// Word begins with lit over lit's length, case ignored.
static int word_is(const char* word, int length, const char* lit, int n)
{
    return length >= n && strncasecmp(word, lit, n) == 0;
}

static void connection_word(icap_socket_t* sockp, const char* word, int length)
{
    if (word_is(word, length, "close", 5)) {
        sockp->connection = 1;
    } else if (word_is(word, length, "keep-alive", 10)) {
        sockp->connection = 2;
    }
}

static void methods_word(icap_socket_t* sockp, const char* word, int length)
{
    if (word_is(word, length, "reqmod", 6)) {
        sockp->methods |= METHOD_REQMOD;
    } else if (word_is(word, length, "respmod", 7)) {
        // RFC 3507's spelling; RSPMOD below is what older servers wrote.
        trace(INFO, "MethodsCheck(not support: respmod)\n");
        sockp->methods |= METHOD_RESPMOD;
    } else if (word_is(word, length, "rspmod", 6)) {
        trace(INFO, "MethodsCheck(not support: rspmod)\n");
        sockp->methods |= METHOD_RESPMOD;
    } else if (word_is(word, length, "options", 7)) {
        sockp->methods |= METHOD_OPTIONS;
    } else {
        trace(ERROR, "MethodsCheck(unknown method: %s)\n", word);
    }
}

static void allow_word(icap_socket_t*, const char* word, int length)
{
    if (word_is(word, length, "204", 3)) {
        trace(DEBUG, "AllowCheck(support)\n");
    } else {
        trace(DEBUG, "AllowCheck(not support: %s)\n", word);
    }
}

static void xinclude_word(icap_socket_t* sockp, const char* word, int length)
{
    if (word_is(word, length, "X-NS-Categories-Name", 18)) {
        sockp->flags |= SOCK_XINCLUDE;
    } else {
        trace(INFO, "XIncludeCheck(unknown: %s)\n", word);
    }
}

struct reply_section_t {
    const char* name;
    int length;
    int icap_socket_t::*offset;
    int icap_socket_t::*flag;
};

static const reply_section_t reply_sections[6] = {
    {"req-hdr", 7, &icap_socket_t::enc_req_hdr, &icap_socket_t::has_req_hdr},
    {"req-body", 8, &icap_socket_t::enc_req_body, &icap_socket_t::has_req_body},
    {"res-hdr", 7, &icap_socket_t::enc_res_hdr, &icap_socket_t::has_res_hdr},
    {"res-body", 8, &icap_socket_t::enc_res_body, &icap_socket_t::has_res_body},
    {"opt-body", 8, &icap_socket_t::enc_opt_body, &icap_socket_t::has_opt_body},
    {"null-body", 9, &icap_socket_t::enc_null_body, &icap_socket_t::has_null_body},
};

// "name" exactly in lower case, a run of blanks or '=', then a number: records the
// section's offset, flagged when it is not above REPLY_SECTION_MAX. Else nothing.
static void encapsulated_word(icap_socket_t* sockp, const char* word, int length)
{
    for (const reply_section_t& s : reply_sections) {
        // The names begin with lower-case letters: a word that begins otherwise is not it.
        if ((word[0] | 0x20) != s.name[0]) {
            continue;
        }
        int n = s.length;
        if (length < n) {
            continue;
        }
        // Only the name in lower case counts; in another case it ends the search.
        if (memcmp(word, s.name, static_cast<size_t>(n)) != 0) {
            if (strncasecmp(word, s.name, static_cast<size_t>(n)) == 0) {
                return;
            }
            continue;
        }
        const char* p = word + n;
        if (*p != ' ' && *p != '=') {
            return;
        }
        while (*p == ' ' || *p == '=') {
            p++;
        }
        int value = 0;
        if (reply_read_int(p, static_cast<int>(word + length - p), &value) == 0) {
            return;
        }
        sockp->*s.offset = value;
        if (value <= REPLY_SECTION_MAX) {
            sockp->*s.flag = 1;
        }
        return;
    }
}

// ---- Check functions: value is trimmed, NUL-terminated and not empty ----

static int icap_ConnectionCheck(icap_socket_t* sockp, char* value, int)
{
    return reply_list(sockp, value, "Connection", connection_word);
}

static int icap_ContentLengthCheck(icap_socket_t*, char* value, int length)
{
    int n = 0;
    if (reply_read_int(value, length, &n) > 0 && n < 0) {
        trace(ERROR, "ContentLengthCheck(nValue: %d)\n", n);
        return ICAP_ERR_REPLY;
    }
    return ICAP_OK;
}

static int icap_EncapsulatedCheck(icap_socket_t* sockp, char* value, int)
{
    return reply_list(sockp, value, "Encapsulated", encapsulated_word);
}

static int icap_MethodsCheck(icap_socket_t* sockp, char* value, int)
{
    return reply_list(sockp, value, "Methods", methods_word);
}

static int icap_MaxConnectionsCheck(icap_socket_t* sockp, char* value, int length)
{
    int n = 0;
    if (reply_read_int(value, length, &n) == 0) {
        return ICAP_OK;
    }
    if (n < 0) {
        trace(ERROR, "MaxConnectionsCheck(nValue: %d)\n", n);
        return ICAP_ERR_REPLY;
    }
    sockp->max_connections = n;
    return ICAP_OK;
}

static int icap_OptionsTTLCheck(icap_socket_t* sockp, char* value, int length)
{
    int n = 0;
    if (reply_read_int(value, length, &n) == 0) {
        return ICAP_OK;
    }
    if (n < 0) {
        trace(ERROR, "OptionsTTLCheck(nValue: %d)\n", n);
        return ICAP_ERR_REPLY;
    }
    // The next probe comes at ttl - 10 s: the cap keeps the probe period at most g_options_ttl.
    sockp->options_ttl = (g_options_ttl != 0 && n >= g_options_ttl) ? g_options_ttl + 10 : n;
    return ICAP_OK;
}

static int icap_AllowCheck(icap_socket_t* sockp, char* value, int)
{
    return reply_list(sockp, value, "Allow", allow_word);
}

static int icap_TransferIgnoreCheck(icap_socket_t*, char*, int) { return ICAP_OK; }

static int icap_XIncludeCheck(icap_socket_t* sockp, char* value, int)
{
    return reply_list(sockp, value, "XInclude", xinclude_word);
}

// Replaces the category with the first REPLY_CATEGORY_MAX characters of value; a
// failure is traced under the check's name.
static int reply_category(icap_socket_t* sockp, const char* value, int length, const char* check)
{
    char* copy = strndup(value, length < REPLY_CATEGORY_MAX ? length : REPLY_CATEGORY_MAX);
    if (copy == nullptr) {
        trace(ERROR, "%sCheck(strdup: %s)\n", check, value);
        return ICAP_ERR_REPLY;
    }
    free(sockp->category);
    sockp->category = copy;
    return ICAP_OK;
}

static int icap_XNSCategoriesNameCheck(icap_socket_t* sockp, char* value, int length)
{
    return reply_category(sockp, value, length, "XNSCategoriesName");
}

static int icap_XiFilterResultCheck(icap_socket_t* sockp, char* value, int length)
{
    return reply_category(sockp, value, length, "XiFilterResult");
}

const char* const icapReplyHeaderArray[11] = {
    "Connection",      "Content-Length",       "Encapsulated",    "Methods",
    "Max-Connections", "Options-TTL",          "Allow",           "Transfer-Ignore",
    "X-Include",       "X-NS-Categories-Name", "X-iFilter-Result"};

const icap_reply_check_t icapcallback_reply[11] = {
    icap_ConnectionCheck,     icap_ContentLengthCheck,     icap_EncapsulatedCheck,  icap_MethodsCheck,
    icap_MaxConnectionsCheck, icap_OptionsTTLCheck,        icap_AllowCheck,         icap_TransferIgnoreCheck,
    icap_XIncludeCheck,       icap_XNSCategoriesNameCheck, icap_XiFilterResultCheck};

// ---- Lines ----

// For each letter, the table entries whose name begins with it (bit i for entry i),
// and each name's length: a line is compared only with the names it can be, once.
struct reply_index_t {
    uint16_t by_letter[26];
    int length[11];
};

static reply_index_t reply_index_make()
{
    reply_index_t x = {};
    for (int i = 0; i < 11; i++) {
        const char* name = icapReplyHeaderArray[i];
        x.length[i] = static_cast<int>(strlen(name));
        x.by_letter[(name[0] | 0x20) - 'a'] |= static_cast<uint16_t>(1u << i);
    }
    return x;
}

static const reply_index_t reply_index = reply_index_make();

// The character after the ':' when [p, end) is entry i's name (case ignored), blanks
// and ':' (as icap_MatchHeader); null otherwise.
static const char* reply_match(const char* p, const char* end, int i)
{
    int n = reply_index.length[i];
    if (end - p < n || strncasecmp(p, icapReplyHeaderArray[i], static_cast<size_t>(n)) != 0) {
        return nullptr;
    }
    p += n;
    while (p < end && *p == ' ') {
        p++;
    }
    return (p < end && *p == ':') ? p + 1 : nullptr;
}

// Hands one NUL-terminated header line to the check of the first table entry whose
// name (case ignored) is followed by blanks and ':'. 0 when nothing matches or the
// value is empty, else the check's result. The value is cut in place.
int icap_ParseReplyHeader(icap_socket_t* sockp, char* line, int length)
{
    char* end = line + length;
    // Every name begins with a letter; folding the case of anything else leaves it
    // outside a..z.
    unsigned first = static_cast<unsigned char>(line[0]) | 0x20u;
    unsigned candidates = length > 0 && first >= 'a' && first <= 'z' ? reply_index.by_letter[first - 'a'] : 0;
    for (; candidates != 0; candidates &= candidates - 1) {
        int i = __builtin_ctz(candidates);
        const char* value = reply_match(line, end, i);
        if (value == nullptr) {
            continue;
        }
        char* p = line + (icap_SkipBlanks(value, end) - line);
        char* v_end = end;
        while (v_end > p && icap_IsBlank(v_end[-1])) {
            v_end--;
        }
        *v_end = '\0';
        if (v_end == p) {
            return ICAP_OK;
        }
        return icapcallback_reply[i](sockp, p, static_cast<int>(v_end - p));
    }
    return ICAP_OK;
}

constexpr int REPLY_LINE_SCAN = -4;  // not a plain line: the scanner must read it

// The line at rbuf + pos within rbuf[0, bound) when it can be read where it lies (no
// continuation, no NUL before its LF, short enough for the line buffer): its length
// without the line end, *line pointing at it. REPLY_LINE_SCAN otherwise, or -1 for a
// plain line too long for the line buffer, as icap_FindLineEnd says of those.
static int reply_line_in_place(const char* rbuf, int pos, int bound, const char** line)
{
    const char* p = rbuf + pos;
    const char* e = rbuf + bound;
    if (p >= e) {
        return REPLY_LINE_SCAN;
    }
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(e - p)));
    if (lf == nullptr || (lf + 1 < e && icap_IsBlank(lf[1])) ||
        memchr(p, '\0', static_cast<size_t>(lf - p)) != nullptr) {
        return REPLY_LINE_SCAN;
    }
    int n = static_cast<int>((lf > p && lf[-1] == '\r' ? lf - 1 : lf) - p);
    if (n > g_request_max_header - 1) {
        return -1;
    }
    *line = p;
    return n;
}

// Past the line end of the plain line [line, line + n).
static const char* reply_line_next(const char* line, int n) { return line + n + (line[n] == '\r' ? 2 : 1); }

// Reads the status line at parsepos into icap_status and result_kind. 0 or 6;
// parsepos is advanced past the line.
int icap_ParseResponseLine(icap_socket_t* sockp, int end)
{
    int pos = static_cast<int>(sockp->parsepos);
    const char* line = cTempBuff;
    int n = reply_line_in_place(sockp->rbuf, pos, end, &line);
    if (n > 0) {
        pos += static_cast<int>(reply_line_next(line, n) - line);
    } else if (n == REPLY_LINE_SCAN) {
        n = icap_FindLineEnd(sockp->rbuf, &pos, end, cTempBuff, g_request_max_header);
        line = cTempBuff;
    }
    if (n <= 0) {
        trace(ERROR, "ParseResponseLine: no line end\n");
        return ICAP_ERR_REPLY;
    }
    sockp->parsepos = static_cast<uint32_t>(pos);
    const char* blank = static_cast<const char*>(memchr(line, ' ', static_cast<size_t>(n)));
    if (blank == nullptr) {
        trace(ERROR, "ParseResponseLine: no version\n");
        return ICAP_ERR_REPLY;
    }
    if (icap_ParseVersionToken(line, static_cast<int>(blank - line)) == 0) {
        trace(ERROR, "ParseResponseLine: version err\n");
        return ICAP_ERR_REPLY;
    }
    // The code is read from at most three characters of the line, as from the copy.
    const char* code_at = icap_SkipBlanks(blank, line + n);
    char code[4] = "";
    size_t code_len = static_cast<size_t>(line + n - code_at) < 3 ? static_cast<size_t>(line + n - code_at) : 3;
    memcpy(code, code_at, code_len);
    int status = icap_ParseStatusCode(code);
    if (status == 0) {
        trace(ERROR, "ParseResponseLine: no status code\n");
        return ICAP_ERR_REPLY;
    }
    sockp->icap_status = status;
    if (status == 204) {
        sockp->result_kind = 1;
    } else if (status != 200) {
        sockp->result_kind = 3;
    }
    return ICAP_OK;
}

// Parses the head rbuf[0, end + terminator) whose terminator begins at end: sets
// icap_hdr_len, reads the status line and every header line. 0 or 6.
int icap_DoParseReplyHeader(icap_socket_t* sockp, int end)
{
    int term = icap_TerminatorAt(sockp->rbuf + end, sockp->rbuf + sockp->readnext);
    if (term == 0) {
        trace(ERROR, "ParseReplyHeader: no header end\n");
        return ICAP_ERR_REPLY;
    }
    sockp->icap_hdr_len = static_cast<uint32_t>(end + term);
    // The last header's line end is the start of the terminator: bound by the
    // whole head so the scanner sees it without reading past the data.
    int bound = static_cast<int>(sockp->icap_hdr_len);
    int code = icap_ParseResponseLine(sockp, bound);
    if (code != ICAP_OK) {
        return code;
    }
    // No line end is looked for past the first NUL, as the line scanner stops there.
    const char* rbuf = sockp->rbuf;
    const char* nul = static_cast<const char*>(
        memchr(rbuf + sockp->parsepos, '\0', static_cast<size_t>(bound - static_cast<int>(sockp->parsepos))));
    const char* scan_end = nul != nullptr ? nul : rbuf + bound;
    while (static_cast<int>(sockp->parsepos) < end) {
        int pos = static_cast<int>(sockp->parsepos);
        const char* line = rbuf + pos;
        const char* lf = line < scan_end ? static_cast<const char*>(memchr(line, '\n', scan_end - line)) : nullptr;
        int n = 0;
        // A line without continuation is looked at where it lies, and copied only when
        // its first letter is that of a table name; any other goes through the scanner.
        if (lf != nullptr && (lf + 1 >= rbuf + bound || !icap_IsBlank(lf[1]))) {
            n = static_cast<int>((lf > line && lf[-1] == '\r' ? lf - 1 : lf) - line);
            if (n > g_request_max_header - 1) {
                n = -1;
            } else {
                pos = static_cast<int>(lf + 1 - rbuf);
                unsigned first = static_cast<unsigned char>(line[0]) | 0x20u;
                if (n > 0 && (first < 'a' || first > 'z' || reply_index.by_letter[first - 'a'] == 0)) {
                    sockp->parsepos = static_cast<uint32_t>(pos);
                    continue;
                }
                memcpy(cTempBuff, line, static_cast<size_t>(n));
                cTempBuff[n] = '\0';
            }
        } else {
            n = icap_FindLineEnd(rbuf, &pos, bound, cTempBuff, g_request_max_header);
        }
        if (n <= 0) {
            trace(ERROR, "ParseReplyHeader: no line end\n");
            return ICAP_ERR_REPLY;
        }
        sockp->parsepos = static_cast<uint32_t>(pos);
        code = icap_ParseReplyHeader(sockp, cTempBuff, n);
        if (code != ICAP_OK) {
            return code;
        }
    }
    return ICAP_OK;
}

int icap_ParseStatusInfo(icap_socket_t* sockp, parse_out_t* out)
{
    int pos = 0;
    int n = icap_FindLineEnd(sockp->rbuf, &pos, static_cast<int>(sockp->icap_hdr_len), cTempBuff, g_request_max_header);
    if (n <= 0) {
        trace(ERROR, "ParseStatusInfo: no line end\n");
        return ICAP_ERR_REPLY;
    }
    const char* p = static_cast<const char*>(memchr(cTempBuff, ' ', n));
    if (p == nullptr) {
        trace(ERROR, "ParseStatusInfo: no version\n");
        return ICAP_ERR_REPLY;
    }
    p = icap_SkipBlanks(p, cTempBuff + n);
    parse_out_bytes(out, p, static_cast<int>(cTempBuff + n - p));
    return ICAP_OK;
}

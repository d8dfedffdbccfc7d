// Protocol scanners and the parsers and rewriters built on them: ICAP reply heads,
// the encapsulated HTTP start line, HTTP response and request rewriting.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "core/codes.h"
#include "parse/out.h"

struct icap_event_t;
struct icap_socket_t;

// ---- Scanners ----
// The parsers' own line buffer, g_request_max_header bytes: a line copied into it is
// used within the call that copied it and never handed to another module.
extern char* cTempBuff;
// Allocates the line buffer zeroed with size bytes (freeing an earlier one). 0, or -1
// with no buffer when memory is short.
int parse_init(int size);
// Frees the line buffer.
void parse_reset();
extern const char* const pcLineFeed[3];  // by line-end kind: 0 "", 1 "\n", 2 "\r\n"
// Method names by the codes of icap_ParseHTTPMethod; 20 and 21 are never matched.
extern const char* const gs_apMethod[23];

// Offset in buf[0, length) of the first header-block terminator, its text in term
// (>= 5 bytes); -1 when there is none (term then meaningless).
int icap_FindEndString(const char* buf, int length, char* term);
// Offset of the first pattern wholly inside buf[0, length); -1 when none or pattern is empty.
int icap_FindString(const char* buf, int length, const char* pattern);
// Length of the header-block terminator that starts at p (p + n must not pass limit), or 0.
int icap_TerminatorAt(const char* p, const char* limit);
// Length of the header-block terminator that ends buf[0, length), or 0.
int icap_TerminatorBefore(const char* buf, int length);
// The character after the ':' when [p, end) is header name (case ignored), blanks
// (not tabs) and ':'; null otherwise.
const char* icap_MatchHeader(const char* p, const char* end, const char* name);
// 1 for a blank or a tab, else 0.
inline int icap_IsBlank(char c) { return c == ' ' || c == '\t'; }
// The first character of [p, end) that is not a blank or tab, or end.
inline const char* icap_SkipBlanks(const char* p, const char* end)
{
    while (p < end && icap_IsBlank(*p)) {
        p++;
    }
    return p;
}
// Copies the logical line at base + *position (continuations joined), read within
// base[*position, end), into out[0, out_size) with a NUL: its length, *position past
// its line end; -1 longer than out_size - 1, -3 no LF before end or a NUL first
// (*position unchanged on both).
int icap_FindLineEnd(const char* base, int* position, int end, char* out, int out_size);
// Moves *cursor past the header line it is at, continuations included, every LF before
// end: 0 (*cursor null when it was at the empty line), or -1 with *cursor null.
int icap_FindNextLine(const char** cursor, const char* end);
// Version code of the token that begins the NUL-terminated text: 0 invalid, 1 for 0.9,
// 2 for 1.0, 3 for 1.1 and later. Reads at most 1029 bytes of text.
int icap_ParseVersion(const char* text);
// Version code of the token text[0, length) alone (the word before a blank).
int icap_ParseVersionToken(const char* text, int length);
// Status code 0..999 from text's first three characters (a NUL ends them, a non-digit
// counts as 0); 0 when there is none.
int icap_ParseStatusCode(const char* text);
// Method code of text[0, length): 1..19 a name of gs_apMethod, 22 any other token, 0 an
// empty text or one with a character a token may not hold.
int icap_ParseHTTPMethod(const char* text, int length);
// Chunk size: blanks, then hexadecimal digits up to the first other character or
// length characters (modulo 2^64; no digit gives 0). Always 0.
int HexNToLongLong(const char* text, int length, uint64_t* value);
// Decimal digits at the start of text[0, length) into *value, saturated at max (the
// whole run is read). Returns the digits read; 0 none (*value then 0).
int icap_ReadDecimal(const char* text, int length, uint64_t max, uint64_t* value);
// Copies the NUL-terminated text into out (strlen(text) + 1 bytes) with each run of
// backslashes cut to one; returns out.
char* geten(const char* text, char* out);

// ---- ICAP reply head ----
// Check of one reply header: value[0, length) trimmed, NUL-terminated, not empty; what
// it means goes into sockp. 0, or 6 for a value the reply cannot carry.
using icap_reply_check_t = int (*)(icap_socket_t* sockp, char* value, int length);
// The reply headers that are looked at, and the check of each (same index).
extern const char* const icapReplyHeaderArray[11];
extern const icap_reply_check_t icapcallback_reply[11];

// Reads the head rbuf[0, end + terminator), whose terminator begins at end: icap_hdr_len,
// the status line, every header into sockp. 0, or 6 (sockp's reply fields partly set).
int icap_DoParseReplyHeader(icap_socket_t* sockp, int end);
// The status line at parsepos, within rbuf[0, end): icap_status, and result_kind 1 for
// 204, 3 for any status but 200. 0 or 6; parsepos passes the line once it has a line end.
int icap_ParseResponseLine(icap_socket_t* sockp, int end);
// Hands the NUL-terminated header line[0, length) to the check its name selects, the
// value cut in place: the check's 0 or 6; 0 for a name not looked at or an empty value.
int icap_ParseReplyHeader(icap_socket_t* sockp, char* line, int length);
// Appends the text of the reply's status line (a logical line, continuations joined)
// from the status code to its end to out; a measuring writer only counts it. 0, or 6
// with nothing appended.
int icap_ParseStatusInfo(icap_socket_t* sockp, parse_out_t* out);

// ---- Encapsulated HTTP start line ----
// The encapsulated HTTP head whose terminator begins at rbuf + parsepos + end:
// http_hdr_len, parsepos back at icap_hdr_len, then its start line. 0, or 6 (nothing set
// when the terminator is not there).
int icap_DoParseHTTPReplyHeader(icap_socket_t* sockp, int end);
// The start line at parsepos, within rbuf[0, end): result_kind 1 (a request; a CONNECT
// target in https_c_sv, https_c_port) or 2 (a response; http_status). 0 or 6; parsepos
// passes the line once it has a line end.
int icap_ParseHTTPResponseLine(icap_socket_t* sockp, int end);
// Where a CONNECT target returned by a filter server points (target NUL-terminated,
// length its length plus one): a filter server's number with its port in *port, -1
// nothing to report, -2 another host (kept in https_c_host), -3 no memory (none kept).
int icap_ParseHTTPUrl(const char* target, int length, int* port, icap_socket_t* sockp);

// ---- HTTP response rewriting ----
// Extra bytes beyond the received head that the rewritten head may need (at least 30).
int icap_ResponseHeadRoom(const char* head, int head_len);
// Writes the encapsulated part of sockp's reply for the parent at out[0, out_cap), its
// length in *out_len: a response rewritten for w's client (taken as HTTP/1.0 when the
// response is; rbuf's body de-chunked in place), anything else as it came. 0, or 6 with
// *out_len unchanged.
int icap_DoReplaceHTTPResponse(icap_socket_t* sockp, icap_event_t* w, char* out, int out_cap, int* out_len);
// Response head: rewrites the HTTP response head[0, head_len) a server returned for w's
// client (chunked for HTTP/1.1 with a body, else Content-Length: body_len) into
// out[0, room), adding the bytes written to *written; Connection tokens and the
// database-update mark go to w->socket. 0, or 6 with *written unchanged.
int icap_ReplaceHTTPheader(icap_event_t* w, char* out, int room, int* written, const char* head, int head_len,
                           int body_len);
// De-chunks body[0, length) in place for a client older than HTTP/1.1 (an HTTP/1.1 one
// keeps it), the data length in *body_len. 0, or 6 for a broken framing: *body_len
// unchanged, body maybe partly moved.
int icap_ConvertHTTPBody(icap_event_t* w, int* body_len, char* body, int length);

// ---- HTTP request rewriting ----
// How a rewrite pass treats the request: the first pass traces and takes the Basic
// user name; a repeat (the write after a measure of the same head) only writes.
enum icap_pass_t { ICAP_PASS_FIRST, ICAP_PASS_REPEAT };
// Rewrites head into out (a measuring writer counts) with the server's header rules and
// the closing empty line. 0, or 10 after one ERROR line (the output then unused).
int icap_RewriteHTTPRequestHead(icap_event_t* evtp, parse_out_t* out, const char* head, int head_len,
                                const struct in_addr* client, icap_pass_t pass);
// Parses head's request line into evtp, then rewrites the head as icap_ReplaceHTTPHeader.
// 0, or 10 after one ERROR line with *out_len unchanged.
int icap_DoReplaceHTTPRequestHeader(icap_event_t* evtp, char* out, int out_cap, int* out_len, const char* head,
                                    int head_len, const struct in_addr* client);
// The request line of head[0, head_len) into evtp's http_method and http_version (and
// https_host for a CONNECT its server keeps). 0, or 10 after one ERROR line with method
// and version unchanged.
int icap_ParseHTTPRequestLine(icap_event_t* evtp, const char* head, int head_len);
// Request head: copies the client's HTTP request head[0, head_len) for evtp's server,
// with its header rules (Content-Length, X-Forwarded-For with client) and the empty line,
// to out + *out_len within out[0, out_cap), adding the bytes written to *out_len; a Basic
// user name goes to evtp->auth_user. 0, or 10 after one ERROR line, *out_len unchanged.
int icap_ReplaceHTTPHeader(icap_event_t* evtp, char* out, int out_cap, int* out_len, const char* head, int head_len,
                           const struct in_addr* client);
// Room the rewritten request head may need beyond head_len.
int icap_RequestHeadRoom(const char* head, int head_len);
// Room a rewritten request head of head_len bytes may need beyond head_len, whatever
// its lines: more than icap_RequestHeadRoom's for a head of short lines, never less
// than the rewrite takes.
int icap_RequestHeadRoomMax(int head_len);

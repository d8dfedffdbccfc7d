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
extern const char* const pcLineFeed[3];  // "", "\n", "\r\n"
extern const char* const gs_apMethod[23];

int icap_FindEndString(const char* buf, int length, char* term);
int icap_FindString(const char* buf, int length, const char* pattern);
// Length of the header-block terminator that starts at p (p + n must not pass limit), or 0.
int icap_TerminatorAt(const char* p, const char* limit);
// Length of the header-block terminator that ends buf[0, length), or 0.
int icap_TerminatorBefore(const char* buf, int length);
// The character after the ':' when [p, end) is header name (case ignored), blanks
// (not tabs) and ':'; null otherwise.
const char* icap_MatchHeader(const char* p, const char* end, const char* name);
// 1 for a blank or a tab, else 0.
int icap_IsBlank(char c);
// The first character of [p, end) that is not a blank or tab, or end.
const char* icap_SkipBlanks(const char* p, const char* end);
// One logical line into the caller's out[0, out_size); see scan.cpp for the results.
int icap_FindLineEnd(const char* base, int* position, int end, char* out, int out_size);
int icap_FindNextLine(const char** cursor, const char* end);
int icap_ParseVersion(const char* text);
// Version code of the token text[0, length) alone (the word before a blank).
int icap_ParseVersionToken(const char* text, int length);
int icap_ParseStatusCode(const char* text);
int icap_ParseHTTPMethod(const char* text, int length);
// Chunk size: blanks, then hexadecimal digits up to the first other character or
// length characters (modulo 2^64; no digit gives 0). Always 0.
int HexNToLongLong(const char* text, int length, uint64_t* value);
// Decimal digits at the start of text[0, length) into *value, saturated at max (the
// whole run is read). Returns the digits read; 0 none (*value then 0).
int icap_ReadDecimal(const char* text, int length, uint64_t max, uint64_t* value);
char* geten(const char* text, char* out);

// ---- ICAP reply head ----
using icap_reply_check_t = int (*)(icap_socket_t* sockp, char* value, int length);
extern const char* const icapReplyHeaderArray[11];
extern const icap_reply_check_t icapcallback_reply[11];

int icap_DoParseReplyHeader(icap_socket_t* sockp, int end);
int icap_ParseResponseLine(icap_socket_t* sockp, int end);
int icap_ParseReplyHeader(icap_socket_t* sockp, char* line, int length);
// Appends the text of the reply's status line (a logical line, continuations joined)
// from the status code to its end to out; a measuring writer only counts it. 0, or 6
// with nothing appended.
int icap_ParseStatusInfo(icap_socket_t* sockp, parse_out_t* out);

// ---- Encapsulated HTTP start line ----
int icap_DoParseHTTPReplyHeader(icap_socket_t* sockp, int end);
int icap_ParseHTTPResponseLine(icap_socket_t* sockp, int end);
int icap_ParseHTTPUrl(const char* target, int length, int* port, icap_socket_t* sockp);

// ---- HTTP response rewriting ----
// Extra bytes beyond the received head that the rewritten head may need (at least 30).
int icap_ResponseHeadRoom(const char* head, int head_len);
// Writes the message for the parent at out (capacity out_cap); its length to *out_len.
int icap_DoReplaceHTTPResponse(icap_socket_t* sockp, icap_event_t* w, char* out, int out_cap, int* out_len);
int icap_ReplaceHTTPheader(icap_event_t* w, char* out, int room, int* written, const char* head, int head_len,
                           int body_len);
int icap_ConvertHTTPBody(icap_event_t* w, int* body_len, char* body, int length);

// ---- HTTP request rewriting ----
// How a rewrite pass treats the request: the first pass traces and takes the Basic
// user name; a repeat (the write after a measure of the same head) only writes.
enum icap_pass_t { ICAP_PASS_FIRST, ICAP_PASS_REPEAT };
// Rewrites head into out (a measuring writer counts) with the server's header rules and
// the closing empty line. 0, or 10 after one ERROR line (the output then unused).
int icap_RewriteHTTPRequestHead(icap_event_t* evtp, parse_out_t* out, const char* head, int head_len,
                                const struct in_addr* client, icap_pass_t pass);
int icap_DoReplaceHTTPRequestHeader(icap_event_t* evtp, char* out, int out_cap, int* out_len, const char* head,
                                    int head_len, const struct in_addr* client);
int icap_ParseHTTPRequestLine(icap_event_t* evtp, const char* head, int head_len);
int icap_ReplaceHTTPHeader(icap_event_t* evtp, char* out, int out_cap, int* out_len, const char* head, int head_len,
                           const struct in_addr* client);
// Room the rewritten request head may need beyond head_len.
int icap_RequestHeadRoom(const char* head, int head_len);

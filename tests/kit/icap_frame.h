// Framing of ICAP requests and the canned replies of the test ICAP server
// (icap_frame.cpp), apart from the server; a header's value is read with
// icap_header (parent/text.h), which the checker uses too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parent/text.h"

// The parts of an ICAP request (or reply) as its Encapsulated header cuts it.
struct icap_parts_t {
    std::string icap_head;  // up to and with the empty line
    std::string http_head;  // the encapsulated head (req-hdr or res-hdr)
    std::string body;       // chunked body as sent, last chunk included
    bool has_body = false;
};

// Framing of one request at the start of data. Returns its length, 0 when
// more bytes are needed, or -1 when it cannot be framed.
long icap_frame_request(std::string_view data);
// Splits a complete request; false when it has no ICAP head end.
bool icap_split(std::string_view data, icap_parts_t* parts);
// Data of a chunked body, chunks joined; false when it is malformed or incomplete.
bool icap_dechunk(std::string_view chunked, std::string* data);
// body as one chunk and the last chunk.
std::string icap_chunk(std::string_view body);

// Canned replies.
std::string icap_reply_204();
// 200 carrying an HTTP response head (ending in an empty line) and, when body
// is not empty, that body in one chunk.
std::string icap_reply_200_response(std::string_view http_head, std::string_view body);
// 200 returning the HTTP request (and body) of a recorded REQMOD request.
std::string icap_reply_200_request(std::string_view request);
// Another ICAP status, without encapsulated data.
std::string icap_reply_status(int status, std::string_view text);
// A block page: 200 with "HTTP/1.1 403 Forbidden" and a small HTML body.
std::string icap_reply_block();
// Default answer to OPTIONS.
std::string icap_reply_options();
// A port on 127.0.0.1 that refuses connections (bound, then closed).
int icap_refused_port();

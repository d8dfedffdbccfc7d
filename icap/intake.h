// Request intake: a parent message becomes a REQMOD request (intake.cpp).
#pragma once

#include "core/records.h"

// Turns the complete message at msg (length bytes) into a queued REQMOD event,
// an error reply, or nothing (too short). Returns the event or null.
icap_event_t* icap_make_event(const char* msg, int length);
// Rebuilds the ICAP head of evtp->wbuf for evtp->server. 0, 11 or 9.
int icap_remake_request(icap_event_t* evtp);
// Builds the X-Authenticated-User text (before Base64) into out (size >= 550).
void icap_user_text(const icap_server_t* s, const char* user, const char* dom, const char* auth_user, char* out,
                    int out_size);

// Error reply records for the parent (reply.cpp).
#pragma once

#include "core/records.h"

// Turns event (or a new one when null) into an error reply with code, queued for the
// parent; returns it. Ends the process when no memory is left for it.
icap_event_t* icap_make_err_event(icap_event_t* event, int code);

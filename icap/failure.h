// The one door through which a connection fails (failure.cpp).
#pragma once

#include <ctime>

#include "core/records.h"
#include "icap/servers.h"

// The one way a connection fails: counts the failure in the figures, applies the
// health rule of place, and releases conn with its requests handed on. FAIL_NONE only
// releases. For FAIL_EVENT_* conn is the unopened record of a connect() that failed
// at once; its request (currentevent) gets its reason and stays where it waits.
void icap_connection_fail(icap_socket_t* conn, failure_place_t place, time_t now);

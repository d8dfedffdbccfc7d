// Timers: OPTIONS probes, reply timers, waits for a full server (timer.cpp).
#pragma once

#include <ctime>

#include "core/records.h"
#include "icap/servers.h"

// Sends due probes, expires reply timers and overdue restore checks; lowers *timeout
// to the next probe time in ms.
void icap_timer(int* timeout);
// The probe schedule of s after its OPTIONS reply.
void icap_probe_answered(icap_server_t* s, time_t now);
// The probe schedule of s after a probe that got no reply (why), and the end of the
// restore check it carried.
void icap_probe_failed(icap_server_t* s, time_t now, restore_end_t why);

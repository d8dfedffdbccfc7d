// Timers: OPTIONS probes, reply timers, waits for a full server (timer.cpp).
#pragma once

#include "core/records.h"

// Sends due probes, expires reply timers and overdue restore checks; lowers *timeout
// to the next probe time in ms.
void icap_timer(int* timeout);

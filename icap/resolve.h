// Host names of servers resolved without blocking the loop (resolve.cpp).
#pragma once

#include "core/records.h"

// Starts a resolution of s's name unless one is running or s has an address on its
// line. A failure to start is traced and leaves s's addresses as they are.
void icap_resolve_start(icap_server_t* s);
// Takes the results of finished resolutions into their servers. Returns whether a
// resolution is still running (the loop then looks again soon).
bool icap_resolve_poll();
// Starts the resolution of every named server of the groups in use (start-up).
void icap_resolve_all();
// Whether s's name has not resolved yet and a resolution is running: s is busy.
bool icap_resolve_pending(const icap_server_t* s);
// Resolves s's name at once, blocking (the checker, never the daemon). Returns
// whether s has an address; the resolver's words are in s->resolve_error otherwise.
bool icap_resolve_now(icap_server_t* s);
// A connect to s failed: the next attempt takes the next address, and a name is
// resolved again (records change when services move).
void icap_resolve_failed(icap_server_t* s);

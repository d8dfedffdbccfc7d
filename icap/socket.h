// The connection record's life: what the loop watches, the reply timer, the idle
// list and the release (socket.cpp). It sits below the handlers and calls none.
#pragma once

#include "core/records.h"

// Tells the loop what to watch for conn, when that changed: reading always; writing
// while the connect is under way or a request waits to be written.
void icap_socket_watch(icap_socket_t* conn);
// The loop's side of icap_socket_watch (set once by the loop; none in unit tests).
extern void (*g_socket_watch_hook)(icap_socket_t* conn, int want);
// Arms conn's reply timer: now plus group select_sv's socket timer.
void icap_socket_arm_timer(icap_socket_t* conn, int select_sv);
// Stops conn's reply timer (timer_flg -1); nothing when it is not running.
void icap_socket_disarm(icap_socket_t* conn);
// A connection with no request left goes to its server's idle connections.
void icap_socket_idle(icap_socket_t* conn);
// Releases conn: its requests are handed on (waiting again, answered, or a probe freed).
void icap_socket_free(icap_socket_t* conn);
// Released connections clear their poll slot through this hook (set by the main loop).
extern void (*g_socket_release_hook)(icap_socket_t* sockp);
// Closes idle connections of server above its connection limit (lowered by OPTIONS).
void icap_server_trim(icap_server_t* server);

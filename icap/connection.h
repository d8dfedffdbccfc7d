// Connections to the ICAP servers: choosing or opening one, writing, the loop's
// handlers, reply timers and release (connection.cpp).
#pragma once

#include "core/records.h"

// An idle connection of server, or a new one being opened (*err 0). Null when the
// server is at its connection limit or no record is left: busy, not failed. When
// connect() failed at once, *err is ICAP_ERR_CONNECT and the unopened record is
// returned for icap_connection_fail (its request in currentevent).
// fresh: a new connection only (an idle one may be as stale as the one just lost).
[[nodiscard]] icap_socket_t* icap_select_socket(icap_server_t* server, int* err, bool fresh = false);
// Closes idle connections of server above its connection limit (lowered by OPTIONS).
void icap_server_trim(icap_server_t* server);
// Opens a non-blocking connect of conn to server. 0, or -1 with nothing kept.
[[nodiscard]] int icap_connect(icap_server_t* server, icap_socket_t* conn);
// Writes what conn can take; a failed write goes through icap_connection_fail.
void icap_process_send(icap_socket_t* conn);
// Writes conn's pending requests up to the pipeline limit. 0 (done or wait for room)
// or -1 (the write failed; the request's reason is set).
[[nodiscard]] int icap_svsend(icap_socket_t* conn);
// Releases conn: its requests are handed on (waiting again, answered, or a probe freed).
void icap_socket_free(icap_socket_t* conn);
// The loop's three handlers for a ready connection: error bits, room to write, bytes
// to read (icap_process_recv once a TLS server's handshake is done).
void icap_socket_on_error(icap_socket_t* sockp);
void icap_socket_on_writable(icap_socket_t* sockp);
void icap_socket_on_readable(icap_socket_t* sockp);
void icap_process_recv(icap_socket_t* sockp);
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
// Released connections clear their poll slot through this hook (set by the main loop).
extern void (*g_socket_release_hook)(icap_socket_t* sockp);

// Connections to the ICAP servers: choosing or opening one, writing, and the
// loop's handlers (connection.cpp). The record's life is in socket.h.
#pragma once

#include "core/records.h"

// An idle connection of server, or a new one being opened (*err 0). Null when the
// server is at its connection limit or no record is left: busy, not failed. When
// connect() failed at once, *err is ICAP_ERR_CONNECT and the unopened record is
// returned for icap_connection_fail (its request in currentevent).
// fresh: a new connection only (an idle one may be as stale as the one just lost).
[[nodiscard]] icap_socket_t* icap_select_socket(icap_server_t* server, int* err, bool fresh = false);
// Opens a non-blocking connect of conn to server. 0, or -1 with nothing kept.
[[nodiscard]] int icap_connect(icap_server_t* server, icap_socket_t* conn);
// Writes what conn can take; a failed write goes through icap_connection_fail.
void icap_process_send(icap_socket_t* conn);
// Writes conn's pending requests up to the pipeline limit. 0 (done or wait for room)
// or -1 (the write failed; the request's reason is set).
[[nodiscard]] int icap_svsend(icap_socket_t* conn);
// The loop's three handlers for a ready connection: error bits, room to write, bytes
// to read (icap_process_recv, receive.h, once a TLS server's handshake is done).
void icap_socket_on_error(icap_socket_t* sockp);
void icap_socket_on_writable(icap_socket_t* sockp);
void icap_socket_on_readable(icap_socket_t* sockp);

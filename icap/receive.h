// Receiving ICAP replies and completing them (receive.cpp, complete.cpp).
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

#include "core/records.h"

// Reads once from sockp and frames what arrived: 0 wait, 1 close (the server said
// so), 2 more, or below 0 failed (the oldest request carries the reason).
[[nodiscard]] int icap_svrecv(icap_socket_t* sockp);
// How the receiver reads a connection: read(2), save in the receive fuzz target,
// which serves the stream from memory so an input costs no system call.
extern ssize_t (*g_recv_read)(int fd, void* buf, size_t count);
// The loop's readable handler once a connection is up: reads sockp and completes its
// replies; a failure goes through icap_connection_fail, a close the server asked for
// releases sockp.
void icap_process_recv(icap_socket_t* sockp);
// A connection lost after a request was written on it: the oldest request gets
// reason 7; the caller charges it as a receive failure.
void icap_recv_lost(icap_socket_t* sockp);
// Completion of the reply rbuf[0, parsepos); returns 0 or -1.
[[nodiscard]] int icap_complete_reply(icap_socket_t* sockp, time_t now);

// The pools of requests and connections and their intrusive circular lists
// (pools.cpp, lists.cpp).
#pragma once

#include <cstddef>

#include "core/records.h"

extern icap_event_t* g_event_queue;         // all live events (all_next/all_prev)
extern icap_event_t* g_event_queue_w;       // waiting for a connection
extern icap_event_t* g_event_queue_stdout;  // reply ready
extern icap_socket_t* g_socket_queue;       // all live connections
extern int g_event_num;
extern int g_socket_num;
// Clears the list heads and counters (tests only; records are not freed).
void icap_pools_reset();

// A zeroed request record counted in g_event_num; null when the pool is full or no
// memory is left.
icap_event_t* icap_newevent();
// Frees evtp and what it owns (it must be on no list). 0, or -1 for a null evtp.
int icap_event_free(icap_event_t* evtp);
// The part of evtp's own buffer that its wbuf does not use (all of it without a wbuf
// there, else what lies behind the wbuf), its size in *size; null and 0 for a record
// that does not come from the pool.
char* icap_event_spare(icap_event_t* evtp, size_t* size);
// Frees buf unless it lies in evtp's own buffer.
void icap_event_buf_free(const icap_event_t* evtp, char* buf);
// A zeroed connection record (fd -1, timer stopped) counted in g_socket_num; null at
// icap_max_socket_num or when no memory is left.
icap_socket_t* icap_newsocket();

// Work lists (next/prev) and the all-lists (all_next/all_prev): lqin appends, qout
// unlinks a member (null and a trace when it is not there), tqout takes the head.
int icap_event_lqin(icap_event_t** head, icap_event_t* evtp);
icap_event_t* icap_event_qout(icap_event_t** head, icap_event_t* evtp);
icap_event_t* icap_event_tqout(icap_event_t** head);
int icap_event_lqin_all(icap_event_t* evtp);
icap_event_t* icap_event_qout_all(icap_event_t* evtp);
int icap_socket_lqin(icap_socket_t** head, icap_socket_t* sockp);
icap_socket_t* icap_socket_qout(icap_socket_t** head, icap_socket_t* sockp);
int icap_socket_lqin_all(icap_socket_t* sockp);
icap_socket_t* icap_socket_qout_all(icap_socket_t* sockp);
// Constant-time removals of an element known to be on the list (no search, no trace).
void icap_event_unlink(icap_event_t** head, icap_event_t* evtp);
void icap_socket_unlink(icap_socket_t** head, icap_socket_t* sockp);
// The running reply timers of one group, ordered by deadline (timer_next/timer_prev).
extern icap_socket_t* g_timer_queue[2];
void icap_timer_lqin(icap_socket_t** head, icap_socket_t* sockp);
void icap_timer_unlink(icap_socket_t** head, icap_socket_t* sockp);
// A server's idle connections (idle_next/idle_prev): pushed at the head, taken from it.
void icap_idle_push(icap_server_t* s, icap_socket_t* sockp);
void icap_idle_unlink(icap_server_t* s, icap_socket_t* sockp);

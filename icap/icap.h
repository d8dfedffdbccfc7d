// The ICAP engine: the pools of requests and connections with their intrusive
// circular lists, selection and health, request intake, connections and sending,
// the dispatcher, timers, receiving, completion and the reply records for the parent.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/time.h>

#include "config/config.h"
#include "core/records.h"
#include "core/wire.h"

// ---- Pools and lists ----
extern icap_event_t* g_event_queue;         // all live events (all_next/all_prev)
extern icap_event_t* g_event_queue_w;       // waiting for a connection
extern icap_event_t* g_event_queue_stdout;  // reply ready
extern icap_socket_t* g_socket_queue;       // all live connections
extern int g_event_num;
extern int g_socket_num;
// Clears the list heads and counters (tests only; records are not freed).
void icap_pools_reset();

icap_event_t* icap_newevent();
int icap_event_free(icap_event_t* evtp);
icap_socket_t* icap_newsocket();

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

// ---- Selection and health ----
// Chooses a server of w_evt's group by weight among those with an idle connection or
// room for one, else among all (room_only: none then). *found -1 when none is
// selectable, 0 when one was chosen, or every selectable one was tried or is full.
icap_server_t* icap_search_server(icap_event_t* w_evt, int* found, bool room_only = false);
// Where a failure was seen: each place traces its own texts.
enum failure_place_t {
    FAIL_NONE,         // nothing to charge: the connection is only released
    FAIL_MAIN_FIRST,   // error bits on the server's only connection, nothing written
    FAIL_MAIN_OTHER,   // error bits on another connection, nothing written
    FAIL_SEND,         // the request write failed
    FAIL_RECV,         // the receiver failed
    FAIL_TIMER,        // the reply timer ran out
    FAIL_EVENT_FIRST,  // connect() failed at once, the server had no connection
    FAIL_EVENT_OTHER,  // connect() failed at once, the server had connections
};
// How a failure counts, as bits: counted adds 1 to timeout_cnt; at once takes the
// threshold as reached.
constexpr unsigned FAILURE_COUNTED = 0x1;
constexpr unsigned FAILURE_AT_ONCE = 0x2;
// Failure rule for server s and request w (may be null) of group select_sv, seen at place.
void icap_server_failure(icap_server_t* s, icap_event_t* w, int select_sv, unsigned how, failure_place_t place,
                         time_t now);
// Restore rule: timeout_cnt 0; a running restore check ends in service with the mail line.
void icap_server_restore(icap_server_t* s, time_t now);
// Ends a restore check (only the second half of the restore rule).
void icap_server_restore_finish(icap_server_t* s, time_t now);
// A good reply from s: clears its failure count; returns whether a restore check runs
// (its end waits until the reply is delivered).
bool icap_server_good_reply(icap_server_t* s);
// A database-update mark from s in group select_sv. Returns false when the mark would
// reach a lone server's threshold: the reply goes back so the failure rule answers it.
[[nodiscard]] bool icap_server_dbupdate(icap_server_t* s, int select_sv, time_t now);
// Starts the restore check of s (its waiting time is over).
void icap_server_check_begin(icap_server_t* s, time_t now);
// Takes back a restore check that s began for a request answered before it was sent;
// the next choice of s begins it again.
void icap_server_check_undo(icap_server_t* s);
// Why a restore check ends without a good reply and without a failure rule.
enum restore_end_t {
    RESTORE_END_PROBE_LOST,    // its probe's connection was released without a reply
    RESTORE_END_PROBE_UNSENT,  // its probe got no connection
    RESTORE_END_OVERDUE,       // no outcome within the group's bound
};
// Ends a running restore check of s: a new waiting time, traced at ERROR; no mail line.
// Nothing when s is in no check.
void icap_server_no_restore(icap_server_t* s, time_t now, restore_end_t why);
// Ends every restore check that has run longer than its group's bound without an outcome.
void icap_server_checks_expire(time_t now);
// Whether s is out of service at now (its waiting time not yet over).
bool icap_server_out(const icap_server_t* s, time_t now);
// Takes s out of service until now + the group's waiting time, with the "Down" mail line.
void icap_server_down(icap_server_t* s, int select_sv, time_t now);

// ---- Reply records ----
// Turns event (or a new one when null) into an error reply with code, queued for the
// parent; returns it. Ends the process when no memory is left for it.
icap_event_t* icap_make_err_event(icap_event_t* event, int code);

// ---- Request intake ----
// Turns the complete message at msg (length bytes) into a queued REQMOD event,
// an error reply, or nothing (too short). Returns the event or null.
icap_event_t* icap_make_event(const char* msg, int length);
// Rebuilds the ICAP head of evtp->wbuf for evtp->server. 0, 11 or 9.
int icap_remake_request(icap_event_t* evtp);
// Builds the X-Authenticated-User text (before Base64) into out (size >= 550).
void icap_user_text(const icap_server_t* s, const char* user, const char* dom, const char* auth_user, char* out,
                    int out_size);

// ---- Connections and sending ----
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
// The loop's three handlers for a ready connection: error bits, room to write, bytes to read.
void icap_socket_on_error(icap_socket_t* sockp);
void icap_socket_on_writable(icap_socket_t* sockp);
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

// ---- Failure (failure.cpp) ----
// The one way a connection fails: counts the failure in the figures, applies the
// health rule of place, and releases conn with its requests handed on. FAIL_NONE only
// releases. For FAIL_EVENT_* conn is the unopened record of a connect() that failed
// at once; its request (currentevent) gets its reason and stays where it waits.
void icap_connection_fail(icap_socket_t* conn, failure_place_t place, time_t now);

// ---- Dispatcher and timers ----
// Gives every waiting request a server and a connection. 0, or -1 when the pass ended early.
int icap_event();
// Sends due probes, expires reply timers and overdue restore checks; lowers *timeout
// to the next probe time in ms.
void icap_timer(int* timeout);
// The probe schedule of s after its OPTIONS reply.
void icap_probe_answered(icap_server_t* s, time_t now);
// The probe schedule of s after a probe that got no reply (why), and the end of the
// restore check it carried.
void icap_probe_failed(icap_server_t* s, time_t now, restore_end_t why);

// ---- Receiving and completion ----
// Reads once from sockp and frames what arrived: 0 wait, 1 close (the server said
// so), 2 more, or below 0 failed (the oldest request carries the reason).
[[nodiscard]] int icap_svrecv(icap_socket_t* sockp);
// A connection lost after a request was written on it: the oldest request gets
// reason 7; the caller charges it as a receive failure.
void icap_recv_lost(icap_socket_t* sockp);
// Completion of the reply rbuf[0, parsepos); returns 0 or -1.
[[nodiscard]] int icap_complete_reply(icap_socket_t* sockp, time_t now);

// Released connections clear their poll slot through this hook (set by the main loop).
extern void (*g_socket_release_hook)(icap_socket_t* sockp);

// Server selection by weight, the health rules and the OPTIONS probe schedule
// (servers.cpp).
#pragma once

#include <ctime>

#include "core/records.h"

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
// The probe schedule of s after its OPTIONS reply: no probe out, the next due ttl - 10 s on.
void icap_probe_answered(icap_server_t* s, time_t now);
// The probe schedule of s after a probe that got no reply (why), and the end of the
// restore check it carried.
void icap_probe_failed(icap_server_t* s, time_t now, restore_end_t why);

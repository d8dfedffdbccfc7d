// The process frame: start-up, the poll loop, signals, shutdown, and the parent
// channel (request framing on standard input, replies on standard output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "core/wire.h"

struct icap_event_t;
struct icap_socket_t;

constexpr int POLL_EXTRA = 52;  // ready entries beyond g_max_socket_num

// The parent channel's input: g_ICAP_IO_BUFSIZ bytes from icap_init, never freed;
// inbuf[0, off) holds what standard input gave and intake has not all taken yet.
extern char* inbuf;
extern int off;
// Whether a pass writes replies: 1 from the start, set again when standard output is
// ready; nothing clears it.
extern int g_writable;
// Seconds of the last trace time stamp (trace_set_time); read by nothing else.
extern time_t g_cur_time;

// ---- Parent channel ----
// Start-up confirmation: 4 zero bytes (text null) or length + text. 0 or -1.
int process_send_confirm(int fd, const char* text);
// Reads standard input (flag != 0) and hands complete messages to intake.
void read_stdin(int flag);
// Bytes read from standard input and not yet taken as messages.
int stdin_held();
// Whether a read of standard input could take bytes now (the held bytes leave room).
bool stdin_has_room();
// Writes ready replies in queue order until empty or the pipe is full. 0 or -1.
int icap_response();

// ---- Process ----
// Start-up: the configuration at path read over the defaults, the trace opened with its
// mask, the connection limit and the buffers sized from it. 0, or -1 (traced, nothing
// undone: the caller ends the process) for a file that cannot be read or is rejected, a
// group in use without servers, or no memory for the buffers.
int icap_init(const char* path);
// Orderly exit with status: the shutdown traced, the status file removed, the trace closed.
[[noreturn]] void icap_finish(int status);
// Writes title over the argument area, argv[0] to the end of argv[argc - 1] (cut to fit,
// the rest zeroed), where ps reads it. Nothing when argc < 1 or argv[0] is null.
void set_title(char** argv, int argc, const char* title);
// Sets O_NONBLOCK on fd (a failure leaves fd as it is) and refreshes the trace time.
// Returns fd.
int make_async_fd(int fd);
// Installs the signal handlers: HUP, USR1, USR2, ALRM, PROF, IO, PWR and PIPE are counted
// for signal_report (PIPE ends the process at once with icap_sigpipe_mode 1); TERM and
// INT, unless the parent had them ignored, remove the status file, then end the process.
void signal_check();
// Makes the readiness set and its list of ready entries (capacity entries). 0 or -1.
int loop_open(int capacity);
// Connects the loop to the engine (the release of a connection clears its poll slot).
void icap_loop_init();
// One pass of the loop: replies written, timers, the dispatcher, one wait for readiness
// (at most 1 s, less for the next timer), the parent's pipes, then the ready connections
// (error bits and room to write first, bytes to read after), and the status file. Ends
// the process when a reply write fails, the parent's input ends or its framing breaks.
void icap_loop_pass();
// Writes the INFO lines of signals recorded by the handlers.
void signal_report();

// ---- Status file ----
// The longest time between two writes of the status file while the daemon runs.
constexpr int STATUS_HEARTBEAT_SECONDS = 10;
// Writes the figures to the configured status file (its %p replaced by the process
// id) when its second has not been looked at yet and they changed, or when the last
// write is a heartbeat old; a failure is traced once and tried again the next
// second. Never fails the daemon.
void status_file_tick(time_t now);
// At an orderly exit: removes the status file if the one there is still the one
// this daemon wrote last, and traces it. Nothing when none was written.
void status_file_close();
// The same without the trace, for a signal handler (async-signal-safe).
void status_file_unlink();
// pattern with each %p replaced by pid and each %% by %, any other % kept, into
// out[0, cap) with its NUL. Its length, or -1 when it does not fit.
int status_path_expand(const char* pattern, const char* pid, char* out, size_t cap);
// The figures at now in the Prometheus text format, ending in "# EOF": *len bytes,
// kept until the next call.
const char* status_format(time_t now, size_t* len);
// Forgets what was written, the start time and any failure (tests only).
void status_reset();

// Shared frame of the fuzz targets: quiet logs, fresh globals for every input,
// everything freed afterwards, and a reader for the knob bytes that lead an input.
//
// The trace file stays closed, so a trace line costs nothing. With ZZ_FUZZ_TRACE=1
// in the environment it is opened at full mask on /dev/null instead, so the trace
// formats and the hex dumps of received data are fuzzed too (slower).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "icap/icap.h"
#include "tests/support/engine.h"
#include "parse/parse.h"
#include "trace/trace.h"

// Knob bytes taken from the front of an input; 0 once it is used up.
struct fuzz_bytes_t {
    const uint8_t* data;
    size_t size;
};

inline uint8_t fuzz_byte(fuzz_bytes_t* in)
{
    if (in->size == 0) {
        return 0;
    }
    uint8_t b = in->data[0];
    in->data++;
    in->size--;
    return b;
}

// Stops the target where the daemon broke a rule the parent relies on.
#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

inline void fuzz_syslog_drop(int, const char*) {}

inline bool fuzz_tracing()
{
    const char* v = getenv("ZZ_FUZZ_TRACE");
    return v != nullptr && v[0] == '1';
}

inline std::string& fuzz_trace_dir()
{
    static std::string dir;
    return dir;
}

inline void fuzz_trace_dir_remove()
{
    std::string& dir = fuzz_trace_dir();
    for (int day = 0; day < 7; day++) {
        std::string link = dir + "/icap" + std::to_string(day) + ".log";
        unlink(link.c_str());
    }
    rmdir(dir.c_str());
}

// Seven weekday trace files that all lead to /dev/null.
inline void fuzz_trace_to_null()
{
    char tmpl[] = "/tmp/zz-fuzz-trace-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    fuzz_trace_dir() = tmpl;
    for (int day = 0; day < 7; day++) {
        std::string link = fuzz_trace_dir() + "/icap" + std::to_string(day) + ".log";
        if (symlink("/dev/null", link.c_str()) != 0) {
            perror("symlink");
            abort();
        }
    }
    atexit(fuzz_trace_dir_remove);
    setenv("ZEB_ZUDID_TRACE_DIR", tmpl, 1);
    trace_reset();
    trace_open(0xffffffff);
}

// Once per process: nothing reaches the system log, the mail log or /var/log.
inline void fuzz_init_once()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    setenv("ZEB_ZUDID_MAIL_LOG", "/dev/null", 1);
    g_syslog = fuzz_syslog_drop;
    if (fuzz_tracing()) {
        fuzz_trace_to_null();
    } else {
        setenv("ZEB_ZUDID_TRACE_DIR", "/nonexistent-zz-fuzz", 1);
    }
}

// Fresh globals for one input.
inline void fuzz_begin()
{
    fuzz_init_once();
    if (!fuzz_tracing()) {
        trace_reset();
        trace_close();
    }
    test_engine_begin();
}

// Sets the longest header line and sizes the line buffer for it, as start-up does.
inline void fuzz_line_limit(int max_header)
{
    g_request_max_header = max_header;
    parse_init(g_request_max_header);
}

// A reply queued for the parent must be framed as the parent reads it.
inline void fuzz_check_reply(const icap_event_t* e)
{
    FUZZ_CHECK(e->status == EVT_REPLY);
    FUZZ_CHECK(e->wbuf != nullptr && e->wbuf_len >= ICAP_REPLY_SIZE);
    icap_reply_t rep;
    memcpy(&rep, e->wbuf, sizeof(rep));
    FUZZ_CHECK(rep.length == static_cast<int32_t>(e->wbuf_len));
    FUZZ_CHECK(rep.message_length >= 0 && rep.category_length >= 0 && rep.host_length >= 0);
    FUZZ_CHECK(static_cast<int64_t>(ICAP_REPLY_SIZE) + rep.message_length + rep.category_length + rep.host_length ==
               rep.length);
}

// Number of events on a work list.
inline int fuzz_work_count(icap_event_t* head)
{
    int n = 0;
    for (icap_event_t* e = head; e != nullptr; e = e->next == head ? nullptr : e->next) {
        n++;
    }
    return n;
}

// Every live event is answered (reply queue), waiting for a server, or waiting for
// a connection of its server: one
// that is on neither would never get its reply.
inline void fuzz_check_every_event_queued()
{
    int all = 0;
    for (icap_event_t* e = g_event_queue; e != nullptr; e = e->all_next == g_event_queue ? nullptr : e->all_next) {
        all++;
    }
    FUZZ_CHECK(all == g_event_num);
    int parked = 0;
    for (int sv = 0; sv <= 1; sv++) {
        for (int i = 0; i < icap_group_num(sv); i++) {
            parked += fuzz_work_count(icap_group_servers(sv)[i]->waiting);
        }
    }
    FUZZ_CHECK(fuzz_work_count(g_event_queue_stdout) + fuzz_work_count(g_event_queue_w) + parked == all);
}

// Frees every event (checking the queued replies on the way), the line buffer,
// the configured texts and the server tables.
inline void fuzz_end()
{
    for (icap_event_t* e = g_event_queue_stdout; e != nullptr;
         e = e->next == g_event_queue_stdout ? nullptr : e->next) {
        fuzz_check_reply(e);
    }
    test_engine_end();
    FUZZ_CHECK(g_event_num == 0);
}

// One server line through the configuration's own reader of such lines.
inline void fuzz_server(int select_sv, const char* host, bool allow204, bool content_length, int auth_form, bool xff,
                        bool keep_connect_host, bool connect_index)
{
    char form[4];
    snprintf(form, sizeof(form), "%d", auth_form & 7);
    const char* v[13] = {host, "1344", "reqmod", "8", "0", "1",
                         // filter servers send Allow: 204 for any word but "on"
                         (select_sv == 0) != allow204 ? "on" : "off", content_length ? "on" : "off", form,
                         xff ? "on" : "off", keep_connect_host ? "on" : "off", connect_index ? "on" : "off", nullptr};
    FUZZ_CHECK(config_server_line(select_sv, 12, const_cast<char**>(v)) == 0);
}

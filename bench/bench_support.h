// Shared set-up of the in-process benchmarks: quiet logs, fresh globals, servers
// read from server lines, and the c-icap fixtures.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"
#include "icap/icap.h"
#include "tests/support/engine.h"
#include "parse/parse.h"
#include "trace/trace.h"

inline void bench_syslog_drop(int, const char*) {}

// Fresh globals, trace file closed, nothing sent to the system or mail log.
inline void bench_begin()
{
    setenv("ZEB_ZUDID_MAIL_LOG", "/dev/null", 1);
    g_syslog = bench_syslog_drop;
    trace_reset();
    trace_close();
    test_engine_begin();
    g_used_icap_filter = 1;
}

// Frees every event, the line buffer and the configuration.
inline void bench_end() { test_engine_end(); }

// A filter server the way a configuration line makes it. Returns false when refused.
inline bool bench_filter_server(const char* host, int port, bool content_length, bool xff)
{
    std::string p = std::to_string(port);
    const char* v[13] = {host, p.c_str(),          "reqmod", "50",  "0",    "1", "off", content_length ? "on" : "off",
                         "0",  xff ? "on" : "off", "off",    "off", nullptr};
    return config_server_line(0, 12, const_cast<char**>(v)) == 0;
}

inline std::string bench_fixture(const std::string& name)
{
    std::ifstream in(std::string(ZZ_FIXTURE_DIR) + "/c-icap/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Frees one event that is on g_event_queue and at most one work list (given).
inline void bench_drop_event(icap_event_t* e, icap_event_t** work)
{
    if (work != nullptr) {
        icap_event_qout(work, e);
    }
    icap_event_qout_all(e);
    icap_event_free(e);
}

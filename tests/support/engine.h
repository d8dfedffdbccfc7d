// Test helper: the engine as start-up leaves it (default settings, empty pools and
// server tables, the parsers' line buffer), for unit tests, fuzz targets and
// benchmarks alike; and the clean-up that frees every event left behind.
#pragma once

#include "config/config.h"
#include "icap/icap.h"
#include "parse/parse.h"

inline void test_engine_begin()
{
    config_reset();
    icap_pools_reset();
    parse_init(g_request_max_header);
}

// Frees every live event, whatever list it is on, then the buffer and the settings.
inline void test_engine_end()
{
    while (g_event_queue_stdout != nullptr) {
        icap_event_tqout(&g_event_queue_stdout);
    }
    while (g_event_queue_w != nullptr) {
        icap_event_tqout(&g_event_queue_w);
    }
    while (g_event_queue != nullptr) {
        icap_event_t* e = g_event_queue;
        icap_event_qout_all(e);
        icap_event_free(e);
    }
    parse_reset();
    config_reset();
    icap_pools_reset();
}

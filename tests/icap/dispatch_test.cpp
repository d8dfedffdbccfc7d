// Dispatcher decisions that need no network: probes without a connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "config/config.h"
#include "icap/icap.h"
#include "support/server_table.h"
#include "support/trace_capture.h"

namespace {

struct timeval g_now;
int fixed_clock(struct timeval* tv)
{
    *tv = g_now;
    return 0;
}

TEST(Dispatch, RestoreProbeWithoutConnectionStartsANewWaitingTime)
{
    TraceCapture cap;
    config_reset();
    icap_pools_reset();
    g_used_icap_filter = 1;
    g_max_socket_num = 0;  // no connection can be had
    g_restore_check_timer = 30;
    g_now = {5000, 0};
    g_clock = fixed_clock;

    icap_server_t* s = test_server_add(0, "10.0.0.1", "filter");
    s->max = 1;
    s->status = SV_STATUS_OPTIONS;
    s->restore = RESTORE_CHECK;

    icap_event_t* probe = icap_newevent();
    probe->status = EVT_OPTIONS;
    probe->server = s;
    icap_event_lqin_all(probe);
    icap_event_lqin(&g_event_queue_w, probe);

    EXPECT_EQ(icap_event(), 0);
    EXPECT_EQ(g_event_queue_w, nullptr);
    EXPECT_EQ(g_event_num, 0);
    EXPECT_EQ(s->status, SV_STATUS_IDLE);
    EXPECT_EQ(s->restore, 5030);
    EXPECT_THAT(cap.text(), ::testing::HasSubstr("icap_event: server no restore(10.0.0.1, 0)\n"));
    config_reset();
    icap_pools_reset();
}

}  // namespace

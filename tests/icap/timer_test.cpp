// OPTIONS schedule and connection expiry, with the clock moved by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "support/server_table.h"
#include "support/trace_capture.h"

namespace {

struct timeval g_fake_now;
int fake_clock(struct timeval* tv)
{
    *tv = g_fake_now;
    return 0;
}

// Tests set the clock, call icap_timer once for each pass and then look at the queues it filled.
// The queues and pools are global, so a test that left something behind would disturb the next
// one.
class Timer : public ::testing::Test {
protected:
    TraceCapture cap;

    void SetUp() override
    {
        config_reset();
        icap_pools_reset();
        g_used_icap_filter = 1;
        g_used_icap_virus = 1;
        g_max_socket_num = 10;
        g_fake_now = {1000, 0};
        g_clock = fake_clock;
    }

    void TearDown() override
    {
        while (g_socket_queue != nullptr) {
            icap_socket_t* s = g_socket_queue;
            // The requests are still in g_event_queue and are freed by the next loop, so they are
            // taken off the socket before it goes.
            s->events = nullptr;
            icap_socket_free(s);
        }
        while (g_event_queue != nullptr) {
            icap_event_t* e = g_event_queue;
            // A finished request waits in the stdout queue and the others in the write queue. It
            // has to leave the right one, and then the list of all requests, before its memory is
            // given back.
            if (e->status == EVT_REPLY) {
                icap_event_qout(&g_event_queue_stdout, e);
            } else {
                icap_event_qout(&g_event_queue_w, e);
            }
            icap_event_qout_all(e);
            icap_event_free(e);
        }
        config_reset();
        icap_pools_reset();
    }

    icap_server_t* add(int group, const char* host)
    {
        return test_server_add(group, host, group == 0 ? "filter" : "virus");
    }

    // The write queue is a ring whose last entry points back to the first, so the walk ends on
    // meeting the head again. An empty queue gives an empty list.
    std::vector<std::string> queued_probes()
    {
        std::vector<std::string> out;
        icap_event_t* e = g_event_queue_w;
        while (e != nullptr) {
            // The length is passed along because the buffer is taken as bytes and not as a
            // terminated string.
            out.emplace_back(e->wbuf, e->wbuf_len);
            e = e->next;
            if (e == g_event_queue_w) {
                break;
            }
        }
        return out;
    }
};

// The virus server is added first and still probed last, so the order comes from the groups and
// not from the order of adding.
TEST_F(Timer, FirstPassProbesEveryServerFilterFirst)
{
    add(1, "10.0.0.9");
    icap_server_t* f1 = add(0, "10.0.0.1");
    add(0, "10.0.0.2");
    int timeout = 2147483647;
    icap_timer(&timeout);
    EXPECT_THAT(queued_probes(),
                ::testing::ElementsAre("OPTIONS icap://10.0.0.1:1344/filter ICAP/1.0\r\nHost: 10.0.0.1:1344\r\n\r\n",
                                       "OPTIONS icap://10.0.0.2:1344/filter ICAP/1.0\r\nHost: 10.0.0.2:1344\r\n\r\n",
                                       "OPTIONS icap://10.0.0.9:1344/virus ICAP/1.0\r\nHost: 10.0.0.9:1344\r\n\r\n"));
    EXPECT_EQ(f1->status, SV_STATUS_OPTIONS);
    EXPECT_EQ(f1->options_time, 1050);
    // The large value passed in comes back as the time to the next due probe: 1050 - 1000 seconds,
    // in milliseconds.
    EXPECT_EQ(timeout, 50000);

    // Not answered by its due time: marked timed out, no new request in that pass.
    g_fake_now.tv_sec = 1050;
    icap_timer(&timeout);
    // Still the three from the first pass. The timed-out server goes idle and gets a new due time,
    // 1050 + 50, instead of a second request at once.
    EXPECT_EQ(queued_probes().size(), 3u);
    EXPECT_EQ(f1->status, SV_STATUS_IDLE);
    EXPECT_EQ(f1->options_time, 1100);
    EXPECT_THAT(cap.text(), ::testing::HasSubstr("timer: timeout(OPTIONS)\n"));
}

TEST_F(Timer, OutOfServiceServerIsProbedAtItsTimeAsRestoreCheck)
{
    icap_server_t* s = add(0, "10.0.0.1");
    // A due time beyond the last clock value used here, 2000, keeps this server quiet, so each
    // probe counted below belongs to s.
    add(0, "10.0.0.2")->options_time = 5000;
    s->restore = 1100;
    // One second before the end of the wait nothing is sent; at 1100, equal to restore, the probe
    // goes out.
    g_fake_now.tv_sec = 1099;
    int timeout = 2147483647;
    icap_timer(&timeout);
    EXPECT_TRUE(queued_probes().empty());
    g_fake_now.tv_sec = 1100;
    icap_timer(&timeout);
    EXPECT_EQ(queued_probes().size(), 1u);
    EXPECT_EQ(s->restore, RESTORE_CHECK);
    EXPECT_THAT(cap.text(), ::testing::HasSubstr("icap_timer: restore check(10.0.0.1(ttl:60):OPTIONS)\n"));
    // No further probe while the check runs.
    g_fake_now.tv_sec = 2000;
    icap_timer(&timeout);
    EXPECT_EQ(queued_probes().size(), 1u);
}

// The server is new and would be probed in its first pass, as in the tests above, if its group
// were in use.
TEST_F(Timer, GroupNotInUseIsNotProbed)
{
    g_used_icap_virus = 0;
    add(1, "10.0.0.9");
    int timeout = 2147483647;
    icap_timer(&timeout);
    EXPECT_TRUE(queued_probes().empty());
}

// Builds one connection with one request by hand, without a real socket. The deadline is {25,
// 999800}: a pass at exactly that time leaves it alone, and one microsecond later the request is
// answered with a timeout and the connection is gone.
TEST_F(Timer, DeadlineEqualToNowHasNotRunOut)
{
    icap_server_t* s = add(0, "10.0.0.1");
    // Far in the future, so that no OPTIONS probe mixes with the request under test.
    s->options_time = 999999;
    icap_socket_t* sock = icap_newsocket();
    sock->server = s;
    s->conn_num = 1;
    // The connection belongs to two lists, the global one and its server's, and the request below
    // likewise to the list of all requests and its connection's.
    icap_socket_lqin_all(sock);
    icap_socket_lqin(&s->sockets, sock);
    icap_event_t* e = icap_newevent();
    e->id = 42;
    e->status = EVT_REQMOD;
    e->server = s;
    e->socket = sock;
    icap_event_lqin_all(e);
    icap_event_lqin(&sock->events, e);
    sock->current = 1;
    g_fake_now = {10, 999800};
    icap_socket_arm_timer(sock, 0);  // 15000 ms: {25, 999800}

    int timeout = 2147483647;
    g_fake_now = {25, 999800};
    icap_timer(&timeout);
    EXPECT_EQ(g_event_queue_stdout, nullptr);

    g_fake_now = {25, 999801};
    icap_timer(&timeout);
    // Has to be an ASSERT, since the next lines read through the pointer.
    ASSERT_NE(g_event_queue_stdout, nullptr);
    icap_reply_t rec;
    // Copied out because the reply lies in a plain byte buffer, which need not be aligned for the
    // struct.
    memcpy(&rec, g_event_queue_stdout->wbuf, sizeof(rec));
    EXPECT_EQ(rec.id, 42);
    EXPECT_EQ(rec.result, ICAP_ERR_TIMEOUT);
    EXPECT_EQ(g_socket_queue, nullptr);
    EXPECT_THAT(cap.text(),
                ::testing::HasSubstr("socket timeout:sockp->SocketTimer.tv_usec=999800, tv_now.tv_usec=999801\n"));
}

// Microseconds must stay below 1000000. For 1500 ms added to {10, 600000}, the sum is 11 seconds
// and 1100000, which carries to {12, 100000}. Whole seconds leave the microseconds as they are.
TEST(TvAdd, CarriesMicroseconds)
{
    struct Case {
        struct timeval start;
        int ms;
        struct timeval end;
    } cases[] = {
        {{10, 600000}, 1500, {12, 100000}},
        {{10, 999800}, 15000, {25, 999800}},
        {{10, 900000}, 250, {11, 150000}},
    };
    for (const Case& c : cases) {
        struct timeval tv = c.start;
        tv_add(&tv, c.ms);
        EXPECT_EQ(tv.tv_sec, c.end.tv_sec);
        EXPECT_EQ(tv.tv_usec, c.end.tv_usec);
    }
}

}  // namespace

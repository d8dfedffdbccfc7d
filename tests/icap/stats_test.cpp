// The per-server figures: the latency histogram, reply kinds, failures and the
// ISTag taken from an OPTIONS reply head.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "icap/icap.h"
#include "icap/stats.h"
#include "support/server_table.h"
#include "support/trace_capture.h"

namespace {

constexpr time_t NOW = 1700000000;
// Tests change this to move the clock, and SetUp puts it back, since one of them sets the
// microseconds.
struct timeval g_fake_tv = {NOW, 0};

int fake_clock(struct timeval* tv)
{
    *tv = g_fake_tv;
    return 0;
}

// Each test feeds hand-made sockets and requests to the icap_stats functions and reads the figures
// from the one server s. No connection is opened, so just the fields a test sets can matter.
class StatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        g_fake_tv = {NOW, 0};
        g_clock = fake_clock;  // restored by the capture
        clock_pass_clear();
        s = test_server_add(0, "10.0.0.1");
    }
    void TearDown() override
    {
        clock_pass_clear();
        config_reset();
    }

    // One good reply whose request was written us microseconds before the clock.
    void reply_after(int64_t us, int icap_status = 204, int result = ICAP_RESULT_REQUEST)
    {
        icap_event_t w{};
        w.status = EVT_REQMOD;
        // Widened to 64 bits before the multiplication, as microseconds since 1970 do not fit in
        // 32. A negative us puts the sending after the clock's time, which is how a clock set back
        // is played.
        w.sent_us = (int64_t)g_fake_tv.tv_sec * 1000000 + g_fake_tv.tv_usec - us;
        icap_socket_t sock{};
        sock.icap_status = icap_status;
        sock.result_kind = result;
        icap_stats_reply(s, &sock, &w);
    }

    // Adds up all buckets, including the last one for times above the highest bound, so it equals
    // the number of replies that had a latency.
    uint64_t latency_count() const
    {
        uint64_t n = 0;
        for (uint64_t c : s->stats.latency) {
            n += c;
        }
        return n;
    }

    TraceCapture cap;
    icap_server_t* s = nullptr;
};

// A bound belongs to its own bucket: 1000 falls in bucket 0 and 1001 in bucket 1. Negative times
// go to bucket 0, and anything above 30000000 goes to bucket 14, one past the last bound.
TEST_F(StatsTest, LatencyBucketIsTheFirstBoundAtOrAbove)
{
    struct {
        int64_t us;
        int bucket;
    } cases[] = {
        {INT64_MIN, 0}, {0, 0},      {1000, 0},      {1001, 1},      {2500, 1},       {2501, 2},
        {99999, 6},     {100000, 6}, {30000000, 13}, {30000001, 14}, {INT64_MAX, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(icap_stats_bucket(c.us), c.bucket);
    }
    // The bounds must rise strictly. With two equal bounds the second bucket could not be reached,
    // as the first match wins.
    for (int b = 1; b < STATS_LAT_BOUNDS; b++) {
        EXPECT_LT(STATS_LAT_BOUND_US[b - 1], STATS_LAT_BOUND_US[b]);
    }
    EXPECT_EQ(STATS_LAT_BOUND_US[0], 1000);
    EXPECT_EQ(STATS_LAT_BOUND_US[STATS_LAT_BOUNDS - 1], 30000000);
}

TEST_F(StatsTest, RepliesFillTheHistogramAndItsSum)
{
    reply_after(400);
    reply_after(1000);
    reply_after(20000);
    reply_after(45000000);
    // Both 400 and 1000 land here, the second one exactly on the bound.
    EXPECT_EQ(s->stats.latency[0], 2u);
    EXPECT_EQ(s->stats.latency[icap_stats_bucket(20000)], 1u);
    EXPECT_EQ(s->stats.latency[STATS_LAT_BOUNDS], 1u);
    EXPECT_EQ(latency_count(), 4u);
    EXPECT_EQ(s->stats.latency_sum_us, 400u + 1000u + 20000u + 45000000u);
    // A clock set back counts as no time at all.
    reply_after(-5000);
    // The reply is still counted, in the lowest bucket, but adds nothing to the sum, which would
    // otherwise shrink.
    EXPECT_EQ(s->stats.latency[0], 3u);
    EXPECT_EQ(s->stats.latency_sum_us, 400u + 1000u + 20000u + 45000000u);
}

// The first and third rows have the same result kind and differ in status, so a 204 is told by its
// status before the result is looked at.
TEST_F(StatsTest, RepliesCountByKind)
{
    struct {
        int icap_status;
        int result;
        stats_reply_kind_t kind;
    } cases[] = {
        {204, ICAP_RESULT_REQUEST, STATS_REPLY_204},     {200, ICAP_RESULT_RESPONSE, STATS_REPLY_RESPONSE},
        {200, ICAP_RESULT_REQUEST, STATS_REPLY_REQUEST}, {200, ICAP_RESULT_NO_HTTP, STATS_REPLY_EMPTY},
        {403, ICAP_RESULT_STATUS, STATS_REPLY_STATUS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.icap_status);
        uint64_t before = s->stats.replies[c.kind];
        reply_after(10, c.icap_status, c.result);
        EXPECT_EQ(s->stats.replies[c.kind], before + 1);
    }
    // Answered before it was written whole: counted, without a latency.
    icap_event_t w{};
    icap_socket_t sock{};
    sock.icap_status = 204;
    icap_stats_reply(s, &sock, &w);
    // One from the table's first row and one from the reply just above.
    EXPECT_EQ(s->stats.replies[STATS_REPLY_204], 2u);
    // Still the five of the table: a sent_us of 0 means there is no sending time to measure from.
    EXPECT_EQ(latency_count(), 5u);
    icap_stats_reply(nullptr, &sock, &w);  // no server: nothing
}

// The request type decides which counter goes up, so OPTIONS probes do not swell the number of
// sent requests. The stamp is in microseconds: 1700000000 seconds and 250 give 1700000000000250.
TEST_F(StatsTest, SentRequestsAndProbesAreStamped)
{
    g_fake_tv.tv_usec = 250;
    icap_socket_t conn{};
    conn.server = s;
    icap_event_t req{}, probe{};
    req.status = EVT_REQMOD;
    probe.status = EVT_OPTIONS;
    icap_stats_sent(&conn, &req);
    icap_stats_sent(&conn, &probe);
    EXPECT_EQ(s->stats.sent, 1u);
    EXPECT_EQ(s->stats.probes_sent, 1u);
    EXPECT_EQ(req.sent_us, (int64_t)NOW * 1000000 + 250);
    conn.server = nullptr;
    icap_stats_sent(&conn, &req);
    // Without a server on the connection the request is not counted anywhere.
    EXPECT_EQ(s->stats.sent, 1u);
}

// The reason is used as an index, so codes outside the table, 999 and -3, go to entry 0. The last
// reason is kept as given, -3, and the call without a server does not move the time on to NOW + 8.
TEST_F(StatsTest, FailuresByReasonWithTheLastOne)
{
    icap_stats_failure(s, ICAP_ERR_TIMEOUT, NOW);
    icap_stats_failure(s, ICAP_ERR_CLOSED, NOW + 5);
    icap_stats_failure(s, 999, NOW + 6);  // no such code: counted as other
    icap_stats_failure(s, -3, NOW + 7);
    icap_stats_failure(nullptr, ICAP_ERR_CLOSED, NOW + 8);
    EXPECT_EQ(s->stats.failures[ICAP_ERR_TIMEOUT], 1u);
    EXPECT_EQ(s->stats.failures[ICAP_ERR_CLOSED], 1u);
    EXPECT_EQ(s->stats.failures[0], 2u);
    EXPECT_EQ(s->stats.last_failure, -3);
    EXPECT_EQ(s->stats.last_failure_time, NOW + 7);
}

// The name is matched whole and without regard to case, so X-ISTag and ISTagged do not count.
// Quotes, backslashes, blanks and control characters are dropped from the value, and it is cut at
// 32 characters.
TEST_F(StatsTest, IstagComesFromTheOptionsHeadOnly)
{
    std::string body = "ISTag: \"in-the-body\"\r\n";
    struct {
        const char* head;
        const char* istag;
    } cases[] = {
        {"ICAP/1.0 200 OK\r\nISTag: \"W3E4R7U9-L2E4-2\"\r\nEncapsulated: null-body=0\r\n\r\n", "W3E4R7U9-L2E4-2"},
        {"ICAP/1.0 200 OK\nistag :  plain\n\n", "plain"},
        {"ICAP/1.0 200 OK\r\nX-ISTag: \"no\"\r\nISTagged: no\r\n\r\n", ""},
        {"ICAP/1.0 200 OK\r\nISTag: \"0123456789012345678901234567890123456789\"\r\n\r\n",
         "01234567890123456789012345678901"},
        {"ICAP/1.0 200 OK\r\nISTag: \"a\\\"b c\x01\"\r\n\r\n", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        // The body carries an ISTag line of its own. The third row, whose head has none, would
        // pick it up if the search went past icap_hdr_len.
        std::string bytes = std::string(c.head) + body;
        icap_socket_t sock{};
        sock.rbuf = bytes.data();
        sock.readnext = (uint32_t)bytes.size();
        sock.icap_hdr_len = (uint32_t)strlen(c.head);
        // Old text fills the field, which shows both a value that was left alone and one that was
        // not ended properly.
        memset(s->stats.istag, 'x', sizeof(s->stats.istag) - 1);
        icap_stats_probe_reply(s, &sock);
        if (c.istag[0] == '\0') {
            EXPECT_EQ(std::string(s->stats.istag, 5), "xxxxx");  // kept as it was
        } else {
            EXPECT_STREQ(s->stats.istag, c.istag);
        }
    }
    // Counts every probe reply, also the one that brought no tag.
    EXPECT_EQ(s->stats.probe_replies, 5u);
}

// The meaning of the time depends on the state: 0 in service, the end of the wait when out of
// service, and the start of the check while one runs. That is why the last call, asked at NOW +
// 62, still gives NOW + 61.
TEST_F(StatsTest, StateInWords)
{
    time_t at = -1;
    EXPECT_EQ(icap_stats_state(s, NOW, &at), STATS_IN_SERVICE);
    EXPECT_EQ(at, 0);
    s->restore = NOW + 60;
    EXPECT_EQ(icap_stats_state(s, NOW, &at), STATS_OUT_OF_SERVICE);
    EXPECT_EQ(at, NOW + 60);
    icap_server_check_begin(s, NOW + 61);
    EXPECT_EQ(icap_stats_state(s, NOW + 62, &at), STATS_RESTORE_CHECK);
    EXPECT_EQ(at, NOW + 61);
}

}  // namespace

// Weighted server selection and the server health rules.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "icap/icap.h"
#include "support/server_table.h"
#include "support/trace_capture.h"

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The expected mail lines below begin with this number written out, and 1700001200 in the last
// test is NOW + 1200, so a new value here means changing those strings too.
constexpr time_t NOW = 1700000000;
time_t g_fake_now = NOW;

// Stands in for the system clock through g_clock and returns 0 for success. Time stands still
// until a test moves g_fake_now, so sums such as NOW + 600 can be compared exactly.
int fake_clock(struct timeval* tv)
{
    tv->tv_sec = g_fake_now;
    tv->tv_usec = 0;
    return 0;
}

// Tests add servers, set their restore, total and weight by hand, then choose through pick or
// pick_new and look at what the choice changed. Positions are 1-based within a group, so an
// expected value of 2 means the second server added to that group.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        // Both groups have to be in use, since a group that is switched off hands out no server
        // even when it has some.
        g_used_icap_filter = 1;
        g_used_icap_virus = 1;
        g_fake_now = NOW;
        g_clock = fake_clock;  // restored by the capture
    }
    void TearDown() override { config_reset(); }

    // Adds a server to group 0 (filter) or 1 (virus), numbered the way the
    // configuration numbers them; hosts are 10.0.0.1, 10.0.0.2, ... across both groups.
    icap_server_t* add(int group, uint32_t weight)
    {
        // The number is taken before the new server is added: with two filter servers present, the
        // first virus server becomes 10.0.0.3.
        std::string host = "10.0.0." + std::to_string(g_server_num + g_server2_num + 1);
        icap_server_t* s = test_server_add(group, host.c_str());
        s->weight = weight;
        return s;
    }

    // Position (1-based) in its group of the server chosen for evt, 0 for none.
    int pick(icap_event_t& evt, int* found)
    {
        icap_server_t* s = icap_search_server(&evt, found);
        if (s == nullptr) {
            return 0;
        }
        // Looks in the table of the request's own group, so a server handed out from the other
        // group is reported as a failure and not as a position.
        icap_server_t** table = icap_group_servers(evt.select_sv);
        for (int i = 0; i < MAX_SERVER; i++) {
            if (table[i] == s) {
                return i + 1;
            }
        }
        ADD_FAILURE() << "server not in the request's group";
        // ADD_FAILURE does not leave the function, so a value is needed that is neither 0 for none
        // nor a valid position.
        return -1;
    }
    // Chooses for a fresh request of the group.
    int pick_new(int group, int* found)
    {
        // The zeroed request has no tried bits and no attempts, so earlier choices affect this one
        // through the servers' totals and restore values alone.
        icap_event_t evt{};
        evt.select_sv = group;
        return pick(evt, found);
    }

    TraceCapture cap;
};

using Selection = ServerTest;

// The expected order fits choosing the smallest total / weight, with totals starting at 1 and a
// tie going to the earlier server. It starts with 1/1 against 1/3, then 2/3, both won by server 2;
// at 3/3 the tie goes to server 1. Over twelve requests that makes 3 and 9, the 1:3 of the
// weights.
TEST_F(Selection, WeightsOneAndThreeShareTwelveRequests)
{
    add(0, 1);
    add(0, 3);
    std::vector<int> got;
    for (int i = 0; i < 12; i++) {
        // 99 is not a result the selection gives, so the check for 0 also proves that found was
        // written.
        int found = 99;
        got.push_back(pick_new(0, &found));
        EXPECT_EQ(found, 0);
    }
    EXPECT_THAT(got, ElementsAreArray({2, 2, 1, 2, 2, 2, 1, 2, 2, 2, 1, 2}));
    EXPECT_THAT(cap.text(), HasSubstr("icap_search_server(10.0.0.2): total=1 weight=3"));
}

// The request object is kept between the calls, so its tried bits shut out servers it already had.
// Server 2 wins first with 1/5 against 1/1; it would win again with 2/5, but is already marked, so
// server 1 follows.
TEST_F(Selection, ARequestTriesEachServerOnceThenFoundIsZero)
{
    add(0, 1);  // a filter group in front, so the virus servers have sv_index 3 and 4
    add(0, 1);
    add(1, 1);
    add(1, 5);
    icap_event_t evt{};
    evt.select_sv = 1;
    int found = 99;
    EXPECT_EQ(pick(evt, &found), 2);
    EXPECT_EQ(pick(evt, &found), 1);
    EXPECT_EQ(found, 0);
    // The bits go by sv_index, which runs across both groups, and not by the position in the
    // group: 8 + 16 here.
    EXPECT_EQ(evt.tried, (1u << 3) | (1u << 4));
    EXPECT_EQ(evt.attempts, 2u);
    EXPECT_EQ(pick(evt, &found), 0);
    // Found stays 0 because the group still has usable servers and this request has merely used
    // them up. With no usable server at all it would be -1.
    EXPECT_EQ(found, 0);
    EXPECT_EQ(evt.attempts, 2u);
}

TEST_F(Selection, NoSelectableServerGivesFoundMinusOne)
{
    // One second ahead is enough to keep a server out; the time has to be reached.
    add(0, 1)->restore = NOW + 1;        // out of service
    add(0, 1)->restore = RESTORE_CHECK;  // probe already under way
    int found = 99;
    EXPECT_EQ(pick_new(0, &found), 0);
    EXPECT_EQ(found, -1);
    // A choice that finds nothing leaves the total at its starting value of 1.
    EXPECT_EQ(g_servers[0]->total, 1u);
}

// With the other server down, a weight of 0 leads to found -1 and not 0: such a server does not
// count as one the request could still have had.
TEST_F(Selection, WeightZeroIsNeverChosenNorCountedAsTried)
{
    add(0, 0);
    icap_server_t* b = add(0, 1);
    int found = 99;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pick_new(0, &found), 2);
    }
    EXPECT_EQ(g_servers[0]->total, 1u);

    b->restore = NOW + 100;
    EXPECT_EQ(pick_new(0, &found), 0);
    EXPECT_EQ(found, -1);
}

// Covers both sides of the waiting time. At NOW + 9 server b is taken although a has the lower
// total, 5 against 9. At NOW + 10, equal to restore, a is due: it is chosen, its state becomes
// RESTORE_CHECK and both totals go back to 1.
TEST_F(Selection, RestoreCheckStartsAtTheWaitingTimeAndResetsCounters)
{
    icap_server_t* a = add(0, 1);
    icap_server_t* b = add(0, 1);
    a->restore = NOW + 10;
    a->total = 5;
    b->total = 9;
    int found;

    g_fake_now = NOW + 9;
    EXPECT_EQ(pick_new(0, &found), 2);
    EXPECT_EQ(a->restore, NOW + 10);
    EXPECT_EQ(b->total, 10u);
    cap.fresh();

    g_fake_now = NOW + 10;
    EXPECT_EQ(pick_new(0, &found), 1);
    EXPECT_EQ(a->restore, RESTORE_CHECK);
    // The total is 1 and not 2, so the choice that starts the check is not counted on top of the
    // reset.
    EXPECT_EQ(a->total, 1u);
    EXPECT_EQ(b->total, 1u);
    std::string text = cap.fresh();
    EXPECT_THAT(text, HasSubstr("icap_search_server: restore check(10.0.0.1, 0)\n"
                                "icap_search_server: reset access counter\n"));

    // While the check runs, the server is skipped and counters are left alone.
    EXPECT_EQ(pick_new(0, &found), 2);
    // Counted from the reset value, 1 + 1, even though b stood at 10 before the check began.
    EXPECT_EQ(b->total, 2u);
    EXPECT_THAT(cap.fresh(), Not(HasSubstr("reset access counter")));
}

// Both servers stand one below 2147483647 with equal weights, so the tie goes to the first and its
// count would reach that value. Both then read 1, the chosen one included.
TEST_F(Selection, CounterAtItsLimitResetsTheWholeGroup)
{
    add(0, 1)->total = 2147483646;
    add(0, 1)->total = 2147483646;
    add(1, 1)->total = 7;  // another group: untouched
    add(1, 1);
    int found;
    EXPECT_EQ(pick_new(0, &found), 1);
    EXPECT_EQ(g_servers[0]->total, 1u);
    EXPECT_EQ(g_servers[1]->total, 1u);
    EXPECT_EQ(g_servers2[0]->total, 7u);
    EXPECT_THAT(cap.text(), HasSubstr("icap_search_server: reset access counter\n"));
}

// A group of one skips the balancing: the waiting time is ignored, the total stays at 3 and no
// tried bit is set, so the same request gets the same server again. Only attempts goes up.
TEST_F(Selection, SingleServerGroup)
{
    icap_server_t* s = add(0, 1);
    s->restore = NOW + 100;  // not looked at
    s->total = 3;
    icap_event_t evt{};
    int found = 99;
    EXPECT_EQ(pick(evt, &found), 1);
    EXPECT_EQ(pick(evt, &found), 1);
    EXPECT_EQ(evt.attempts, 2u);
    EXPECT_EQ(evt.tried, 0u);
    EXPECT_EQ(s->total, 3u);

    // Position 1 lies past the end of a one-server group, whose sole valid value is 0. The request
    // is refused with found -1 and is not counted as an attempt.
    s->sv_select = 1;
    cap.fresh();
    EXPECT_EQ(pick(evt, &found), 0);
    EXPECT_EQ(found, -1);
    EXPECT_EQ(evt.attempts, 2u);
    EXPECT_THAT(cap.fresh(), HasSubstr("sv_select error(sv_select: 1, sv_num: 1)\n"));
}

TEST_F(Selection, EmptyOrUnusedGroupGivesNoServer)
{
    int found = 99;
    EXPECT_EQ(pick_new(1, &found), 0);
    EXPECT_EQ(found, -1);
    EXPECT_THAT(cap.fresh(), HasSubstr("no server(sv_num: 0)\n"));

    // A group switched off gets no connections: its servers must not be handed out.
    add(1, 1);
    add(1, 1);
    g_used_icap_virus = 0;
    found = 99;
    EXPECT_EQ(pick_new(1, &found), 0);
    EXPECT_EQ(found, -1);
    // The total is untouched, so the group switch is looked at before any server is counted.
    EXPECT_EQ(g_servers2[0]->total, 1u);
    EXPECT_THAT(cap.fresh(), HasSubstr("no server(group not in use: 1)\n"));
}

// Server a is the one that fails. It has a neighbour because a lone server is not taken out of
// service, and its three connections are the "current:3" of the expected trace lines.
class Health : public ServerTest {
protected:
    void SetUp() override
    {
        // Has to come first: it resets the configuration, which would undo the switch and the
        // servers set up after it.
        ServerTest::SetUp();
        g_icap_connect_error = 1;
        a = add(0, 1);
        add(0, 1);
        a->conn_num = 3;
    }
    void fail(icap_event_t* w, int raise, int force)
    {
        // FAILURE_COUNTED adds one to timeout_cnt, and FAILURE_AT_ONCE acts without waiting for
        // the threshold. They are independent, so a forced failure can leave the count at 0.
        unsigned how = (raise ? FAILURE_COUNTED : 0u) | (force ? FAILURE_AT_ONCE : 0u);
        icap_server_failure(a, w, 0, how, FAIL_MAIN_OTHER, g_fake_now);
    }
    icap_server_t* a = nullptr;
};

TEST_F(Health, FailureRuleSingleSteps)
{
    // Each row gives the state before one failure and what is expected after it. In restore, -1 is
    // in service, 1 is a running check and a larger value is the time the wait ends.
    struct Case {
        const char* name;
        int connect_error;
        int lone;  // single-server group
        time_t restore;
        uint32_t cnt;
        int raise, force;
        time_t want_restore;
        uint32_t want_cnt;
        int want_reason;
        const char* want_trace;
        bool want_mail;
    };
    // LATER is a wait still running, which a further failure must not move. WAIT is the new wait
    // of 600 seconds that starts at NOW.
    const time_t LATER = NOW + 50, WAIT = NOW + 600;
    // The threshold is 8: a count of 6 goes to 7 and the server stays, 7 goes to 8 and it is
    // skipped. During a check a single failure is enough, even with the count going from 0 to 1. A
    // lone server stays in service and the request is marked ICAP_ERR_SKIP instead.
    const Case cases[] = {
        {"switch off", 0, 0, -1, 7, 1, 1, -1, 7, 0, "", false},
        {"below threshold", 1, 0, -1, 6, 1, 0, -1, 7, 0, "", false},
        {"threshold reached", 1, 0, -1, 7, 1, 0, WAIT, 8, 0, "main: server skip(10.0.0.1, 0, current:3)\n", true},
        {"first connection", 1, 0, -1, 0, 0, 1, WAIT, 0, 0, "main: server skip(10.0.0.1, 0, current:3)\n", true},
        {"out of service", 1, 0, LATER, 8, 1, 0, LATER, 9, 0, "", false},
        {"restore check", 1, 0, 1, 0, 1, 0, WAIT, 1, 0, "main: server no restore(10.0.0.1, 0, current:3)\n", false},
        {"restore check at threshold", 1, 0, 1, 7, 1, 0, WAIT, 8, 0,
         "main: server no restore(10.0.0.1, 0, current:3)\n", false},
        {"lone below threshold", 1, 1, -1, 5, 1, 0, -1, 6, 0, "", false},
        {"lone at threshold", 1, 1, -1, 7, 1, 0, -1, 8, ICAP_ERR_SKIP, "", false},
        {"lone first connection", 1, 1, -1, 0, 0, 1, -1, 0, ICAP_ERR_SKIP, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_icap_connect_error = c.connect_error;
        // The second server stays in the table and just the count is lowered, so the group is
        // taken as having one server.
        g_server_num = c.lone ? 1 : 2;
        a->restore = c.restore;
        a->timeout_cnt = c.cnt;
        icap_event_t w{};
        cap.fresh();
        // Mail piles up over the rows, so each row compares with what was there before it.
        std::string mail_before = cap.mail();

        fail(&w, c.raise, c.force);
        EXPECT_EQ(a->restore, c.want_restore);
        EXPECT_EQ(a->timeout_cnt, c.want_cnt);
        EXPECT_EQ(w.reason, c.want_reason);
        EXPECT_EQ(cap.fresh(), c.want_trace);
        // Mail goes out when a server in service is taken down. A failed restore check starts a
        // new wait without one.
        EXPECT_EQ(cap.mail(),
                  mail_before + (c.want_mail ? "1700000000 [zeb-zudid]Down:server skip(10.0.0.1:1344)\n" : ""));
        if (c.lone) {
            fail(nullptr, c.raise, c.force);  // no request to mark: nothing else happens
            EXPECT_EQ(a->restore, c.want_restore);
        }
    }
    // Puts the true count back before TearDown resets the configuration.
    g_server_num = 2;
}

// Each place names itself in the skip and no-restore lines.
TEST_F(Health, EachPlaceTracesItsOwnTexts)
{
    // The texts are compared whole, including the blank after the comma that some places have and
    // others lack. FAIL_MAIN_FIRST reports 1 as the current count although the server has three
    // connections.
    struct place_case_t {
        failure_place_t place;
        const char* skip;
        const char* no_restore;
    };
    const place_case_t cases[] = {
        {FAIL_MAIN_FIRST, "main: server skip(10.0.0.1, 0, current:1)\n",
         "main: server no restore(10.0.0.1, 0, current:1)\n"},
        {FAIL_MAIN_OTHER, "main: server skip(10.0.0.1, 0, current:3)\n",
         "main: server no restore(10.0.0.1, 0, current:3)\n"},
        {FAIL_SEND, "icap_process_send: server skip(10.0.0.1,0)\n",
         "icap_process_send: server no restore(10.0.0.1, 0)\n"},
        {FAIL_RECV, "icap_process_recv: server skip(10.0.0.1,0)\n",
         "icap_process_recv: server no restore(10.0.0.1, 0)\n"},
        {FAIL_TIMER, "icap_timer: server skip(10.0.0.1,0)\n", "icap_timer: server no restore(10.0.0.1, 0)\n"},
        {FAIL_EVENT_FIRST, "icap_event: server skip(10.0.0.1, 0)\n", "icap_event: server no restore(10.0.0.1, 0)\n"},
        {FAIL_EVENT_OTHER, "icap_event: server skip(10.0.0.1,0)\n", "icap_event: server no restore(10.0.0.1, 0)\n"},
    };
    for (const place_case_t& c : cases) {
        SCOPED_TRACE(c.skip);
        // The state decides which line is written, and the previous round left a waiting time
        // here, so it has to be set anew for both calls.
        a->restore = RESTORE_IN_SERVICE;
        cap.fresh();
        icap_server_failure(a, nullptr, 0, FAILURE_AT_ONCE, c.place, NOW);
        EXPECT_EQ(cap.fresh(), c.skip);
        a->restore = RESTORE_CHECK;
        icap_server_failure(a, nullptr, 0, FAILURE_AT_ONCE, c.place, NOW);
        EXPECT_EQ(cap.fresh(), c.no_restore);
    }
}

// Failures 1 to 7 leave the server in service and the eighth takes it down. Numbers 9 to 12 still
// raise the count, and the single mail shows that they do not take it down again.
TEST_F(Health, EighthCountedFailureTakesTheServerDownOnce)
{
    for (int i = 1; i <= 12; i++) {
        fail(nullptr, 1, 0);
        EXPECT_EQ(a->restore, i < 8 ? RESTORE_IN_SERVICE : NOW + 600) << "failure " << i;
    }
    EXPECT_EQ(a->timeout_cnt, 12u);
    EXPECT_EQ(cap.mail(), "1700000000 [zeb-zudid]Down:server skip(10.0.0.1:1344)\n");
}

TEST_F(Health, VirusGroupUsesItsOwnSettings)
{
    // With the filter switch off and the virus switch on, any effect on v must come from the
    // second set of settings. Its threshold is 2, so the second counted failure starts the wait of
    // 30 seconds.
    g_icap_connect_error = 0;
    g_icap_connect_error2 = 1;
    g_timeout_max2 = 2;
    g_restore_check_timer2 = 30;
    icap_server_t* v = add(1, 1);
    add(1, 1);
    icap_server_failure(v, nullptr, 1, FAILURE_COUNTED, FAIL_TIMER, NOW);
    EXPECT_EQ(v->restore, RESTORE_IN_SERVICE);
    icap_server_failure(v, nullptr, 1, FAILURE_COUNTED, FAIL_TIMER, NOW);
    EXPECT_EQ(v->restore, NOW + 30);
    EXPECT_EQ(cap.mail(), "1700000000 [zeb-zudid]Down:server skip(10.0.0.3:1344)\n");

    icap_server_down(a, 0, NOW);  // the filter group's own waiting time
    EXPECT_EQ(a->restore, NOW + 600);
}

// Goes through the three states in turn. The trace and mail are compared whole at the end, so they
// also show that the calls made in service or during a wait wrote nothing.
TEST_F(Health, RestoreRule)
{
    a->timeout_cnt = 5;
    icap_server_restore(a, NOW);  // in service: only the count
    EXPECT_EQ(a->timeout_cnt, 0u);
    EXPECT_EQ(a->restore, RESTORE_IN_SERVICE);

    a->restore = NOW + 100;  // out of service: stays out
    icap_server_restore(a, NOW);
    EXPECT_EQ(a->restore, NOW + 100);

    a->restore = RESTORE_CHECK;
    a->timeout_cnt = 4;
    icap_server_restore_finish(a, NOW);  // ends the check, keeps the count
    EXPECT_EQ(a->restore, RESTORE_IN_SERVICE);
    EXPECT_EQ(a->timeout_cnt, 4u);
    // The server is already back, so this call clears the count and adds no second restore line.
    icap_server_restore(a, NOW + 1);
    EXPECT_EQ(cap.text(), "restore!(10.0.0.1)\n");
    EXPECT_EQ(cap.mail(), "1700000000 [zeb-zudid]Success:server restore(10.0.0.1:1344)\n");
}

// Down, waiting time over, failed check, new waiting time, good check.
TEST_F(Health, OutOfServiceAndBackAgain)
{
    int found;
    fail(nullptr, 0, 1);
    EXPECT_EQ(a->restore, NOW + 600);

    g_fake_now = NOW + 600;
    // Makes a the lighter of the two, 1 against 50, so that the choice falls on it as soon as its
    // wait is over.
    g_servers[1]->total = 50;
    EXPECT_EQ(pick_new(0, &found), 1);
    EXPECT_EQ(a->restore, RESTORE_CHECK);
    // The new wait counts from the failed check and not from the first failure: NOW + 600 + 600.
    fail(nullptr, 1, 0);
    EXPECT_EQ(a->restore, NOW + 1200);

    g_fake_now = NOW + 1200;
    // The reset at the first check brought this total back to 1, so it has to be raised again.
    g_servers[1]->total = 50;
    EXPECT_EQ(pick_new(0, &found), 1);
    icap_server_restore(a, g_fake_now);
    EXPECT_EQ(a->restore, RESTORE_IN_SERVICE);
    EXPECT_EQ(a->timeout_cnt, 0u);
    EXPECT_EQ(cap.mail(),
              "1700000000 [zeb-zudid]Down:server skip(10.0.0.1:1344)\n"
              "1700001200 [zeb-zudid]Success:server restore(10.0.0.1:1344)\n");
}

}  // namespace

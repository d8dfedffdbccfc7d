// Event and socket records, their pools, and the intrusive circular lists.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "icap/icap.h"
#include "support/trace_capture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Walks a list from its head along Next (at most 16 steps), checking that every
// element's predecessor is the element walked before it and that the walk closes.
// Returns the indexes of the elements within base[].
template <typename T>
std::vector<int> walk(T* head, T* base, T* T::*next, T* T::*prev)
{
    std::vector<int> out;
    // A null head stands for an empty list and gives an empty vector, which is how the case that
    // removes the sole element is compared.
    if (head == nullptr) {
        return out;
    }
    T* p = head;
    // The bound exceeds the five events and four sockets a fixture holds, so just a wrongly linked
    // ring can use it up.
    for (int i = 0; i < 16; i++) {
        out.push_back((int)(p - base));
        T* n = p->*next;
        EXPECT_NE(n, nullptr);
        if (n == nullptr) {
            return out;
        }
        // On the last step n is the head, so this same check proves that the head's predecessor is
        // the tail.
        EXPECT_EQ(n->*prev, p) << "element " << (n - base);
        if (n == head) {
            return out;
        }
        p = n;
    }
    ADD_FAILURE() << "list does not close";
    return out;
}

// Keeps the low 32 bits of the address, in hex without a prefix; on a 64-bit platform
// 0x7ffc12345678 becomes "12345678". The expected messages put "0x" in front of it themselves.
std::string hex_addr(const void* p)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%x", (unsigned)(uintptr_t)p);
    return buf;
}

// The records are members of the fixture, so the lists link storage they do not own and nothing
// here may be freed. A test may end with records still queued in the global lists, so TearDown
// resets the pools while the arrays still exist.
class Lists : public ::testing::Test {
protected:
    void SetUp() override { icap_pools_reset(); }
    void TearDown() override { icap_pools_reset(); }

    std::vector<int> work(icap_event_t* head) { return walk(head, ev, &icap_event_t::next, &icap_event_t::prev); }
    // The second pair of links is separate from next and prev, so one record can sit in a work
    // list and in the global list at the same time.
    std::vector<int> all() { return walk(g_event_queue, ev, &icap_event_t::all_next, &icap_event_t::all_prev); }
    std::vector<int> sockets(icap_socket_t* head) { return walk(head, sk, &icap_socket_t::next, &icap_socket_t::prev); }
    std::vector<int> all_sockets()
    {
        return walk(g_socket_queue, sk, &icap_socket_t::all_next, &icap_socket_t::all_prev);
    }
    // A work list holding ev[0..n) in order.
    icap_event_t* list_of(int n)
    {
        icap_event_t* head = nullptr;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(icap_event_lqin(&head, &ev[i]), 0);
        }
        return head;
    }

    TraceCapture cap;
    // Value-initialised, so the links start out null, which is also the state a successful removal
    // leaves behind.
    icap_event_t ev[5]{};
    icap_socket_t sk[4]{};
};

// The head's prev is the tail, so the end of the list is one step away. Appending leaves the head
// alone: after three appends the head is still ev[0] and ev[0].prev is ev[2].
TEST_F(Lists, AppendToEmptyListMakesASelfLinkedHead)
{
    icap_event_t* head = nullptr;
    EXPECT_EQ(icap_event_lqin(&head, &ev[0]), 0);
    EXPECT_EQ(head, &ev[0]);
    EXPECT_EQ(ev[0].next, &ev[0]);
    EXPECT_EQ(ev[0].prev, &ev[0]);

    icap_event_lqin(&head, &ev[1]);
    icap_event_lqin(&head, &ev[2]);
    EXPECT_EQ(head, &ev[0]);
    EXPECT_THAT(work(head), ElementsAre(0, 1, 2));
    EXPECT_EQ(ev[0].prev, &ev[2]);
}

TEST_F(Lists, RemoveGivenElementFromWorkList)
{
    struct Case {
        int size;
        int remove;
        int new_head;  // -1: list empty afterwards
        std::vector<int> rest;
    };
    const Case cases[] = {
        {1, 0, -1, {}},
        {3, 0, 1, {1, 2}},  // head: the second becomes head, its predecessor the third
        {3, 1, 0, {0, 2}},
        {3, 2, 0, {0, 1}},  // tail: head unchanged, new tail points at the head
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " remove " + std::to_string(c.remove));
        // Clears links left by the previous case; after removing 1 of 3, ev[0] and ev[2] still
        // point at each other.
        memset(ev, 0, sizeof(ev));
        icap_event_t* head = list_of(c.size);
        EXPECT_EQ(icap_event_qout(&head, &ev[c.remove]), &ev[c.remove]);
        EXPECT_EQ(ev[c.remove].next, nullptr);
        EXPECT_EQ(ev[c.remove].prev, nullptr);
        EXPECT_EQ(head, c.new_head < 0 ? nullptr : &ev[c.new_head]);
        EXPECT_THAT(work(head), ElementsAreArray(c.rest));
    }
    // Checked after the loop, so it covers the four cases together: a successful removal writes no
    // message.
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Lists, RemovingAnAbsentEventReportsNoMatchAndKeepsTheList)
{
    icap_event_t* head = nullptr;
    EXPECT_EQ(icap_event_qout(&head, &ev[0]), nullptr);  // empty: silent
    EXPECT_EQ(cap.fresh(), "");

    // With two elements linked the search comes full circle without meeting ev[3], and that is
    // what produces the message, unlike the empty list above.
    head = list_of(2);
    EXPECT_EQ(icap_event_qout(&head, &ev[3]), nullptr);
    EXPECT_EQ(cap.fresh(), "event_qout: no match(evtp: 0x" + hex_addr(&ev[3]) + ")\n");
    EXPECT_EQ(head, &ev[0]);
    EXPECT_THAT(work(head), ElementsAre(0, 1));
}

TEST_F(Lists, RemoveStopsSilentlyAtAMissingSuccessor)
{
    icap_event_t* head = list_of(3);
    ev[1].next = nullptr;  // broken chain: the walk must not run past it
    // The search for ev[4] visits ev[0] and ev[1] and ends at the null link. It returns null as
    // for an absent element, but without the "no match" message, since the circle was not
    // completed.
    EXPECT_EQ(icap_event_qout(&head, &ev[4]), nullptr);
    EXPECT_EQ(head, &ev[0]);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Lists, TakeHeadIsFirstInFirstOut)
{
    icap_event_t* head = nullptr;
    // Taking from an empty list is reported, while removing a given element from an empty list
    // with icap_event_qout is silent.
    EXPECT_EQ(icap_event_tqout(&head), nullptr);
    EXPECT_EQ(cap.fresh(), "event_tqout: empty\n");

    head = list_of(3);
    EXPECT_EQ(icap_event_tqout(&head), &ev[0]);
    EXPECT_EQ(ev[0].next, nullptr);
    EXPECT_EQ(ev[0].prev, nullptr);
    // The new head must take over the link to the tail, or the ring would still lead back to the
    // removed ev[0].
    EXPECT_EQ(ev[1].prev, &ev[2]);
    EXPECT_THAT(work(head), ElementsAre(1, 2));
    EXPECT_EQ(icap_event_tqout(&head), &ev[1]);
    EXPECT_EQ(icap_event_tqout(&head), &ev[2]);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(cap.fresh(), "");
}

// Callers that walk the global list must expect its head to change on any removal. From 0, 1, 2,
// 3, removing 2 makes 3 the head and the order becomes 3, 0, 1.
TEST_F(Lists, AllListHeadMovesToTheRemovedElementsSuccessor)
{
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(icap_event_lqin_all(&ev[i]), 0);
    }
    EXPECT_EQ(icap_event_qout_all(&ev[2]), &ev[2]);  // not the head, still moves it
    EXPECT_EQ(g_event_queue, &ev[3]);
    EXPECT_EQ(ev[2].all_next, nullptr);
    EXPECT_EQ(ev[2].all_prev, nullptr);
    EXPECT_THAT(all(), ElementsAre(3, 0, 1));

    EXPECT_EQ(icap_event_qout_all(&ev[1]), &ev[1]);  // the tail: head wraps to the old head
    EXPECT_THAT(all(), ElementsAre(3, 0));
    // Removing 3 leaves 0 as the sole element; removing that one, which is its own successor, must
    // set the head to null.
    icap_event_qout_all(&ev[3]);
    icap_event_qout_all(&ev[0]);
    EXPECT_EQ(g_event_queue, nullptr);
    EXPECT_EQ(cap.fresh(), "");

    EXPECT_EQ(icap_event_qout_all(&ev[0]), nullptr);
    EXPECT_EQ(cap.fresh(), "event_qout_all: empty\n");
}

TEST_F(Lists, UnlinkedEventIsNotFollowedThroughNullLinks)
{
    icap_event_lqin_all(&ev[0]);
    // ev[1] was not queued, so its global links are null. The list is not empty, so the call has
    // to notice the null links itself and leave ev[0] in place.
    EXPECT_EQ(icap_event_qout_all(&ev[1]), nullptr);
    EXPECT_THAT(all(), ElementsAre(0));
}

// The socket family shares the code paths; one pass over each operation and message.
TEST_F(Lists, SocketListsAndMessages)
{
    icap_socket_t* head = nullptr;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(icap_socket_lqin(&head, &sk[i]), 0);
        // Each socket joins both lists. Taking sk[0] out of the work list below leaves it in the
        // global one, where it still shows up after sk[2].
        EXPECT_EQ(icap_socket_lqin_all(&sk[i]), 0);
    }
    EXPECT_THAT(sockets(head), ElementsAre(0, 1, 2));
    EXPECT_EQ(icap_socket_qout(&head, &sk[0]), &sk[0]);
    EXPECT_THAT(sockets(head), ElementsAre(1, 2));
    EXPECT_EQ(icap_socket_qout(&head, &sk[3]), nullptr);
    EXPECT_EQ(cap.fresh(), "socket_qout: no match(sockp: 0x" + hex_addr(&sk[3]) + ")\n");

    EXPECT_EQ(icap_socket_qout_all(&sk[1]), &sk[1]);
    EXPECT_EQ(g_socket_queue, &sk[2]);
    EXPECT_THAT(all_sockets(), ElementsAre(2, 0));
    icap_socket_qout_all(&sk[0]);
    icap_socket_qout_all(&sk[2]);
    EXPECT_EQ(g_socket_queue, nullptr);
    EXPECT_EQ(icap_socket_qout_all(&sk[2]), nullptr);
    EXPECT_EQ(cap.fresh(), "socket_qout_all: empty\n");
}

// These tests change configured limits as well as the record counters, so both are reset before
// and after each test.
class Pools : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_reset();
        icap_pools_reset();
    }
    void TearDown() override
    {
        icap_pools_reset();
        config_reset();
    }
    TraceCapture cap;
};

TEST_F(Pools, SocketAllocationStopsAtTheLimit)
{
    g_max_socket_num = 2;
    // Starting the count at 1 under a limit of 2 lets a single allocation reach the limit: the
    // first call succeeds and the second is refused without raising the count.
    g_socket_num = 1;
    icap_socket_t* s = icap_newsocket();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(g_socket_num, 2);
    // Zero is a valid descriptor, so a record without a connection has to hold -1.
    EXPECT_EQ(s->fd, -1);
    EXPECT_EQ(s->timer_flg, -1);
    EXPECT_EQ(s->https_c_sv, -1);
    EXPECT_EQ(s->https_c_port, 0);
    EXPECT_EQ(s->all_next, nullptr);
    EXPECT_EQ(s->next, nullptr);
    EXPECT_EQ(s->rbuf, nullptr);
    // Plain free leaves g_socket_num at 2, which the refused allocation below depends on.
    free(s);

    EXPECT_EQ(icap_newsocket(), nullptr);
    EXPECT_EQ(g_socket_num, 2);
    EXPECT_EQ(cap.text(), "max socket!!(2)\n");
}

TEST_F(Pools, EventFreeReleasesOwnedBuffersAndCounts)
{
    g_max_event_num = 1;  // not the allocator's limit
    icap_event_t* a = icap_newevent();
    icap_event_t* b = icap_newevent();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_event_num, 2);
    EXPECT_EQ(a->status, EVT_NEW);
    // The event owns these strings and releases them with itself, so they must come from the heap;
    // a literal here would break the free.
    a->wbuf = strdup("REQMOD");
    a->auth_user = strdup("u");
    a->username = strdup("user");
    a->dom = strdup("dom");
    a->https_host = strdup("example.com");
    EXPECT_EQ(icap_event_free(a), 0);  // the sanitizer reports any buffer left behind
    EXPECT_EQ(icap_event_free(b), 0);
    EXPECT_EQ(g_event_num, 0);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(Pools, EventFreeErrors)
{
    EXPECT_EQ(icap_event_free(nullptr), -1);
    EXPECT_EQ(cap.fresh(), "event_free: evtp is null\n");

    icap_event_t* e = icap_newevent();
    ASSERT_NE(e, nullptr);
    // The count is forced to 0 while an event is live, so freeing it would give -1. The event is
    // still freed and 0 returned, but the count stays at 0 and a message is written.
    g_event_num = 0;
    EXPECT_EQ(icap_event_free(e), 0);
    EXPECT_EQ(g_event_num, 0);
    EXPECT_EQ(cap.fresh(), "event_free: event_num<0\n");
}

}  // namespace

// Intrusive circular doubly linked lists of events and sockets. A list is named by
// its head; the head's predecessor is the tail. Lists link records, never own them.
#include <cstdint>

#include "icap/pools.h"
#include "trace/trace.h"

namespace {

// One link pair of a record type: (next, prev) or (all_next, all_prev).
template <typename T, T* T::*Next, T* T::*Prev>
struct links {
    static void append(T** head, T* elem)
    {
        if (*head == nullptr) {
            *head = elem;
            elem->*Next = elem;
            elem->*Prev = elem;
            return;
        }
        T* tail = (*head)->*Prev;
        tail->*Next = elem;
        elem->*Prev = tail;
        elem->*Next = *head;
        (*head)->*Prev = elem;
    }

    static void clear(T* elem)
    {
        elem->*Next = nullptr;
        elem->*Prev = nullptr;
    }

    // Unlinks the head; the successor becomes the head.
    static T* pop_head(T** head)
    {
        T* first = *head;
        T* succ = first->*Next;
        if (succ == first) {
            *head = nullptr;
        } else {
            T* tail = first->*Prev;
            succ->*Prev = tail;
            tail->*Next = succ;
            *head = succ;
        }
        clear(first);
        return first;
    }

    // 1 found (elem is on the list), 0 the walk ended at the tail, -1 a link was missing.
    static int search(T* head, const T* elem)
    {
        const T* tail = head->*Prev;
        for (T* p = head;;) {
            if (p == elem) {
                return 1;
            }
            if (p == tail) {
                return 0;
            }
            p = p->*Next;
            if (p == nullptr || p == head) {
                return p == nullptr ? -1 : 0;
            }
        }
    }

    // Removes elem from a work list. Null when absent; *no_match is set when the walk
    // reached the tail (and left clear when it stopped at a missing link).
    static T* remove(T** head, T* elem, bool* no_match)
    {
        *no_match = false;
        if (*head == nullptr) {
            return nullptr;
        }
        int r = search(*head, elem);
        if (r <= 0) {
            *no_match = r == 0;
            return nullptr;
        }
        if (elem == *head) {
            if (elem->*Prev == elem) {
                *head = nullptr;
                clear(elem);
                return elem;
            }
            return pop_head(head);
        }
        (elem->*Prev)->*Next = elem->*Next;
        (elem->*Next)->*Prev = elem->*Prev;
        clear(elem);
        return elem;
    }

    // Removes elem, assumed to be on the list, without searching; the head moves to
    // elem's successor whichever element it was. An element with no links is on no
    // list: it is left alone rather than followed through null links.
    static T* remove_all(T** head, T* elem)
    {
        T* succ = elem->*Next;
        T* pred = elem->*Prev;
        if (succ == nullptr || pred == nullptr) {
            return nullptr;
        }
        if (succ == elem) {
            *head = nullptr;
        } else {
            succ->*Prev = pred;
            pred->*Next = succ;
            *head = succ;
        }
        clear(elem);
        return elem;
    }

    // Removes elem, known to be on the list *head, without searching.
    static void unlink(T** head, T* elem)
    {
        T* succ = elem->*Next;
        if (succ == elem) {
            *head = nullptr;
        } else {
            T* pred = elem->*Prev;
            succ->*Prev = pred;
            pred->*Next = succ;
            if (*head == elem) {
                *head = succ;
            }
        }
        clear(elem);
    }

    // Puts elem at the head of *head.
    static void push(T** head, T* elem)
    {
        append(head, elem);
        *head = elem;
    }
};

using event_work = links<icap_event_t, &icap_event_t::next, &icap_event_t::prev>;
using event_all = links<icap_event_t, &icap_event_t::all_next, &icap_event_t::all_prev>;
using socket_work = links<icap_socket_t, &icap_socket_t::next, &icap_socket_t::prev>;
using socket_all = links<icap_socket_t, &icap_socket_t::all_next, &icap_socket_t::all_prev>;
using socket_timer = links<icap_socket_t, &icap_socket_t::timer_next, &icap_socket_t::timer_prev>;
using socket_idle = links<icap_socket_t, &icap_socket_t::idle_next, &icap_socket_t::idle_prev>;

}  // namespace

// Appends evtp at the tail of the work list *head. Returns 0.
int icap_event_lqin(icap_event_t** head, icap_event_t* evtp)
{
    event_work::append(head, evtp);
    return 0;
}

// Unlinks evtp from the work list *head; null (list unchanged) when it is not there.
icap_event_t* icap_event_qout(icap_event_t** head, icap_event_t* evtp)
{
    bool no_match;
    icap_event_t* out = event_work::remove(head, evtp, &no_match);
    if (no_match) {
        trace(ERROR, "event_qout: no match(evtp: 0x%x)\n", (unsigned)(uintptr_t)evtp);
    }
    return out;
}

// Unlinks and returns the head of the work list *head; null when the list is empty.
icap_event_t* icap_event_tqout(icap_event_t** head)
{
    if (*head == nullptr) {
        trace(ERROR, "event_tqout: empty\n");
        return nullptr;
    }
    return event_work::pop_head(head);
}

// Appends evtp at the tail of g_event_queue. Returns 0.
int icap_event_lqin_all(icap_event_t* evtp)
{
    event_all::append(&g_event_queue, evtp);
    return 0;
}

// Unlinks evtp from g_event_queue, whose head moves to evtp's successor; null when empty.
icap_event_t* icap_event_qout_all(icap_event_t* evtp)
{
    if (g_event_queue == nullptr) {
        trace(ERROR, "event_qout_all: empty\n");
        return nullptr;
    }
    return event_all::remove_all(&g_event_queue, evtp);
}

// Appends sockp at the tail of the list *head (a server's sockets). Returns 0.
int icap_socket_lqin(icap_socket_t** head, icap_socket_t* sockp)
{
    socket_work::append(head, sockp);
    return 0;
}

// Unlinks sockp from the list *head; null (list unchanged) when it is not there.
icap_socket_t* icap_socket_qout(icap_socket_t** head, icap_socket_t* sockp)
{
    bool no_match;
    icap_socket_t* out = socket_work::remove(head, sockp, &no_match);
    if (no_match) {
        trace(ERROR, "socket_qout: no match(sockp: 0x%x)\n", (unsigned)(uintptr_t)sockp);
    }
    return out;
}

// Appends sockp at the tail of g_socket_queue. Returns 0.
int icap_socket_lqin_all(icap_socket_t* sockp)
{
    socket_all::append(&g_socket_queue, sockp);
    return 0;
}

// Unlinks sockp from g_socket_queue, whose head moves to sockp's successor; null when empty.
icap_socket_t* icap_socket_qout_all(icap_socket_t* sockp)
{
    if (g_socket_queue == nullptr) {
        trace(ERROR, "socket_qout_all: empty\n");
        return nullptr;
    }
    return socket_all::remove_all(&g_socket_queue, sockp);
}

void icap_event_unlink(icap_event_t** head, icap_event_t* evtp) { event_work::unlink(head, evtp); }

void icap_socket_unlink(icap_socket_t** head, icap_socket_t* sockp) { socket_work::unlink(head, sockp); }

void icap_timer_lqin(icap_socket_t** head, icap_socket_t* sockp) { socket_timer::append(head, sockp); }

void icap_timer_unlink(icap_socket_t** head, icap_socket_t* sockp) { socket_timer::unlink(head, sockp); }

void icap_idle_push(icap_server_t* s, icap_socket_t* sockp) { socket_idle::push(&s->idle, sockp); }

void icap_idle_unlink(icap_server_t* s, icap_socket_t* sockp) { socket_idle::unlink(&s->idle, sockp); }

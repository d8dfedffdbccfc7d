// Event and socket records: allocation, release and the two pool counters.
#include <cerrno>
#include <cstdlib>

#include "config/config.h"
#include "icap/pools.h"
#include "trace/trace.h"

icap_event_t* g_event_queue;
icap_event_t* g_event_queue_w;
icap_event_t* g_event_queue_stdout;
icap_socket_t* g_socket_queue;
icap_socket_t* g_timer_queue[2];
int g_event_num;
int g_socket_num;

// Forgets the list heads and zeroes the counters; the records themselves are not freed.
void icap_pools_reset()
{
    g_event_queue = nullptr;
    g_event_queue_w = nullptr;
    g_event_queue_stdout = nullptr;
    g_socket_queue = nullptr;
    g_timer_queue[0] = g_timer_queue[1] = nullptr;
    g_event_num = 0;
    g_socket_num = 0;
}

// Returns a zeroed event counted in g_event_num, or null (counter unchanged) when
// memory runs out. The event limit is the request reader's business, not checked here.
icap_event_t* icap_newevent()
{
    icap_event_t* evtp = static_cast<icap_event_t*>(calloc(1, sizeof(icap_event_t)));
    if (evtp == nullptr) {
        trace(ERROR, "malloc icap_event_t error: %d\n", errno);
        return nullptr;
    }
    g_event_num++;
    return evtp;
}

// Frees an event that is on no list, with its owned buffers. 0, or -1 for null.
int icap_event_free(icap_event_t* evtp)
{
    if (evtp == nullptr) {
        trace(ERROR, "event_free: evtp is null\n");
        return -1;
    }
    free(evtp->wbuf);
    free(evtp->auth_user);
    free(evtp->username);
    free(evtp->dom);
    free(evtp->https_host);
    free(evtp);
    g_event_num--;
    if (g_event_num < 0) {
        trace(ERROR, "event_free: event_num<0\n");
        g_event_num = 0;
    }
    return 0;
}

// Returns a zeroed socket on no list (fd -1, timers off, no CONNECT target) counted
// in g_socket_num, or null with the counter unchanged at the limit or when memory runs out.
icap_socket_t* icap_newsocket()
{
    if (g_socket_num >= g_max_socket_num) {
        trace(INFO, "max socket!!(%d)\n", g_socket_num);
        return nullptr;
    }
    icap_socket_t* sockp = static_cast<icap_socket_t*>(calloc(1, sizeof(icap_socket_t)));
    if (sockp == nullptr) {
        trace(ERROR, "calloc icap_socket_t error: %d\n", errno);
        return nullptr;
    }
    sockp->fd = -1;
    sockp->timer_flg = -1;
    sockp->https_c_sv = -1;
    g_socket_num++;
    return sockp;
}

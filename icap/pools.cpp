// Event and socket records: allocation, release and the two pool counters.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "icap/pools.h"
#include "trace/trace.h"

namespace {

// One block holds a record and, behind it, room for the usual request and its reply:
// a request costs one block, and in the steady state that block comes from a short
// free list instead of the allocator.
constexpr size_t EVENT_BLOCK = 2048;
constexpr size_t EVENT_AREA_AT = (sizeof(icap_event_t) + 15) & ~static_cast<size_t>(15);
static_assert(EVENT_AREA_AT < EVENT_BLOCK, "a block has room behind its record");

// Under AddressSanitizer every record goes back to the allocator, so a use after
// free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr int EVENT_CACHE_MAX = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int EVENT_CACHE_MAX = 0;
#else
constexpr int EVENT_CACHE_MAX = 1024;
#endif
#else
constexpr int EVENT_CACHE_MAX = 1024;  // at most 2 MB kept after a burst
#endif

icap_event_t* g_event_cache;  // freed blocks, linked through all_next
int g_event_cached;

void event_cache_drain()
{
    while (g_event_cache != nullptr) {
        icap_event_t* e = g_event_cache;
        g_event_cache = e->all_next;
        free(e);
    }
    g_event_cached = 0;
}

}  // namespace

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
    event_cache_drain();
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
    icap_event_t* evtp = g_event_cache;
    if (evtp != nullptr) {
        g_event_cache = evtp->all_next;
        g_event_cached--;
    } else {
        evtp = static_cast<icap_event_t*>(malloc(EVENT_BLOCK));
        if (evtp == nullptr) {
            trace(ERROR, "malloc icap_event_t error: %d\n", errno);
            return nullptr;
        }
    }
    memset(evtp, 0, sizeof(*evtp));
    evtp->area = reinterpret_cast<char*>(evtp) + EVENT_AREA_AT;
    evtp->area_size = static_cast<uint32_t>(EVENT_BLOCK - EVENT_AREA_AT);
    g_event_num++;
    return evtp;
}

// Whether buf lies in evtp's own buffer.
static bool event_owns(const icap_event_t* evtp, const char* buf)
{
    return evtp->area != nullptr && buf >= evtp->area && buf < evtp->area + evtp->area_size;
}

char* icap_event_spare(icap_event_t* evtp, size_t* size)
{
    *size = 0;
    if (evtp->area == nullptr) {
        return nullptr;
    }
    size_t used = event_owns(evtp, evtp->wbuf) ? (size_t)(evtp->wbuf - evtp->area) + evtp->wbuf_len : 0;
    used = used < evtp->area_size ? used : evtp->area_size;
    *size = evtp->area_size - used;
    return evtp->area + used;
}

void icap_event_buf_free(const icap_event_t* evtp, char* buf)
{
    if (!event_owns(evtp, buf)) {
        free(buf);
    }
}

// Frees an event that is on no list, with its owned buffers. 0, or -1 for null.
int icap_event_free(icap_event_t* evtp)
{
    if (evtp == nullptr) {
        trace(ERROR, "event_free: evtp is null\n");
        return -1;
    }
    icap_event_buf_free(evtp, evtp->wbuf);
    free(evtp->auth_user);
    free(evtp->username);
    free(evtp->dom);
    free(evtp->https_host);
    if (evtp->area != nullptr && g_event_cached < EVENT_CACHE_MAX) {
        evtp->all_next = g_event_cache;
        g_event_cache = evtp;
        g_event_cached++;
    } else {
        free(evtp);
    }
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

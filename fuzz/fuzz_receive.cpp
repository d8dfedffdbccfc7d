// The receive path end to end: a reply stream written into one end of a socket pair,
// cut into pieces, and read from the other end by the connection's receiver, which
// frames it (ICAP head, HTTP head, chunked body), completes each reply for the
// parent and releases the connection on failure, close or end of stream.
//
// Input: three knob bytes, then the stream.
//   byte 0: bits 0-1 requests written on the connection (1 to 4), bit 2 the oldest is
//           an OPTIONS probe, bit 3 two filter servers, bit 4 the connect-error switch,
//           bit 5 database-update counting with an expression, bit 6 the virus
//           servers are in use, bit 7 the newest request is still being written
//   byte 1: bits 0-1 client version, bit 2 nothing written yet, bits 4-7 piece size
//   byte 2: seed of the piece sizes
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"

static icap_socket_t* released;
static void receive_note_release(icap_socket_t* s) { released = s; }

static void receive_servers(uint8_t k0)
{
    g_used_icap_filter = 1;
    g_used_icap_virus = (k0 & 0x40) ? 1 : 0;
    fuzz_server(0, "10.0.0.1", true, true, 0, false, false, false);
    if (k0 & 0x08) {
        fuzz_server(0, "10.0.0.2", true, true, 0, false, true, true);
    }
    fuzz_server(1, "10.0.0.3", true, true, 0, false, false, false);
    g_icap_connect_error = g_icap_connect_error2 = (k0 & 0x10) ? 1 : 0;
    if (k0 & 0x20) {
        g_dbupdate_cnt = g_dbupdate_cnt2 = 1;
        g_icap_dbupdate_regex = strdup("update");
    }
}

static icap_socket_t* receive_connection(int fd)
{
    icap_socket_t* c = icap_newsocket();
    c->fd = fd;
    c->server = g_servers[0];
    c->RequestWriteCheck = 1;
    icap_socket_lqin_all(c);
    icap_socket_lqin(&c->server->sockets, c);
    c->server->conn_num++;
    return c;
}

// Requests on the connection, oldest first, as the sender leaves them.
static void receive_requests(icap_socket_t* c, uint8_t k0, uint8_t k1)
{
    static const int versions[4] = {1, 2, 3, 3};
    int count = (k0 & 3) + 1;
    for (int i = 0; i < count; i++) {
        icap_event_t* e = icap_newevent();
        e->id = static_cast<uint32_t>(i + 1);
        e->status = (i == 0 && (k0 & 4)) ? EVT_OPTIONS : EVT_REQMOD;
        e->http_version = versions[k1 & 3];
        e->server = c->server;
        e->socket = c;
        e->attempts = 1;
        e->wbuf = strdup("REQMOD icap://10.0.0.1:1344/reqmod ICAP/1.0\r\n\r\n");
        e->wbuf_len = static_cast<uint32_t>(strlen(e->wbuf));
        e->wbuf_sent = e->wbuf_len;
        if (e->status == EVT_OPTIONS) {
            e->id = 0;
            c->server->status = SV_STATUS_OPTIONS;
        }
        icap_event_lqin_all(e);
        icap_event_lqin(&c->events, e);
        c->current++;
        if (i == count - 1 && (k0 & 0x80)) {
            e->wbuf_sent = 0;
            c->currentevent = e;
        } else {
            c->pipeline++;
        }
    }
    if (k1 & 4) {
        c->RequestWriteCheck = 0;
    }
}

static bool receive_pending(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

static void receive_feed(icap_socket_t* c, int fd, int peer, const uint8_t* data, size_t size,
                         uint8_t k1, uint8_t seed)
{
    static const size_t piece_max[16] = {1, 2, 3, 5, 8, 13, 64, 100, 256, 512, 1000, 2048, 4096, 8192,
                                         16384, 65536};
    // A few hundred pieces at most, so a long stream still runs quickly.
    size_t most = piece_max[k1 >> 4];
    if (most < size / 100 + 1) {
        most = size / 100 + 1;
    }
    uint32_t state = seed * 2654435761u + 1;
    size_t at = 0;
    while (at < size && released != c) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 8) % most;
        if (n > size - at) {
            n = size - at;
        }
        FUZZ_CHECK(write(peer, data + at, n) == static_cast<ssize_t>(n));
        at += n;
        icap_process_recv(c);
    }
    while (released != c && receive_pending(fd)) {
        icap_process_recv(c);
    }
    close(peer);
    if (released != c) {
        icap_process_recv(c);
    }
    FUZZ_CHECK(released == c);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes_t in = {data, size};
    fuzz_begin();
    uint8_t k0 = fuzz_byte(&in);
    uint8_t k1 = fuzz_byte(&in);
    uint8_t seed = fuzz_byte(&in);
    receive_servers(k0);
    int fds[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    // Room for any input in the peer's send buffer: the writes never block.
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    released = nullptr;
    g_socket_release_hook = receive_note_release;
    icap_socket_t* c = receive_connection(fds[0]);
    receive_requests(c, k0, k1);
    receive_feed(c, fds[0], fds[1], in.data, in.size, k1, seed);
    g_socket_release_hook = nullptr;
    FUZZ_CHECK(g_socket_num == 0);
    fuzz_check_every_event_queued();
    fuzz_end();
    return 0;
}

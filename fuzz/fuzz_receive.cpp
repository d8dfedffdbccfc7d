// The receive path end to end: a reply stream cut into pieces that arrive one after
// the other, read by the connection's receiver, which frames it (ICAP head, HTTP
// head, chunked body), completes each reply for the parent and releases the
// connection on failure, close or end of stream. The receiver reads through its
// read seam from memory, as it would from a socket (what has arrived so far, then
// "try again", then 0 once the peer has closed), so an input costs no system call.
//
// Input: three knob bytes, then the stream. Where the cut cannot matter, the stream
// is also fed whole and the oldest request must come out the same.
//   byte 0: bits 0-1 requests written on the connection (1 to 4), bit 2 the oldest is
//           an OPTIONS probe, bit 3 two filter servers, bit 4 the connect-error switch,
//           bit 5 database-update counting with an expression, bit 6 the virus
//           servers are in use, bit 7 the newest request is still being written
//   byte 1: bits 0-1 client version, bit 2 nothing written yet, bits 4-7 piece size
//   byte 2: seed of the piece sizes
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

constexpr size_t PIECES_MOST = 16;

// One fixed time for every input: no clock reading, and a run repeats exactly.
static int receive_clock(struct timeval* tv)
{
    tv->tv_sec = 1700000000;
    tv->tv_usec = 0;
    return 0;
}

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

static icap_socket_t* receive_connection()
{
    icap_socket_t* c = icap_newsocket();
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

// The stream as the peer has sent it so far: [0, arrived) of data, the receiver
// having read [0, taken); closed once the peer has closed its end.
struct receive_stream_t {
    const uint8_t* data;
    size_t arrived;
    size_t taken;
    bool closed;
};
static receive_stream_t stream;

// read(2) of a non-blocking socket, served from the stream.
static ssize_t receive_read(int, void* buf, size_t count)
{
    size_t ready = stream.arrived - stream.taken;
    if (ready == 0) {
        if (stream.closed) {
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    size_t n = ready < count ? ready : count;
    memcpy(buf, stream.data + stream.taken, n);
    stream.taken += n;
    return static_cast<ssize_t>(n);
}

// Lets the stream arrive in pieces (or whole) and the receiver read after each.
static void receive_feed(icap_socket_t* c, const uint8_t* data, size_t size, uint8_t k1, uint8_t seed, bool whole)
{
    static const size_t piece_max[16] = {1, 2, 3, 5, 8, 13, 64, 100, 256, 512, 1000, 2048, 4096, 8192, 16384, 65536};
    // About 16 pieces at most: the receiver searches a head from its start again
    // after every piece, so each piece costs a scan of what has arrived.
    size_t most = piece_max[k1 >> 4];
    if (most < size / PIECES_MOST + 1) {
        most = size / PIECES_MOST + 1;
    }
    stream = {data, 0, 0, false};
    uint32_t state = seed * 2654435761u + 1;
    while (stream.arrived < size && released != c) {
        state = state * 1103515245u + 12345u;
        size_t n = 1 + (state >> 8) % most;
        if (whole || n > size - stream.arrived) {
            n = size - stream.arrived;
        }
        stream.arrived += n;
        icap_process_recv(c);
    }
    while (released != c && stream.taken < stream.arrived) {
        icap_process_recv(c);
    }
    stream.closed = true;
    if (released != c) {
        icap_process_recv(c);
    }
    FUZZ_CHECK(released == c);
}

// What became of the oldest REQMOD request: its reply record and data, or its
// reason while it waits for another server.
static std::string receive_outcome(uint32_t id)
{
    for (icap_event_t* e = g_event_queue; e != nullptr; e = e->all_next == g_event_queue ? nullptr : e->all_next) {
        if (e->id == id) {
            if (e->status == EVT_REPLY) {
                return "reply " + std::string(e->wbuf, e->wbuf_len);
            }
            return "waiting " + std::to_string(e->reason) + " group " + std::to_string(e->select_sv);
        }
    }
    return "gone";
}

// One run of the stream against fresh globals; returns the oldest request's outcome.
static std::string receive_run(uint8_t k0, uint8_t k1, uint8_t seed, const uint8_t* data, size_t size, bool whole)
{
    fuzz_begin();
    receive_servers(k0);
    released = nullptr;
    g_socket_release_hook = receive_note_release;
    g_recv_read = receive_read;
    clock_fn_t clock_before = g_clock;
    g_clock = receive_clock;
    icap_socket_t* c = receive_connection();
    receive_requests(c, k0, k1);
    receive_feed(c, data, size, k1, seed, whole);
    g_socket_release_hook = nullptr;
    g_recv_read = ::read;
    g_clock = clock_before;
    FUZZ_CHECK(g_socket_num == 0);
    fuzz_check_every_event_queued();
    std::string outcome = receive_outcome(1);
    fuzz_end();
    return outcome;
}

// Where CR and LF only come as CR LF pairs, the stream fits the receive buffer and
// the first reply has no body, that reply should not depend on how the stream was
// cut. A body can make it depend: the line end after a chunk-size line or chunk data
// is sought as CR LF first over everything received so far, then as a bare LF, so a
// chunk whose data ends in CR is framed one way when the rest arrives later and
// another when it arrives at once. Later replies can depend on the cut too: bytes
// that arrive together with a finished reply are dropped.
static bool receive_cut_free(uint8_t k0, const uint8_t* data, size_t size)
{
    if ((k0 & 4) != 0 || size + 1 >= static_cast<size_t>(g_ICAP_IO_BUFSIZ)) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        bool lone_lf = data[i] == '\n' && (i == 0 || data[i - 1] != '\r');
        bool lone_cr = data[i] == '\r' && (i + 1 == size || data[i + 1] != '\n');
        if (lone_lf || lone_cr) {
            return false;
        }
    }
    const char* text = reinterpret_cast<const char*>(data);
    int head = icap_FindString(text, static_cast<int>(size), "\r\n\r\n");
    if (head < 0) {
        return true;
    }
    return icap_FindString(text, head, "req-body") < 0 && icap_FindString(text, head, "res-body") < 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_bytes_t in = {data, size};
    uint8_t k0 = fuzz_byte(&in);
    uint8_t k1 = fuzz_byte(&in);
    uint8_t seed = fuzz_byte(&in);
    std::string cut = receive_run(k0, k1, seed, in.data, in.size, false);
    if (receive_cut_free(k0, in.data, in.size)) {
        std::string whole = receive_run(k0, k1, seed, in.data, in.size, true);
        FUZZ_CHECK(cut == whole);
    }
    return 0;
}

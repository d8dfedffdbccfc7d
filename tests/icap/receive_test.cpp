// Reply framing and completion, driven through a socket pair: the test plays the
// ICAP server on one end, the connection record reads the other.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "parse/parse.h"
#include "support/server_table.h"
#include "support/trace_capture.h"

namespace {

// Reads in binary mode so that CR LF pairs and zero bytes arrive unchanged. A file that cannot be
// opened yields an empty string, so callers should check for that.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(ZZ_FIXTURE_DIR) + "/c-icap/" + name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Address of the record last reported as released. It is compared with sock but not dereferenced,
// because the record may be gone by then.
icap_socket_t* g_released;
void note_release(icap_socket_t* s) { g_released = s; }

// Holds copies of the record and of the bytes behind it, so a reply stays usable after its event
// is freed.
struct Reply {
    icap_reply_t rec;
    std::string data;
};

// A test queues a request with written_request, sends server bytes with feed, and takes the answer
// from g_event_queue_stdout with pop_reply. The same record sits in the global socket list and in
// its server's list.
class Receive : public ::testing::Test {
protected:
    TraceCapture cap;
    int peer = -1;
    icap_socket_t* sock = nullptr;
    icap_server_t* server = nullptr;

    void SetUp() override
    {
        config_reset();
        icap_pools_reset();
        g_used_icap_filter = 1;
        g_max_socket_num = 10;
        // Comes after config_reset, so the parser is set up with the header limit that the reset
        // left in place.
        parse_init(g_request_max_header);
        server = test_server_add(0, "127.0.0.1");
        server->status = SV_STATUS_OPTIONS;  // its probe is outstanding
        g_released = nullptr;
        // Installed before the connection exists, so no release of it can be missed.
        g_socket_release_hook = note_release;
        sock = connect_socket(server);
    }

    void TearDown() override
    {
        // A record that was released during the test must not be freed a second time.
        if (g_released != sock) {
            icap_socket_free(sock);
        }
        // Runs before the loop below, because queued replies are also in the global event list and
        // would otherwise be freed while still linked in the output queue.
        drain_stdout();
        while (g_event_queue != nullptr) {
            icap_event_t* e = g_event_queue;
            if (g_event_queue_w != nullptr) {
                icap_event_qout(&g_event_queue_w, e);
            }
            icap_event_qout_all(e);
            icap_event_free(e);
        }
        if (peer >= 0) {
            close(peer);
        }
        g_socket_release_hook = nullptr;
        parse_reset();
        config_reset();
        icap_pools_reset();
    }

    icap_socket_t* connect_socket(icap_server_t* s)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // A read that finds no more bytes then returns at once instead of hanging the test, which
        // plays both ends in one thread.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        peer = fds[1];
        g_released = nullptr;  // a new record may reuse the address of a released one
        icap_socket_t* c = icap_newsocket();
        c->fd = fds[0];
        c->server = s;
        c->RequestWriteCheck = 1;
        icap_socket_lqin_all(c);
        icap_socket_lqin(&s->sockets, c);
        // Counted by hand because the record is linked here directly; releasing the connection is
        // expected to bring the count back to 0.
        s->conn_num++;
        return c;
    }

    // A request that has been written completely on the connection.
    icap_event_t* written_request(uint32_t id, int status = EVT_REQMOD, int http_version = 2)
    {
        icap_event_t* e = icap_newevent();
        e->id = id;
        e->status = status;
        e->http_version = http_version;
        e->server = server;
        e->socket = sock;
        // Allocated on the heap because freeing the event frees this buffer.
        e->wbuf = strdup("REQMOD icap://127.0.0.1:1344/reqmod ICAP/1.0\r\n\r\n");
        e->wbuf_len = (uint32_t)strlen(e->wbuf);
        // Sent equal to length marks the request as completely written, so a reply to it is
        // legitimate.
        e->wbuf_sent = e->wbuf_len;
        icap_event_lqin_all(e);
        // Appending keeps the requests in sending order, the order in which their replies are
        // matched. The two counters below must go up with it, as completing a reply brings current
        // back down.
        icap_event_lqin(&sock->events, e);
        sock->current++;
        sock->pipeline++;
        return e;
    }

    // Sends the bytes in pieces and lets the receiver run after each one. Ten bytes in pieces of 3
    // go out as 3, 3, 3 and 1; a piece of at least the full size gives one write. The loop ends
    // once the connection is released, since the record may not be used after that.
    void feed(const std::string& bytes, size_t piece)
    {
        for (size_t at = 0; at < bytes.size() && g_released != sock; at += piece) {
            size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(write(peer, bytes.data() + at, n), (ssize_t)n);
            icap_process_recv(sock);
        }
    }

    // The event's buffer is an icap_reply_t followed by the data at ICAP_REPLY_SIZE, and length
    // counts both. For "403 Forbidden" it is ICAP_REPLY_SIZE plus 13. An empty queue records a
    // failure and returns a zeroed reply, so the caller carries on.
    Reply pop_reply()
    {
        Reply r{};
        icap_event_t* e = g_event_queue_stdout;
        if (e == nullptr) {
            ADD_FAILURE() << "no reply queued";
            return r;
        }
        memcpy(&r.rec, e->wbuf, sizeof(r.rec));
        r.data.assign(e->wbuf + ICAP_REPLY_SIZE, e->wbuf_len - ICAP_REPLY_SIZE);
        EXPECT_EQ((uint32_t)r.rec.length, e->wbuf_len);
        // The event is in two lists and must leave both before it is freed.
        icap_event_qout(&g_event_queue_stdout, e);
        icap_event_qout_all(e);
        icap_event_free(e);
        return r;
    }

    void drain_stdout()
    {
        while (g_event_queue_stdout != nullptr) {
            pop_reply();
        }
    }
};

TEST_F(Receive, SameRecordWholeAndByteByByte)
{
    // The ICAP status and the HTTP status are separate: a blocked page is ICAP 200 wrapping HTTP
    // 403 and gives result 2, while replies that let the request through give result 1 and HTTP
    // status 0.
    struct Case {
        const char* fixture;
        int http_version;
        int result;
        int icap_status;
        int http_status;
    };
    const Case cases[] = {
        {"url_check-allowed-204.reply", 2, 1, 204, 0},   {"echo-get-200-echo.reply", 2, 1, 200, 0},
        {"url_check-blocked-403.reply", 2, 2, 200, 403}, {"url_check-blocked-403.reply", 3, 2, 200, 403},
        {"virus_scan-eicar-403.reply", 3, 2, 200, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " http_version " + std::to_string(c.http_version));
        std::string bytes = fixture(c.fixture);
        ASSERT_FALSE(bytes.empty());
        std::string first;
        // Both rounds use the same connection, so the first must leave no unread bytes and no
        // outstanding request; the readnext and current checks below cover that.
        for (size_t piece : {bytes.size(), (size_t)1}) {
            written_request(7, EVT_REQMOD, c.http_version);
            feed(bytes, piece);
            ASSERT_NE(g_released, sock);
            Reply r = pop_reply();
            EXPECT_EQ(r.rec.id, 7);
            EXPECT_EQ(r.rec.result, c.result);
            EXPECT_EQ(r.rec.icap_status, c.icap_status);
            EXPECT_EQ(r.rec.http_status, c.http_status);
            EXPECT_EQ(r.rec.service, ICAP_SERVICE_FILTER);
            EXPECT_EQ(r.rec.message_length, (int)r.data.size());
            EXPECT_EQ(sock->readnext, 0u);
            EXPECT_EQ(sock->current, 0);
            if (first.empty()) {
                first = r.data;
            } else {
                EXPECT_EQ(r.data, first);
            }
        }
    }
}

TEST_F(Receive, BlockPageForHttp10ClientIsDechunkedWithExactLength)
{
    written_request(1, EVT_REQMOD, 2);
    feed(fixture("url_check-blocked-403.reply"), 4096);
    Reply r = pop_reply();
    size_t head_end = r.data.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The four added bytes keep the blank line in the head, so the body starts exactly behind it.
    std::string head = r.data.substr(0, head_end + 4);
    std::string body = r.data.substr(head_end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u);
    // The length is compared with the bytes actually delivered, so it has to count the two zero
    // bytes that end the body as well.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos);
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 2), std::string("\0\0", 2));
    EXPECT_EQ(r.rec.http_connection, 1);  // the block page says Connection: close
}

TEST_F(Receive, BlockPageForHttp11ClientStaysChunked)
{
    written_request(1, EVT_REQMOD, 3);
    // An HTTP/1.1 response, so the client keeps the chunked form.
    std::string http = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    std::string body = "5\r\nhello\r\n0\r\n\r\n";
    // The offset in res-body is the size of the HTTP head, 45 bytes here, because the body follows
    // it directly.
    std::string icap =
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n";
    feed(icap + http + body, 3);
    Reply r = pop_reply();
    // The Content-Length: 0 of the original head is replaced by the chunked header, and the chunk
    // framing passes through unchanged.
    EXPECT_EQ(r.data, "HTTP/1.1 403 Forbidden\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    EXPECT_EQ(r.rec.http_connection, 2);
}

TEST_F(Receive, MixedLineEndsFrameAlikeWholeAndByteByByte)
{
    // A chunk-size line ended by a bare LF followed by CR LF lines.
    std::string http = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n";
    std::string icap =
        "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=" + std::to_string(http.size()) + "\r\n\r\n";
    std::string reply = icap + http + "5\nhello\r\n0\r\n\r\n";
    // Byte by byte, the receiver sees "5" and LF before anything of the next line, so it must not
    // wait for a CR or find a different line end than in the single read.
    for (size_t piece : {reply.size(), (size_t)1}) {
        SCOPED_TRACE(piece);
        written_request(8, EVT_REQMOD, 2);
        feed(reply, piece);
        Reply r = pop_reply();
        EXPECT_EQ(r.rec.result, 2);
        // The size line, the line ends and the last chunk are gone, leaving 5 bytes of body and a
        // matching length.
        EXPECT_NE(r.data.find("Content-Length: 5\r\n\r\nhello"), std::string::npos) << r.data;
    }
}

TEST_F(Receive, ErrorStatusCarriesItsStatusText)
{
    // Here the ICAP status itself is 403, which gives result 3, not the 2 of a block page. The
    // data is the status line without its protocol version.
    written_request(3);
    feed("ICAP/1.0 403 Forbidden\r\nEncapsulated: null-body=0\r\n\r\n", 100);
    Reply r = pop_reply();
    EXPECT_EQ(r.rec.result, 3);
    EXPECT_EQ(r.rec.icap_status, 403);
    EXPECT_EQ(r.data, "403 Forbidden");
}

TEST_F(Receive, CategoryFollowsTheMessage)
{
    written_request(4);
    feed("ICAP/1.0 204 No Content\r\nX-NS-Categories-Name: adult\r\nEncapsulated: null-body=0\r\n\r\n", 100);
    Reply r = pop_reply();
    // With a message length of 0 the category starts at the first data byte, so readers have to
    // use the lengths to find each part.
    EXPECT_EQ(r.rec.message_length, 0);
    EXPECT_EQ(r.rec.category_length, 5);
    EXPECT_EQ(r.rec.host_length, 0);
    EXPECT_EQ(r.data, "adult");
}

TEST_F(Receive, TwoRepliesInOneRead)
{
    written_request(10);
    icap_event_t* second = written_request(11);
    (void)second;
    std::string one = fixture("echo-get-200-echo.reply");
    // The piece is as large as both replies together, so a single receive call must finish the
    // first and go on with the bytes left over for the second.
    feed(one + one, one.size() * 2);
    Reply a = pop_reply();
    Reply b = pop_reply();
    EXPECT_EQ(a.rec.id, 10);
    EXPECT_EQ(b.rec.id, 11);
    EXPECT_EQ(a.data, b.data);
}

TEST_F(Receive, FailuresAnswerTheRequestInASingleServerGroup)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool close_after;
        int code;
    };
    const Case cases[] = {
        {"status line without a blank", "ICAP/1.0\r\n\r\n", false, ICAP_ERR_REPLY},
        {"no status code", "ICAP/1.0 abc OK\r\n\r\n", false, ICAP_ERR_REPLY},
        {"too large", "ICAP/1.0 200 OK\r\n" + std::string(40000, 'x'), false, ICAP_ERR_REPLY},
        {"closed after write", "", true, ICAP_ERR_CLOSED},
        {"reply for a request still being written", "", false, ICAP_ERR_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case ended with its connection released, so each later case needs a new
        // one.
        if (g_released == sock) {
            sock = connect_socket(server);
        }
        icap_event_t* e = written_request(20);
        if (std::string(c.name).find("still being written") != std::string::npos) {
            // A request that is still the current one for writing cannot have an answer yet, so
            // even this well-formed 204 is a state error.
            sock->currentevent = e;
            feed("ICAP/1.0 204 No Content\r\n\r\n", 100);
        } else if (c.close_after) {
            // The receiver sees end of file with a request outstanding, while the test's own
            // descriptor stays open until the end of the case.
            shutdown(peer, SHUT_WR);
            icap_process_recv(sock);
        } else {
            // The oversized reply is 40017 bytes and would go out as 16384, 16384 and 7249; feed
            // stops early if the connection is released before the last piece.
            feed(c.bytes, 16384);
        }
        EXPECT_EQ(g_released, sock) << cap.fresh();
        Reply r = pop_reply();
        EXPECT_EQ(r.rec.result, c.code) << cap.fresh();
        // A failure reply is the bare record with no data behind it.
        EXPECT_EQ(r.rec.length, ICAP_REPLY_SIZE);
        close(peer);
        // Prevents TearDown from closing the descriptor again; connect_socket sets a new one for
        // the next case.
        peer = -1;
    }
}

TEST_F(Receive, OptionsReplyUpdatesItsServer)
{
    g_options_ttl = 60;
    written_request(0, EVT_OPTIONS);
    // Taken before the reply is processed, so the lower bound on options_time holds even if the
    // clock moves on meanwhile.
    time_t before = clock_now();
    feed(
        "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nOptions-TTL: 3600\r\nMax-Connections: 50\r\n"
        "Encapsulated: null-body=0\r\n\r\n",
        7);
    EXPECT_EQ(g_event_queue_stdout, nullptr);
    // The 3600 sent by the server is not what gets stored: with g_options_ttl at 60 the result is
    // 70. Max-Connections is taken over as sent.
    EXPECT_EQ(server->ttl, 70);
    EXPECT_EQ(server->max_connections, 50u);
    EXPECT_EQ(server->status, SV_STATUS_IDLE);
    EXPECT_GE(server->options_time, before + 60);
    EXPECT_TRUE(server->methods & METHOD_REQMOD);
    // The answer to a probe ends here: nothing is queued for output and its event is freed.
    EXPECT_EQ(g_event_num, 0);
}

TEST_F(Receive, ConnectionCloseReleasesAfterDelivery)
{
    written_request(5);
    feed("ICAP/1.0 204 No Content\r\nConnection: close\r\nEncapsulated: null-body=0\r\n\r\n", 1000);
    EXPECT_EQ(g_released, sock) << cap.text();
    // The reply must outlive the connection it came in on, so it is read after the release, and
    // the connection count is checked through the server, not through sock.
    Reply r = pop_reply();
    EXPECT_EQ(r.rec.result, 1);
    EXPECT_EQ(server->conn_num, 0);
}

// Parsing skips leading blanks and stops at the first character that is not a hex digit:
// "1a;ext=1" gives 1 * 16 + 10 = 26. Text without digits gives 0 and still returns 0, so the
// return value does not tell "zz" from "0".
TEST(HexNToLongLong, ReadsChunkSizes)
{
    struct Case {
        const char* text;
        uint64_t value;
    } cases[] = {{"1a;ext=1", 26}, {"  FF", 255}, {"0", 0}, {"zz", 0}, {"10", 16}};
    for (const Case& c : cases) {
        // A start value that no case expects shows that the output is written even when the result
        // is 0.
        uint64_t v = 99;
        EXPECT_EQ(HexNToLongLong(c.text, (int)strlen(c.text), &v), 0);
        EXPECT_EQ(v, c.value) << c.text;
    }
    uint64_t v = 0;
    // The length limits the parse, not the terminator: two characters of "123" give 0x12.
    HexNToLongLong("123", 2, &v);
    EXPECT_EQ(v, 0x12u);
}

}  // namespace

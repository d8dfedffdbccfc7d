// The harness itself: message framing of the parent client (against /bin/cat
// as a mirror), and the scripted test ICAP server over raw TCP.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "parent/parent_client.h"
#include "support/loopback.h"
#include "support/scripted_actions.h"
#include "tests/kit/icap_test_server.h"

namespace {

// Deadline for anything that is bound to arrive; a busy machine may take long.
constexpr int kWaitMs = 10000;

// Copies the header struct as it lies in memory, so fields keep the host's byte order and layout.
// The texts follow with no separators, and only the length fields in the header tell a reader
// where one ends.
std::string reply_bytes(const icap_reply_t& head, const std::string& data)
{
    return std::string((const char*)&head, sizeof(head)) + data;
}

// A blocking TCP client with timeouts, enough to talk to the test server.
class tcp_client_t {
public:
    // A failed connect is not asserted here; tests read it through connect_errno(). The object
    // owns the descriptor and closes it in the destructor, so a copy would close the same number
    // twice.
    explicit tcp_client_t(int port) { fd_ = loopback_connect(port, &connect_errno_); }
    ~tcp_client_t()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int connect_errno() const { return connect_errno_; }
    // A piece of 0 sends the string in one call; 10 bytes with piece 4 go out as 4, 4 and 2. An
    // empty string sends nothing. A failed ASSERT leaves only this helper, not the calling test.
    void send_all(const std::string& s, size_t piece = 0)
    {
        size_t step = piece == 0 ? s.size() : piece;
        for (size_t at = 0; at < s.size(); at += step) {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a
            // SIGPIPE that would end the whole test program. A short send counts as a failure too.
            ASSERT_EQ(::send(fd_, s.data() + at, std::min(step, s.size() - at), MSG_NOSIGNAL),
                      (ssize_t)std::min(step, s.size() - at));
        }
    }
    // Reads until n bytes, end of stream, an error or the timeout. Returns the
    // last recv result's errno (0 for end of stream, EAGAIN for timeout).
    int recv_upto(std::string* out, size_t n, int timeout_ms)
    {
        // One deadline covers the whole call, so bytes that trickle in do not extend it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Bytes already in out count towards n, so a caller can pass the same string again with a
        // larger n to go on reading.
        while (out->size() < n) {
            int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            struct pollfd p = {fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) == 0) {
                return EAGAIN;
            }
            char buf[4096];
            // Asks for up to 4096 bytes whatever n is, so out can end up longer than n. Surplus
            // bytes from the server then show up in the caller's comparison.
            ssize_t r = recv(fd_, buf, sizeof(buf), 0);
            if (r == 0) {
                return 0;
            }
            if (r < 0) {
                return errno;
            }
            out->append(buf, (size_t)r);
        }
        // Reaching n returns EAGAIN just like the timeout, so callers tell the two apart by the
        // size or content of out.
        return EAGAIN;
    }

private:
    // Stays -1 when there is nothing for the destructor to close.
    int fd_ = -1;
    int connect_errno_ = 0;
};

// A REQMOD request written the way the daemon writes one.
std::string reqmod(const std::string& http, const std::string& body)
{
    char line[128];
    // The HTTP head starts at offset 0, so its size is also the offset where the body starts, or
    // would start. The line needs at most 60 bytes with a 20-digit size and the terminator, well
    // within the buffer.
    snprintf(line, sizeof(line), "Encapsulated: req-hdr=0, %s=%zu\r\n\r\n", body.empty() ? "null-body" : "req-body",
             http.size());
    std::string out = "REQMOD icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1:1344\r\n";
    out += line + http;
    if (!body.empty()) {
        char size[32];
        // The chunk size is hex, padded to five digits: 11 bytes give "0000b". The framing tests
        // search for that exact text to corrupt it.
        snprintf(size, sizeof(size), "%05zx\r\n", body.size());
        out += size + body + "\r\n0\r\n\r\n";
    }
    return out;
}

// The Content-Length of 11 matches "hello world", the body most tests here send with this head.
const std::string kHttp = "POST http://example.com/up HTTP/1.1\r\nHost: example.com\r\nContent-Length: 11\r\n\r\n";
const std::string kOptions = "OPTIONS icap://127.0.0.1:1344/reqmod ICAP/1.0\r\nHost: 127.0.0.1:1344\r\n\r\n";

}  // namespace

TEST(ParentFraming, RequestMessageLayout)
{
    parent_request_t r;
    r.id = 77;
    ASSERT_TRUE(parent_parse_addr("192.0.2.7", &r.client_addr));
    r.username = std::string(50, 'u');  // longer than the field: cut, still terminated
    r.dom = "CORP";
    r.kind = 3;
    r.http_text = kHttp;
    r.body = "hello world";
    std::string m = parent_build_request(r);

    icap_request_head_t h;
    ASSERT_GE(m.size(), sizeof(h));
    // Copied out rather than cast, since the string's buffer promises no alignment for the struct.
    memcpy(&h, m.data(), sizeof(h));
    EXPECT_EQ((size_t)h.length, m.size());
    EXPECT_EQ(h.id, 77u);
    // Checked byte by byte, because the address is in network order whatever the host's byte order
    // is.
    const unsigned char* a = (const unsigned char*)&h.client_addr;
    EXPECT_EQ(a[0], 192);
    EXPECT_EQ(a[3], 7);
    EXPECT_EQ(std::string(h.username), std::string(40, 'u'));
    EXPECT_EQ(std::string(h.dom), "CORP");
    EXPECT_EQ(h.kind, 3);
    // The offset counts from the end of the 96-byte head, and the extra 1 is the NUL that closes
    // the HTTP text.
    EXPECT_EQ((size_t)h.body_offset, kHttp.size() + 1);
    // The length covers the chunked form, not just the data: 7 bytes of size line, 11 of data, 2
    // of line end and 5 of last chunk make 25.
    EXPECT_EQ(h.body_length, 11 + PARENT_CHUNK_FRAMING);
    EXPECT_EQ(m.substr(96, kHttp.size() + 1), kHttp + std::string(1, '\0'));
    EXPECT_EQ(m.substr(96 + h.body_offset), "0000b\r\nhello world\r\n0\r\n\r\n");

    // Without a body not even the terminating zero chunk is written; the message ends at the NUL
    // after the HTTP text.
    r.body.clear();
    m = parent_build_request(r);
    memcpy(&h, m.data(), sizeof(h));
    EXPECT_EQ(h.body_length, 0);
    EXPECT_EQ(m.size(), 96 + kHttp.size() + 1);
}

TEST(ParentFraming, FormatsEveryFieldAndEscapesTexts)
{
    parent_reply_t r;
    r.head.length = 48 + 9 + 3;
    r.head.id = 5;
    r.head.result = 2;
    r.head.http_status = 403;
    r.head.message_length = 9;
    r.head.category_length = 3;
    r.head.service = 16;
    r.message = "HTTP/1.1\r\n";
    r.message.pop_back();  // 9 bytes, ends in CR
    // The hex escape ends before z only because z is no hex digit; a letter from a to f there
    // would become part of the escape.
    r.category = "a\x01z";
    std::string text = parent_format_reply(r);
    for (const char* field :
         {"length", "id", "result", "icap_status", "http_status", "message_length", "category_length",
          "http_connection", "service", "https_c_sv", "https_c_port", "host_length"}) {
        // The two spaces in front and the one behind keep "length" from being found inside
        // "message_length" or "host_length".
        EXPECT_NE(text.find(std::string("  ") + field + " "), std::string::npos) << field;
    }
    EXPECT_NE(text.find("HTTP/1.1\\r"), std::string::npos);
    EXPECT_NE(text.find("a\\x01z"), std::string::npos);
    EXPECT_EQ(parent_format_reply_row(r).find('\r'), std::string::npos);
}

// /bin/cat hands back what the parent writes, so it plays a daemon whose
// output is exactly what the test chooses.
TEST(ParentClient, ReadsConfirmationsAndRepliesFromAMirror)
{
    parent_client_t c;
    ASSERT_EQ(c.spawn("/bin/cat", {}), PARENT_OK);
    std::string text;

    // A confirmation is a 32-bit length followed by that many bytes of text. Length 0 means
    // accepted, and anything sent after it would be read as the next message.
    ASSERT_EQ(c.send(std::string(4, '\0')), PARENT_OK);
    EXPECT_EQ(c.read_confirm(&text, kWaitMs), PARENT_OK);
    EXPECT_EQ(text, "");

    int32_t n = 5;
    ASSERT_EQ(c.send(std::string((const char*)&n, 4) + "why?!"), PARENT_OK);
    EXPECT_EQ(c.read_confirm(&text, kWaitMs), PARENT_REFUSED);
    EXPECT_EQ(text, "why?!");

    // A reply with all three texts, arriving in two pieces.
    icap_reply_t h{};
    h.id = 9;
    h.result = 1;
    h.message_length = 4;
    h.category_length = 2;
    h.host_length = 3;
    h.length = 48 + 4 + 2 + 3;
    std::string bytes = reply_bytes(h, "MSG!caHST");
    // The cut at 50 falls two bytes into the message text, after the 48-byte header. The client
    // has to keep these bytes across the timeout below, or the second piece would be parsed from
    // the wrong place.
    ASSERT_EQ(c.send(bytes.substr(0, 50)), PARENT_OK);
    parent_reply_t r;
    EXPECT_EQ(c.read_reply(&r, 100), PARENT_TIMEOUT);
    ASSERT_EQ(c.send(bytes.substr(50)), PARENT_OK);
    ASSERT_EQ(c.read_reply(&r, kWaitMs), PARENT_OK);
    EXPECT_EQ(r.head.id, 9);
    EXPECT_EQ(r.message, "MSG!");
    EXPECT_EQ(r.category, "ca");
    EXPECT_EQ(r.host, "HST");

    // Lengths that do not add up are reported, and only the record is consumed.
    h.length = 48;
    // The header still announces 4, 2 and 3 bytes of text while its total says 48, and no text is
    // sent.
    ASSERT_EQ(c.send(reply_bytes(h, "")), PARENT_OK);
    EXPECT_EQ(c.read_reply(&r, kWaitMs), PARENT_BAD);
    icap_reply_t err{};
    err.length = 48;
    err.id = 10;
    err.result = 15;
    ASSERT_EQ(c.send(reply_bytes(err, "")), PARENT_OK);
    // Reading this record correctly shows that the stream is still aligned after the bad one.
    ASSERT_EQ(c.read_reply(&r, kWaitMs), PARENT_OK);
    EXPECT_EQ(r.head.result, 15);

    // The end of input makes cat exit, which closes its output. That gives the EOF below and lets
    // wait_exit finish with code 0.
    c.close_stdin();
    EXPECT_EQ(c.read_reply(&r, kWaitMs), PARENT_EOF);
    int status = -1;
    ASSERT_EQ(c.wait_exit(&status, kWaitMs), PARENT_OK);
    EXPECT_EQ(parent_exit_code(status), 0);
}

TEST(ParentClient, PassesEnvironmentAndKillsOnDestruction)
{
    {
        parent_client_t c;
        // The shell expands the variable in the child, so the output proves what reached its
        // environment. printf adds no newline, which allows an exact comparison.
        ASSERT_EQ(c.spawn("/bin/sh", {"-c", "printf %s \"$ZZ_PROBE\""}, {"ZZ_PROBE=set-by-test"}), PARENT_OK);
        std::string out;
        EXPECT_EQ(c.read_to_eof(&out, kWaitMs), PARENT_OK);
        EXPECT_EQ(out, "set-by-test");
    }
    pid_t pid;
    {
        parent_client_t c;
        ASSERT_EQ(c.spawn("/bin/sleep", {"100"}), PARENT_OK);
        pid = c.pid();
        int status;
        EXPECT_EQ(c.wait_exit(&status, 50), PARENT_TIMEOUT);
    }
    // Signal 0 only tests for existence, and it still succeeds for a zombie. ESRCH therefore shows
    // that the destructor both killed and reaped the child.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(IcapFraming, EveryPrefixIsIncompleteAndTheWholeIsFramed)
{
    struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"options", kOptions},
        {"null-body", reqmod("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", "")},
        {"req-body", reqmod(kHttp, "hello world")},
        // A body as another client may write it: an extension and a trailer.
        {"chunk extension and trailer",
         "REQMOD icap://h/s ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=" + std::to_string(kHttp.size()) +
             "\r\n\r\n" + kHttp + "5; ieof\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n < c.request.size(); n++) {
            // The framer returns 0 for "need more bytes", -1 for malformed input and otherwise the
            // length of the first message. A prefix reported as -1 would make a server drop a
            // request that is merely slow.
            ASSERT_EQ(icap_frame_request(std::string_view(c.request).substr(0, n)), 0) << n;
        }
        EXPECT_EQ(icap_frame_request(c.request), (long)c.request.size());
        // Bytes of a following request must not be counted, or pipelined requests would be
        // swallowed.
        EXPECT_EQ(icap_frame_request(c.request + kOptions), (long)c.request.size());
    }
    std::string bad = reqmod(kHttp, "hello world");
    bad.replace(bad.find("0000b"), 5, "zzzzz");
    EXPECT_EQ(icap_frame_request(bad), -1);
    std::string short_chunk = reqmod(kHttp, "hello world");
    // With size 3 the framer takes "hel" and then finds "lo" where the chunk's line end must be.
    short_chunk.replace(short_chunk.find("0000b"), 5, "00003");
    EXPECT_EQ(icap_frame_request(short_chunk), -1);
}

TEST(IcapFraming, CannedRepliesAreSelfConsistent)
{
    std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\n";
    std::string r = icap_reply_200_response(head, "deny");
    icap_parts_t p;
    ASSERT_TRUE(icap_split(r, &p));
    EXPECT_EQ(icap_header(p.icap_head, "encapsulated").value_or(""),
              "res-hdr=0, res-body=" + std::to_string(head.size()));
    EXPECT_EQ(p.http_head, head);
    std::string data;
    ASSERT_TRUE(icap_dechunk(p.body, &data));
    EXPECT_EQ(data, "deny");
    // The framer is used on a reply here: it goes by the Encapsulated header and the chunks, not
    // by the request line.
    EXPECT_EQ(icap_frame_request(r), (long)r.size());

    std::string request = reqmod(kHttp, "hello world");
    std::string echo = icap_reply_200_request(request);
    EXPECT_EQ(echo, "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, req-body=" + std::to_string(kHttp.size()) +
                        "\r\n\r\n" + kHttp + "0000b\r\nhello world\r\n0\r\n\r\n");
    EXPECT_EQ(icap_frame_request(icap_reply_block()), (long)icap_reply_block().size());
    EXPECT_EQ(icap_reply_status(503, "Service Unavailable"),
              "ICAP/1.0 503 Service Unavailable\r\nEncapsulated: null-body=0\r\n\r\n");
}

TEST(IcapTestServer, RecordsRequestsByteForByteAndAnswersOptionsApart)
{
    icap_test_server_t s;
    ASSERT_EQ(s.start(), 0);
    tcp_client_t c(s.port());
    ASSERT_EQ(c.connect_errno(), 0);
    std::string req = reqmod(kHttp, "hello world");
    // Both requests share one connection, so the server has to collect single bytes and also find
    // the border between the two.
    c.send_all(kOptions + req, 1);  // byte by byte
    std::string got;
    std::string want = icap_reply_options() + icap_reply_204();
    c.recv_upto(&got, want.size(), kWaitMs);
    EXPECT_EQ(got, want);

    // Only the REQMOD counts towards this 1; the OPTIONS request is recorded as well, which makes
    // two entries below.
    ASSERT_TRUE(s.wait_for(1, kWaitMs));
    std::vector<icap_recorded_t> all = s.requests();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[0].options);
    EXPECT_EQ(all[0].bytes, kOptions);
    EXPECT_FALSE(all[1].options);
    EXPECT_EQ(all[1].bytes, req);
    EXPECT_EQ(all[1].index, 1u);
    EXPECT_EQ(all[1].conn, 1);
    EXPECT_EQ(s.reqmods().size(), 1u);
    EXPECT_EQ(s.connections_accepted(), 1);
    // The client is still connected here, so the zero below shows that stop() ends open
    // connections itself.
    s.stop();
    EXPECT_EQ(s.connections_open(), 0);
}

TEST(IcapTestServer, ScriptedActionsPerRequestIndex)
{
    icap_test_server_t s;
    script_each_action(s);
    ASSERT_EQ(s.start(), 0);
    expect_each_action(
        [&](size_t want, int quiet_ms) {
            // A new connection for each request keeps an action that closes its connection from
            // disturbing the next one.
            tcp_client_t c(s.port());
            c.send_all(reqmod("GET http://a.example/ HTTP/1.1\r\n\r\n", ""));
            std::string got;
            // The whole answer first, however slowly its pieces come on a busy machine.
            c.recv_upto(&got, want, kWaitMs);
            // Asks for one byte more than the answer. The result is 0 if the server closed, EAGAIN
            // if the connection stayed open and quiet, and another errno if it broke, for example
            // by a reset.
            int end = c.recv_upto(&got, want + 1, quiet_ms);
            return std::make_pair(got, end);
        },
        kWaitMs);
    EXPECT_EQ(s.connections_accepted(), 5);
    EXPECT_EQ(s.reqmods().size(), 5u);
}

TEST(IcapTestServer, CallbackSeesTheRequestAndOthersFallThrough)
{
    icap_test_server_t s;
    s.set_callback([](const icap_recorded_t& r) -> std::optional<icap_action_t> {
        if (r.bytes.find("echo.example") != std::string::npos) {
            return icap_action_t::send(icap_reply_200_request(r.bytes));
        }
        // No value means the callback leaves this request to the default action set below.
        return std::nullopt;
    });
    s.set_default(icap_action_t::send(icap_reply_status(500, "Server Error")));
    ASSERT_EQ(s.start(), 0);
    tcp_client_t c(s.port());
    std::string echo = reqmod("GET http://echo.example/ HTTP/1.1\r\n\r\n", "");
    std::string other = reqmod("GET http://other.example/ HTTP/1.1\r\n\r\n", "");
    // Both requests go out in one write, so the callback has to be asked for each message, and the
    // replies must come back in request order.
    c.send_all(echo + other);
    std::string want = icap_reply_200_request(echo) + icap_reply_status(500, "Server Error");
    std::string got;
    c.recv_upto(&got, want.size(), kWaitMs);
    EXPECT_EQ(got, want);
}

TEST(IcapTestServer, RefusedPortRefuses)
{
    int port = icap_refused_port();
    ASSERT_GT(port, 0);
    tcp_client_t c(port);
    EXPECT_EQ(c.connect_errno(), ECONNREFUSED);
}

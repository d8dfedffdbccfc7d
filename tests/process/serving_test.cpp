// The serving path of the running daemon against the scriptable test server:
// the REQMOD bytes a server receives, the reply record the parent gets for each
// kind of ICAP reply, block pages rewritten for the client's HTTP version,
// CONNECT targets, and replies that arrive in pieces or with bytes behind them.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#include "support/serving_fixture.h"

namespace {

// Differs from kGet10 only in the HTTP version, so when two cases use the same reply, a different
// result comes from the client's version alone.
const std::string kGet11 = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const std::string kGet10 = "GET http://www.example.com/ HTTP/1.0\r\nHost: www.example.com\r\n\r\n";

// 200 carrying an HTTP response head and, when chunks is not empty, that chunked body.
std::string response_reply(const std::string& head, const std::string& chunks)
{
    // The head starts at offset 0, so its length is also the offset where the body starts: the 19
    // bytes of "HTTP/1.1 200 OK\r\n\r\n" give res-body=19, or null-body=19 without chunks. The
    // chunks are sent as given, so the caller must include the closing zero chunk.
    return "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, " + std::string(chunks.empty() ? "null-body=" : "res-body=") +
           std::to_string(head.size()) + "\r\n\r\n" + head + chunks;
}

// 200 carrying an HTTP request head without body.
std::string request_reply(const std::string& head)
{
    // The head must bring its own empty line, because null-body is its full length and marks the
    // end of the reply. Bytes sent after that offset belong to no message.
    return "ICAP/1.0 200 OK\r\nEncapsulated: req-hdr=0, null-body=" + std::to_string(head.size()) + "\r\n\r\n" + head;
}

// start, then line n times, then the empty line.
std::string repeat(const std::string& line, int n, const std::string& start)
{
    // Both start and line must carry their own line ends; only the final empty line is added here.
    std::string out = start;
    for (int i = 0; i < n; i++) {
        out += line;
    }
    return out + "\r\n";
}

// Encapsulated part of a recorded request: HTTP head and chunked body as sent.
std::string encapsulated(const std::string& request)
{
    // The body keeps its chunk framing, so the result can be compared directly with a returned
    // request that the parent gets still chunked.
    icap_parts_t parts;
    icap_split(request, &parts);
    return parts.http_head + parts.body;
}

}  // namespace

class Serving : public ServingFixture {};

// Compares complete requests, from the REQMOD line to the last chunk. Each case needs its own
// server line in the configuration, so each starts its own daemon and test server.
TEST_F(Serving, ReqmodBytesAsTheServerReceivesThem)
{
    struct {
        const char* name;
        bool virus;
        std::string fields;  // server line after the service
        parent_request_t request;
        const char* client;
        // Expected ICAP head lines between Host and Encapsulated, the HTTP head and body.
        std::string allow;
        // Its length is also the expected offset in Encapsulated, so a header dropped or added by
        // the daemon has to change both the head and that number.
        std::string http_head;
        // Empty selects null-body in the expected text. The plain "hello" given to the daemon is
        // expected as one chunk with a five-digit size, 00005, followed by the zero chunk.
        std::string body;
    } cases[] = {
        {"filter GET, Allow 204 unless field 6 is on", false, "4 0 1 off off 0 off off off", http_request(1, kGet11),
         "", "Allow: 204\r\n", kGet11, ""},
        {"filter POST: Content-Length dropped, X-Forwarded-For extended, no Allow", false, "4 0 1 on off 0 on off off",
         http_request(2,
                      "POST http://up.example/f HTTP/1.1\r\nHost: up.example\r\nContent-Length: 5\r\n"
                      "X-Forwarded-For: 10.0.0.1\r\n\r\n",
                      2, "hello"),
         "192.0.2.7", "",
         "POST http://up.example/f HTTP/1.1\r\nHost: up.example\r\nX-Forwarded-For: 10.0.0.1, 192.0.2.7\r\n\r\n",
         "00005\r\nhello\r\n0\r\n\r\n"},
        {"virus POST: Allow 204 when field 6 is on, Content-Length added from the body", true, "4 0 1 on on",
         http_request(3, "POST http://up.example/f HTTP/1.1\r\nHost: up.example\r\n\r\n", 1, "hello"), "",
         "Allow: 204\r\n", "POST http://up.example/f HTTP/1.1\r\nHost: up.example\r\nContent-Length: 5\r\n\r\n",
         "00005\r\nhello\r\n0\r\n\r\n"},
    };
    // Not const, because the client address is written into the case's own request below.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's server with its recorded requests. The check for exactly one
        // REQMOD and the index 0 further down rely on starting from an empty record.
        servers_.clear();
        icap_test_server_t& server = add_server();
        std::string port = std::to_string(server.port());
        std::string config =
            std::string(kTraceAll) + (c.virus ? "main_used_virus on\n" + virus_line(server.port(), c.fields)
                                              : kFilterOn + filter_line(server.port(), c.fields));
        // A fatal assertion inside a helper only leaves that helper, so this wrapper is needed to
        // stop the test when the daemon did not start.
        ASSERT_NO_FATAL_FAILURE(start_serving(config, 1));
        if (*c.client != '\0') {
            ASSERT_TRUE(parent_parse_addr(c.client, &c.request.client_addr));
        }
        parent_reply_t r = serve(parent_build_request(c.request));
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST);
        // Fatal, because element 0 is read below and would not exist if nothing had arrived.
        ASSERT_EQ(server.reqmods().size(), 1u);
        const char* service = c.virus ? "avscan" : "reqmod";
        // The port and the head length vary by run and by case, so they are computed; everything
        // else is literal. The allow text sits between Host and Encapsulated and is empty when no
        // such line may be sent.
        std::string want = "REQMOD icap://127.0.0.1:" + port + "/" + service + " ICAP/1.0\r\nHost: 127.0.0.1:" + port +
                           "\r\n" + c.allow + "Encapsulated: req-hdr=0, " +
                           (c.body.empty() ? "null-body=" : "req-body=") + std::to_string(c.http_head.size()) +
                           "\r\n\r\n" + c.http_head + c.body;
        EXPECT_EQ(parent_escape(server.reqmods()[0].bytes), parent_escape(want));
        EXPECT_EQ(finish(), 0);
    }
}

// Replies that carry no HTTP response leave http_connection to the client's
// version, so they can share one connection.
TEST_F(Serving, ReplyRecordForEachKindOfReply)
{
    // Longer than the 400 characters that are kept, so the last case can expect exactly the first
    // 400.
    const std::string long_category(500, 'c');
    struct case_t {
        const char* name;
        std::string http;
        std::string body;
        // Gets the request bytes as the server recorded them, which lets a case send the daemon's
        // own request back instead of a constant.
        std::function<std::string(const std::string& request)> answer;
        want_t want;
        bool echo;  // the message is the encapsulated part of the request as sent
    };
    // Turns a constant reply into an answer that ignores the request. The text is moved into the
    // inner lambda, so it lives as long as the case holding it.
    auto fixed = [](std::string reply) { return [reply = std::move(reply)](const std::string&) { return reply; }; };
    // The result follows the kind of reply: 1 for a 204 or a returned request, 3 for a 403, whose
    // status text becomes the message, and 0 for a 200 with nothing encapsulated. The category may
    // come from either of two headers; blanks around it are dropped, as " adult " becomes "adult".
    std::vector<case_t> cases = {
        {"204", kGet11, "", fixed(icap_reply_204()), {.result = 1, .icap_status = 204}, false},
        {"204 with bare LF line ends",
         kGet11,
         "",
         fixed("ICAP/1.0 204 No Content\nEncapsulated: null-body=0\n\n"),
         {.result = 1, .icap_status = 204},
         false},
        {"204 for an HTTP/1.0 client",
         kGet10,
         "",
         fixed(icap_reply_204()),
         {.result = 1, .icap_status = 204, .http_connection = 1},
         false},
        {"403 with reason phrase",
         kGet11,
         "",
         fixed(icap_reply_status(403, "Forbidden")),
         {.result = 3, .icap_status = 403, .message = "403 Forbidden"},
         false},
        {"200 without HTTP",
         kGet11,
         "",
         fixed("ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n"),
         {.result = 0, .icap_status = 200},
         false},
        {"returned request",
         kGet11,
         "",
         [](const std::string& req) { return icap_reply_200_request(req); },
         {.result = 1, .icap_status = 200},
         true},
        {"returned request with its body still chunked",
         "POST http://up.example/f HTTP/1.1\r\nHost: up.example\r\n\r\n",
         "data",
         [](const std::string& req) { return icap_reply_200_request(req); },
         {.result = 1, .icap_status = 200},
         true},
        {"category of a 204",
         kGet11,
         "",
         fixed("ICAP/1.0 204 No Content\r\nX-NS-Categories-Name: News\r\nEncapsulated: null-body=0\r\n\r\n"),
         {.result = 1, .icap_status = 204, .category = "News"},
         false},
        {"category after the status text",
         kGet11,
         "",
         fixed("ICAP/1.0 403 Forbidden\r\nX-iFilter-Result:  adult \r\nEncapsulated: null-body=0\r\n\r\n"),
         {.result = 3, .icap_status = 403, .message = "403 Forbidden", .category = "adult"},
         false},
        {"category cut at 400 characters",
         kGet11,
         "",
         fixed("ICAP/1.0 204 No Content\r\nX-NS-Categories-Name: " + long_category +
               "\r\nEncapsulated: null-body=0\r\n\r\n"),
         {.result = 1, .icap_status = 204, .category = long_category.substr(0, 400)},
         false},
    };
    icap_test_server_t& server = add_server();
    // Tells the callback which case is being served. It is atomic so that the callback may run on
    // another thread than the loop that advances it.
    std::atomic<size_t> current{0};
    server.set_callback([&](const icap_recorded_t& rec) -> std::optional<icap_action_t> {
        if (rec.options) {
            // OPTIONS requests get no scripted action here; only REQMODs are answered from the
            // table, so a probe cannot use up a case's reply.
            return std::nullopt;
        }
        return icap_action_t::send(cases[current].answer(rec.bytes));
    });
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
    for (size_t i = 0; i < cases.size(); i++) {
        case_t& c = cases[i];
        SCOPED_TRACE(c.name);
        // Must be set before the request goes out, or the server would answer with the previous
        // case's reply.
        current = i;
        uint32_t id = 100 + (uint32_t)i;
        parent_reply_t r = serve(parent_build_request(http_request(id, c.http, 2, c.body)));
        // Exactly one REQMOD for each parent request: a resend would raise the count and shift the
        // index used for the echo cases.
        ASSERT_EQ(server.reqmods().size(), i + 1);
        if (c.echo) {
            // The daemon may change headers and chunks the body, so the expected message is not
            // the client's original text. It is taken from what the server actually received,
            // which is known only after the request was served.
            c.want.message = encapsulated(server.reqmods()[i].bytes);
        }
        EXPECT_EQ(parent_format_reply(r), wanted(id, c.want));
    }
    // The probing and all the cases together used a single connection, so none of these replies,
    // the 403s included, made the daemon close it.
    EXPECT_EQ(server.connections_accepted(), 1);
    EXPECT_EQ(finish(), 0);
}

// http_connection gathers over a connection's life, so each case has a fresh daemon.
TEST_F(Serving, BlockPageRewrittenForTheClientVersion)
{
    // Decodes to "Block" and "ed!", together "Blocked!", so a de-chunked page must carry
    // Content-Length: 8.
    const std::string chunks = "5\r\nBlock\r\n3\r\ned!\r\n0\r\n\r\n";
    // Content-Length: 0 disagrees with the 8 bytes of the body, so a value that was merely passed
    // through is told apart from one that was replaced.
    const std::string close_head =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Has neither Content-Length nor Connection, so any length or Transfer-Encoding line in the
    // result was added by the daemon.
    const std::string plain_head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n";
    struct {
        const char* name;
        std::string client;
        std::string head;
        std::string chunks;
        std::string message;
        int32_t http_status;
        // The cases give 1 when the page says close, or when either side speaks HTTP/1.0 without
        // keep-alive, and 2 when the connection can stay open. In the keep-alive case the header
        // stands in the response head; the client's request is the plain kGet10.
        int32_t http_connection;
    } cases[] = {
        {"HTTP/1.0 client: de-chunked, Content-Length replaced in place", kGet10, close_head, chunks,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
         "Blocked!",
         403, 1},
        {"HTTP/1.1 client: chunks kept, Transfer-Encoding added", kGet11, close_head, chunks,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             chunks,
         403, 1},
        {"HTTP/1.1 client without Connection header keeps the connection", kGet11, plain_head, chunks,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 403, 2},
        {"HTTP/1.0 client: Content-Length added at the end", kGet10, plain_head, chunks,
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\nBlocked!", 403, 1},
        {"HTTP/1.0 client asking keep-alive", kGet10, "HTTP/1.1 403 Forbidden\r\nConnection: Keep-Alive\r\n\r\n",
         chunks, "HTTP/1.1 403 Forbidden\r\nConnection: Keep-Alive\r\nContent-Length: 8\r\n\r\nBlocked!", 403, 2},
        {"HTTP/1.0 response to an HTTP/1.1 client is delivered in the 1.0 form", kGet11,
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", chunks,
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\nBlocked!", 200, 1},
        {"response without body for an HTTP/1.0 client", kGet10, "HTTP/1.1 204 No Content\r\n\r\n", "",
         "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, 1},
        {"bare LF line ends in head and chunks", kGet10, "HTTP/1.1 403 Forbidden\nContent-Type: text/html\n\n",
         "5\nBlock\n3\ned!\n0\n\n", "HTTP/1.1 403 Forbidden\nContent-Type: text/html\nContent-Length: 8\n\nBlocked!",
         403, 1},
        // Each line grows by one byte: the head grows by more than the usual room.
        {"forty Content-Length lines are all replaced", kGet10,
         repeat("Content-Length:0\r\n", 40, "HTTP/1.1 403 Forbidden\r\n"), chunks,
         repeat("Content-Length: 8\r\n", 40, "HTTP/1.1 403 Forbidden\r\n") + "Blocked!", 403, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        servers_.clear();
        icap_test_server_t& server = add_server();
        server.set_default(icap_action_t::send(response_reply(c.head, c.chunks)));
        ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
        parent_reply_t r = serve(parent_build_request(http_request(9, c.client)));
        // Two statuses are reported side by side: icap_status stays 200 from the ICAP status line,
        // while http_status is read from the page, for instance 403.
        EXPECT_EQ(parent_format_reply(r), wanted(9, {.result = 2,
                                                     .icap_status = 200,
                                                     .http_status = c.http_status,
                                                     .message = c.message,
                                                     .http_connection = c.http_connection}));
        EXPECT_EQ(finish(), 0);
    }
}

// The filter server at 127.0.0.1 is second in the table, behind one at
// 127.0.0.2 that is never chosen, so "the server's own number" (1) and "the
// position of the server whose host the target names" (0) differ.
TEST_F(Serving, ConnectTargetNamingAFilterServer)
{
    icap_test_server_t& server = add_server();
    const std::string client = "CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\n\r\n";
    struct {
        const char* target;
        // 1 when the target names the chosen server's own host, 0 for the table position of the
        // other server, and -1 when no server matches or the target has no port.
        int32_t sv;
        // The target's port, filled in only when a server matched. The match goes by host alone:
        // 8443 is accepted although the server was configured with a different port.
        int32_t port;
    } cases[] = {
        {"127.0.0.1:8443", 1, 8443},
        {"127.0.0.2:443", 0, 443},
        {"other.example.net:443", -1, 0},
        {"127.0.0.1", -1, 0},  // no port
    };
    std::atomic<size_t> current{0};
    server.set_callback([&](const icap_recorded_t& rec) -> std::optional<icap_action_t> {
        if (rec.options) {
            return std::nullopt;
        }
        std::string t = cases[current].target;
        return icap_action_t::send(request_reply("CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\n\r\n"));
    });
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + "icap_servers 127.0.0.2 " +
                                              std::to_string(server.port()) + " reqmod 4 0 1 off off 0 off off off\n" +
                                              filter_line(server.port(), "4 0 1000 off off 0 off off off"),
                                          1));
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.target);
        current = i;
        uint32_t id = 20 + (uint32_t)i;
        parent_reply_t r = serve(parent_build_request(http_request(id, client)));
        std::string t = c.target;
        // Must be the same text the callback sends, since the parent is expected to get the
        // returned head unchanged, even when the target has no port.
        std::string returned = "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\n\r\n";
        EXPECT_EQ(
            parent_format_reply(r),
            wanted(id,
                   {.result = 1, .icap_status = 200, .message = returned, .https_c_sv = c.sv, .https_c_port = c.port}));
    }
    EXPECT_EQ(server.reqmods().size(), std::size(cases));
    EXPECT_EQ(finish(), 0);
    // Only the target without a port may write this line. other.example.net:443 also ends in -1,
    // but because no server has that host, so one line tells the two causes apart.
    EXPECT_EQ(count_of(trace_text(), "icap_ParseHTTPUrl: no port\n"), 1u);
}

// The next to last field is on in all three cases and the last one only in the third. Without them
// a foreign host such as other.example.net gives -1 and port 0, as the test above shows; here its
// port is reported, along with either the host or a server number.
TEST_F(Serving, ConnectTargetWithKeepConnectHost)
{
    const std::string client = "CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\n\r\n";
    struct {
        const char* name;
        const char* fields;
        const char* target;
        // -1 means the target is the client's own host and nothing is reported, -2 that the name
        // in host applies, and 0 is the position of the only configured server, although the
        // target does not name it.
        int32_t sv;
        int32_t port;
        // Filled only together with -2; in the other cases it must stay empty.
        std::string host;
    } cases[] = {
        {"the client's own host", "4 0 1 off off 0 off on off", "www.example.com:443", -1, 0, ""},
        {"another host is named", "4 0 1 off off 0 off on off", "other.example.net:8443", -2, 8443,
         "other.example.net"},
        {"another host with connect index reports the server", "4 0 1 off off 0 off on on", "other.example.net:8443", 0,
         8443, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        servers_.clear();
        icap_test_server_t& server = add_server();
        std::string t = c.target;
        std::string returned = "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\n\r\n";
        // One reply for every REQMOD is enough, because each case has its own server and sends a
        // single request.
        server.set_default(icap_action_t::send(request_reply(returned)));
        ASSERT_NO_FATAL_FAILURE(
            start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port(), c.fields), 1));
        parent_reply_t r = serve(parent_build_request(http_request(5, client)));
        EXPECT_EQ(parent_format_reply(r), wanted(5, {.result = 1,
                                                     .icap_status = 200,
                                                     .message = returned,
                                                     .host = c.host,
                                                     .https_c_sv = c.sv,
                                                     .https_c_port = c.port}));
        EXPECT_EQ(finish(), 0);
    }
}

// With pieces of one byte every line end, chunk size and header is split at some point, so parsing
// must resume anywhere. The result must still be the de-chunked page with Content-Length 0
// replaced by 8.
TEST_F(Serving, ReplySentByteByByteGivesTheSameReply)
{
    icap_test_server_t& server = add_server();
    std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n";
    std::string reply = response_reply(head, "5\r\nBlock\r\n3\r\ned!\r\n0\r\n\r\n");
    // The second argument is the piece size, here one byte, and the third the pause between
    // pieces.
    server.set_default(icap_action_t::send(reply, 1, 1));
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
    parent_reply_t r = serve(parent_build_request(http_request(3, kGet10)));
    EXPECT_EQ(parent_format_reply(r),
              wanted(3, {.result = 2,
                         .icap_status = 200,
                         .http_status = 403,
                         .message = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: 8\r\n\r\n"
                                    "Blocked!",
                         .http_connection = 1}));
    EXPECT_EQ(finish(), 0);
}

// Bytes that answer nothing close the connection, whether they come in the same
// write as a reply or later on the idle connection; no request and no server is
// charged, and the next request is served on a new connection.
TEST_F(Serving, BytesNobodyAskedForCloseTheConnection)
{
    const std::string junk = "XYZ\r\n";
    struct {
        const char* name;
        bool returns_request;  // first reply: returned request (null-body=N) or 204 (null-body=0)
        bool same_write;       // junk in the first reply's write, else after it
    } cases[] = {
        {"behind a returned request", true, true},
        {"behind a 204", false, true},
        {"later, on the idle connection", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        servers_.clear();
        icap_test_server_t& server = add_server();
        bool returns = c.returns_request;
        bool same = c.same_write;
        // The server is captured by reference and the two flags by value, so the callback does not
        // depend on the loop's case variable.
        server.set_callback([&, returns, same](const icap_recorded_t& rec) -> std::optional<icap_action_t> {
            if (rec.options) {
                return std::nullopt;
            }
            // The request being answered is already in the record, so a count of 1 means the first
            // REQMOD. Later ones fall through to the 403.
            if (server.reqmods().size() == 1) {
                std::string first = returns ? icap_reply_200_request(rec.bytes) : icap_reply_204();
                if (same) {
                    return icap_action_t::send(first + junk);
                }
                // The junk follows as a second piece, after the reply was completed.
                return icap_action_t::send(first + junk, first.size(), 200);
            }
            // A different kind of reply from the first, so the second result cannot be mistaken
            // for a repeat of the first one.
            return icap_action_t::send(icap_reply_status(403, "Forbidden"));
        });
        ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
        parent_reply_t r = serve(parent_build_request(http_request(1, kGet11)));
        // The first reply is complete before the junk begins, so it must reach the parent as a
        // normal result and not as an error.
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST);
        // The probe's connection carried the request; the daemon closes it.
        ASSERT_TRUE(wait_until([&] { return server.connections_open() == 0; }));
        // Sent only after the close was seen; otherwise it could still go out on the old
        // connection and the test would depend on timing.
        r = serve(parent_build_request(http_request(2, kGet11)));
        EXPECT_EQ(parent_format_reply(r), wanted(2, {.result = 3, .icap_status = 403, .message = "403 Forbidden"}));
        // Exactly two: neither request was sent again because of the junk.
        ASSERT_EQ(server.reqmods().size(), 2u);
        EXPECT_NE(server.reqmods()[1].conn, server.reqmods()[0].conn);
        EXPECT_EQ(finish(), 0);
    }
}

// The receive buffer holds 32768 bytes: a reply that fills it is refused, and
// so is one whose record and data for the parent would reach that size.
TEST_F(Serving, ReplySizeLimit)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    // What an HTTP/1.0 client gets for a body of n bytes.
    auto message_of = [](size_t n) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
               std::string(n, 'x');
    };
    // Body size for which `size` (of the record or of the wire reply) is exactly `total`.
    auto body_for = [&](size_t total, bool wire) {
        // Searches instead of subtracting a fixed overhead, because the size also depends on the
        // digits of the length or chunk size. It starts 200 bytes low, enough for an overhead of
        // up to 200. A larger overhead, or a digit step that jumps over the total, is reported by
        // the check below.
        size_t n = total - 200;
        for (;; n++) {
            size_t size = wire ? icap_reply_200_response(head, std::string(n, 'x')).size()
                               : ICAP_REPLY_SIZE + message_of(n).size();
            if (size >= total) {
                EXPECT_EQ(size, total);
                return n;
            }
        }
    };
    // The first two cases lie on either side of the record limit, one byte apart. The third
    // reaches the same number with the reply on the wire, which is refused by another check and so
    // leaves another trace line.
    struct {
        const char* name;
        size_t body;
        const char* trace;  // empty: served
    } cases[] = {
        {"record of 32767 bytes", body_for(32767, false), ""},
        {"record of 32768 bytes", body_for(32768, false), "icap_svrecv: response size err(rbuflen:32768)\n"},
        {"reply of 32768 bytes", body_for(32768, true), "icap_svrecv: readnext 32768 >= g_ICAP_IO_BUFSIZ\n"},
    };
    icap_test_server_t& server = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string reply = icap_reply_200_response(head, std::string(c.body, 'x'));
        // Keeps the reply itself within the receive buffer, so the record cases are not refused
        // merely for an overlong reply.
        ASSERT_LE(reply.size(), 32768u);
        // Actions are numbered by REQMOD, so this relies on each parent request reaching the
        // server exactly once, also after a refused reply.
        server.set_action(i, icap_action_t::send(reply));
        uint32_t id = 60 + (uint32_t)i;
        parent_reply_t r = serve(parent_build_request(http_request(id, kGet10)));
        // Both refusals give the parent the same error code; only the trace line shows which limit
        // was hit.
        if (*c.trace != '\0') {
            EXPECT_EQ(parent_format_reply(r), wanted_error(id, ICAP_ERR_REPLY));
            EXPECT_TRUE(wait_trace(c.trace)) << c.trace;
            continue;
        }
        // Compared apart so a failure does not print 32 KB.
        std::string message = message_of(c.body);
        EXPECT_TRUE(r.message == message) << r.message.size() << " bytes, wanted " << message.size();
        r.message.clear();
        // Both lengths count the message, so both are reduced by its size. What remains is the
        // record of a reply with an empty message, which is what wanted() builds when no message
        // is given.
        r.head.length -= (int32_t)message.size();
        r.head.message_length -= (int32_t)message.size();
        EXPECT_EQ(parent_format_reply(r),
                  wanted(id, {.result = 2, .icap_status = 200, .http_status = 200, .http_connection = 1}));
    }
    EXPECT_EQ(finish(), 0);
}

// The parent sees the same error for each case, so the trace text is what proves that the intended
// check refused the reply. All cases share one daemon, which must go on serving after each bad
// reply.
TEST_F(Serving, MalformedReplyIsCodeSix)
{
    struct {
        const char* name;
        std::string reply;
        const char* trace;
        // Only the chunk size case overrides this: its fault shows up when the body is de-chunked,
        // which is done for an HTTP/1.0 client, while an HTTP/1.1 client gets the chunks as they
        // are.
        std::string client = kGet11;
    } cases[] = {
        {"status line without blank", "ICAP/1.0\r\nEncapsulated: null-body=0\r\n\r\n",
         "ParseResponseLine: no version\n"},
        {"status code of letters", "ICAP/1.0 OK\r\nEncapsulated: null-body=0\r\n\r\n",
         "ParseResponseLine: no status code\n"},
        {"Methods list ending in a comma", "ICAP/1.0 200 OK\r\nMethods: REQMOD,\r\nEncapsulated: null-body=0\r\n\r\n",
         "MethodsCheck(n: -1)\n"},
        {"negative Content-Length",
         "ICAP/1.0 204 No Content\r\nContent-Length: -5\r\nEncapsulated: null-body=0\r\n\r\n",
         "ContentLengthCheck(nValue: -5)\n"},
        {"encapsulated start line of one word", response_reply("HTTP/1.1\r\n\r\n", ""),
         "ParseHTTPResponseLine: no version/method\n"},
        // The framing skips what follows a chunk's data up to the line end, so
        // the de-chunking for an old client reads "ff" as a size past the body.
        {"chunk size beyond the body", response_reply("HTTP/1.1 200 OK\r\n\r\n", "3\r\nabcXff\r\n0\r\n\r\n"),
         "<<< replace http resp err\n", kGet10},
    };
    icap_test_server_t& server = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
    for (size_t i = 0; i < std::size(cases); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        server.set_action(i, icap_action_t::send(c.reply));
        uint32_t id = 70 + (uint32_t)i;
        parent_reply_t r = serve(parent_build_request(http_request(id, c.client)));
        EXPECT_EQ(parent_format_reply(r), wanted_error(id, ICAP_ERR_REPLY));
        // Waits for the line instead of reading the trace at once, so the check does not depend on
        // the trace being written before the reply arrives.
        EXPECT_TRUE(wait_trace(c.trace)) << c.trace;
    }
    // The daemon must still end normally after a whole series of malformed replies.
    EXPECT_EQ(finish(), 0);
}

// The gate's HTTP/1.x request head parser and response writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gate/gate_http.h"

namespace {

// The size limit of a head for these tests, except where the number of headers is what is tested.
constexpr size_t kMax = 4096;

// A complete head with four headers, closed by its empty line. The tests below use its size as the
// expected return value.
const std::string kNginxCheck =
    "GET /auth/nginx HTTP/1.1\r\nHost: shop.example\r\nX-Original-URI: /a?b=1\r\n"
    "X-Original-Method: GET\r\nUser-Agent: Mozilla/5.0 (X11)\r\n\r\n";

TEST(GateHttp, WholeHeadIsParsed)
{
    auto r = std::make_unique<gate_http_request_t>();
    // Success returns the length of the head with its empty line, and that is where the next
    // request's bytes would start.
    ASSERT_EQ(gate_http_parse(kNginxCheck.data(), kNginxCheck.size(), kMax, r.get()), (long)kNginxCheck.size());
    EXPECT_EQ(r->method, "GET");
    EXPECT_EQ(r->target, "/auth/nginx");
    EXPECT_EQ(r->minor, 1);
    ASSERT_EQ(r->header_count, 4u);
    EXPECT_EQ(r->headers[1].name, "X-Original-URI");
    EXPECT_EQ(r->headers[1].value, "/a?b=1");
    EXPECT_EQ(r->headers[3].value, "Mozilla/5.0 (X11)");
    EXPECT_TRUE(r->keep_alive);
    // -1 means that no length was given, which differs from a length of 0.
    EXPECT_EQ(r->content_length, -1);
}

// Every strict prefix is incomplete; the head fed one byte at a time gives the same.
TEST(GateHttp, EveryPrefixIsIncompleteAndPipelinedBytesStayUnread)
{
    // One request object serves all the calls, so a parse must not be disturbed by what an
    // earlier, incomplete one left in it.
    auto r = std::make_unique<gate_http_request_t>();
    // Starts at 0: an empty buffer is incomplete, not bad.
    for (size_t n = 0; n < kNginxCheck.size(); n++) {
        EXPECT_EQ(gate_http_parse(kNginxCheck.data(), n, kMax, r.get()), GATE_HTTP_AGAIN) << n;
    }
    std::string two = kNginxCheck + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    long n = gate_http_parse(two.data(), two.size(), kMax, r.get());
    ASSERT_EQ(n, (long)kNginxCheck.size());
    // The first result is the offset of the second request. Had the first parse taken in more than
    // its own head, this one would not start at "GET /next".
    ASSERT_EQ(gate_http_parse(two.data() + n, two.size() - (size_t)n, kMax, r.get()), (long)(two.size() - (size_t)n));
    EXPECT_EQ(r->target, "/next");
}

TEST(GateHttp, HeadTable)
{
    struct case_t {
        const char* name;
        std::string head;
        long want;  // > 0: parsed, its length is the head's
        bool keep_alive;
        long content_length;
        bool body;  // a body follows or its framing is unreadable: 413 and close
    };
    // The expected result for a head that fills its whole string.
    auto ok = [](const std::string& h) { return (long)h.size(); };
    const std::string lf = "GET / HTTP/1.1\nHost: a\n\n";
    const std::string v10 = "GET / HTTP/1.0\r\nHost: a\r\n\r\n";
    const std::string v10ka = "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    const std::string close11 = "GET / HTTP/1.1\r\nConnection: TE, close\r\n\r\n";
    const std::string body = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    const std::string te = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Bytes that look like a second request follow the head. The parser must stop at the head's
    // end and still report a body, so that the caller does not take them for a request.
    const std::string identity = "GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
    const std::string te_case = "GET / HTTP/1.1\r\ntransfer-encoding: CHUNKED\r\n\r\n";
    const std::string te_empty = "GET / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n";
    // "0" and "00" differ as text but are the same number, so the repeat does no harm and there is
    // no body.
    const std::string zero = "GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 00\r\n\r\n";
    auto with_length = [](const std::string& v) { return "GET / HTTP/1.1\r\nContent-Length: " + v + "\r\n\r\n"; };
    // Lengths that disagree leave the end of the body unknown. The first one, 1, is kept in
    // content_length, and body is set.
    const std::string two = "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n";
    // None of these values is a plain decimal number that fits. The head still parses, with
    // content_length at -1 and body set, so an unreadable length is not mistaken for no body.
    const std::string plus = with_length("+1"), neg = with_length("-1"), hex = with_length("0x1"),
                      list = with_length("0, 0"), huge = with_length("99999999999999999999999"),
                      empty = with_length("");
    const std::string lead = "\r\nGET / HTTP/1.1\r\n\r\n";
    // In the GATE_HTTP_BAD rows the last three fields are only filler, as the loop compares them
    // only after a successful parse. The NUL case gives its length of 26 because a C string would
    // stop at the NUL.
    const std::vector<case_t> cases = {
        {"LF line ends", lf, ok(lf), true, -1, false},
        {"HTTP/1.0 closes", v10, ok(v10), false, -1, false},
        {"HTTP/1.0 keep-alive", v10ka, ok(v10ka), true, -1, false},
        {"HTTP/1.1 close in a list", close11, ok(close11), false, -1, false},
        {"a body announced", body, ok(body), true, 5, true},
        {"chunked", te, ok(te), true, -1, true},
        {"identity: still no second request in the bytes after the head", identity, (long)identity.find("GET /next"),
         true, -1, true},
        {"any case", te_case, ok(te_case), true, -1, true},
        {"empty value", te_empty, ok(te_empty), true, -1, true},
        {"a zero length, repeated", zero, ok(zero), true, 0, false},
        {"two different lengths", two, ok(two), true, 1, true},
        {"a sign", plus, ok(plus), true, -1, true},
        {"negative length", neg, ok(neg), true, -1, true},
        {"hex", hex, ok(hex), true, -1, true},
        {"a list", list, ok(list), true, -1, true},
        {"huge length", huge, ok(huge), true, -1, true},
        {"no digits", empty, ok(empty), true, -1, true},
        {"an empty line before the request", lead, ok(lead), true, -1, false},
        {"HTTP/2 line", "GET / HTTP/2.0\r\n\r\n", GATE_HTTP_BAD, true, -1, false},
        {"no target", "GET  HTTP/1.1\r\n\r\n", GATE_HTTP_BAD, true, -1, false},
        {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", GATE_HTTP_BAD, true, -1, false},
        {"bad method", "G(T / HTTP/1.1\r\n\r\n", GATE_HTTP_BAD, true, -1, false},
        {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", GATE_HTTP_BAD, true, -1, false},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", GATE_HTTP_BAD, true, -1, false},
        {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", GATE_HTTP_BAD, true, -1, false},
        {"control byte in a value", std::string("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n"), GATE_HTTP_BAD, true, -1, false},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), GATE_HTTP_BAD, true, -1, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = std::make_unique<gate_http_request_t>();
        long n = gate_http_parse(c.head.data(), c.head.size(), kMax, r.get());
        EXPECT_EQ(n, c.want);
        // After an error the request's fields mean nothing to the test, so only the return value
        // is compared.
        if (n > 0) {
            EXPECT_EQ(r->keep_alive, c.keep_alive);
            EXPECT_EQ(r->content_length, c.content_length);
            EXPECT_EQ(r->body, c.body);
        }
    }
}

TEST(GateHttp, LimitsOfSizeAndCount)
{
    auto r = std::make_unique<gate_http_request_t>();
    // 19 bytes of request line and header name, then 4096 of value, with no end of head: 4115
    // bytes in all.
    std::string big = "GET / HTTP/1.1\r\nX: " + std::string(kMax, 'x');
    EXPECT_EQ(gate_http_parse(big.data(), big.size(), kMax, r.get()), GATE_HTTP_TOO_LARGE);
    // With 4095 bytes the limit is not reached and the end may still come, so the answer is to
    // wait for more.
    EXPECT_EQ(gate_http_parse(big.data(), kMax - 1, kMax, r.get()), GATE_HTTP_AGAIN);
    // A head whose end lies past the limit is too large even when it is all there.
    std::string over = "GET / HTTP/1.1\r\nX: " + std::string(kMax, 'x') + "\r\n\r\n";
    EXPECT_EQ(gate_http_parse(over.data(), over.size(), kMax, r.get()), GATE_HTTP_TOO_LARGE);
    // Headers the caller does not read cost nothing: a proxy's 150 headers pass.
    std::string many = "GET / HTTP/1.1\r\n";
    // The bound is inclusive, so this adds one header more than the maximum, and Host comes on
    // top.
    for (size_t i = 0; i <= GATE_HTTP_MAX_HEADERS; i++) {
        many += "A: b\r\n";
    }
    many += "Host: h\r\n\r\n";
    // The size limit is raised to 1 MiB here so that the count of headers is what fails.
    EXPECT_EQ(gate_http_parse(many.data(), many.size(), 1 << 20, r.get()), GATE_HTTP_TOO_LARGE);
    // Headers that this refuses are not stored and do not count towards the maximum, so the same
    // head now passes with Host as its only entry.
    r->keep = [](const void*, std::string_view name) { return name == "Host"; };
    EXPECT_EQ(gate_http_parse(many.data(), many.size(), 1 << 20, r.get()), (long)many.size());
    ASSERT_EQ(r->header_count, 1u);
    EXPECT_EQ(r->headers[0].value, "h");
}

// Fed as a slow client sends it, with the search resumed: the same head end.
TEST(GateHttp, ResumedSearchFindsTheSameEnd)
{
    // The first 28 bytes lead up to the long value, so a first feed of 100 bytes stops well inside
    // it. The head ends at 332, before "GET /2".
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(300, 'x') + "\r\n\r\nGET /2";
    long whole = (long)head.find("GET /2");
    for (const char* ends : {"\r\n\r\n", "\n\n", "\n\r\n"}) {
        std::string h = "GET / HTTP/1.1\nHost: a" + std::string(ends) + "GET /2";
        // The steps cut the line ends at different places. With a step of 1 each byte of the end
        // arrives alone, so a resumed search must go back far enough to see an end that began in
        // an earlier feed.
        for (size_t step : {1, 2, 3, 7}) {
            SCOPED_TRACE(std::string(ends) + " by " + std::to_string(step));
            auto r = std::make_unique<gate_http_request_t>();
            // scanned lives outside the loop because it carries the position of the search from
            // one call to the next; each new buffer needs it back at 0.
            size_t scanned = 0, len = 0;
            long n = GATE_HTTP_AGAIN;
            // The second condition ends the loop when all bytes are fed, so a missed end fails the
            // check below and does not loop forever.
            while (n == GATE_HTTP_AGAIN && len < h.size()) {
                len = std::min(h.size(), len + step);
                n = gate_http_parse(h.data(), len, kMax, r.get(), &scanned);
            }
            EXPECT_EQ(n, (long)h.find("GET /2"));
        }
    }
    auto r = std::make_unique<gate_http_request_t>();
    size_t scanned = 0;
    EXPECT_EQ(gate_http_parse(head.data(), 100, kMax, r.get(), &scanned), GATE_HTTP_AGAIN);
    EXPECT_EQ(gate_http_parse(head.data(), head.size(), kMax, r.get(), &scanned), whole);
}

// A Connection line is written only where the wish differs from the version's default: none for a
// kept 1.1 connection, "close" for a 1.1 one that ends, "keep-alive" for a kept 1.0 one.
TEST(GateHttp, ResponsesCarryTheirLengthAndConnection)
{
    std::string out;
    // An empty body still gets Content-Length: 0, since on a kept connection the client would
    // otherwise not know where the response ends.
    gate_http_response(&out, 403, "Forbidden", {{"X-Zudid-Block", "t"}}, "", true, 1, false);
    EXPECT_EQ(out, "HTTP/1.1 403 Forbidden\r\nX-Zudid-Block: t\r\nContent-Length: 0\r\n\r\n");
    out.clear();
    gate_http_response(&out, 503, "Service Unavailable", {}, "no\n", false, 1, false);
    EXPECT_EQ(out, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno\n");
    out.clear();
    // The last argument leaves the body out, as an answer to HEAD needs, while Content-Length
    // still gives the 4 bytes of "body".
    gate_http_response(&out, 200, "OK", {}, "body", true, 0, true);
    EXPECT_EQ(out, "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n");
}

}  // namespace

// The gate's answer side: the reply table, returned pages taken apart, the
// page store's limits and the in-flight table's ids.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gate/gate_answer.h"
#include "gate/gate_flight.h"
#include "gate/gate_pages.h"

namespace {

// Result codes map to one of four verdicts. A failed connection, write or timeout gives
// GATE_RETRY, since another try may succeed; a reply, memory, request or state error goes straight
// to the policy. The bare numbers 12, -1 and 99 must give the policy too.
TEST(GateAnswer, ReplyTableRetriesOnlyWhatASecondTryMayPass)
{
    struct row_case_t {
        int result;
        gate_verdict_t verdict;
    };
    const std::vector<row_case_t> cases = {
        {ICAP_RESULT_NO_HTTP, GATE_PASS},
        {ICAP_RESULT_REQUEST, GATE_PASS},
        {ICAP_RESULT_RESPONSE, GATE_PAGE},
        {ICAP_RESULT_STATUS, GATE_POLICY},
        {ICAP_ERR_FIRST_CONNECT, GATE_RETRY},
        {ICAP_ERR_CONNECT, GATE_RETRY},
        {ICAP_ERR_REPLY, GATE_POLICY},
        {ICAP_ERR_CLOSED, GATE_RETRY},
        {ICAP_ERR_WRITE, GATE_RETRY},
        {ICAP_ERR_MEMORY, GATE_POLICY},
        {ICAP_ERR_REQUEST, GATE_POLICY},
        {ICAP_ERR_STATE, GATE_POLICY},
        {ICAP_ERR_TIMEOUT, GATE_RETRY},
        {ICAP_ERR_SKIP, GATE_RETRY},
        {ICAP_ERR_NO_SERVER, GATE_RETRY},
        {ICAP_ERR_DBUPDATE, GATE_RETRY},
        {12, GATE_POLICY},
        {-1, GATE_POLICY},
        {99, GATE_POLICY},
    };
    for (const row_case_t& c : cases) {
        SCOPED_TRACE(c.result);
        // The returned row is read without a null check, so gate_result_row must hand back a row
        // even for -1 and 99.
        EXPECT_EQ(gate_result_row(c.result)->verdict, c.verdict);
    }
    // A refusal must not go out with a status that reads as success: to nginx's auth_request any
    // 2xx means allowed. So 100 to 299 become 403, while the redirects and errors below stay as
    // they are.
    for (int status : {100, 200, 204, 299}) {
        EXPECT_EQ(gate_plain_status(status), 403) << status;
    }
    for (int status : {301, 302, 403, 451, 503}) {
        EXPECT_EQ(gate_plain_status(status), status) << status;
    }
}

TEST(GateAnswer, PagesAreTakenApartWithoutTheirFraming)
{
    struct page_case_t {
        const char* name;
        std::string message;
        int status;
        std::string body;
    };
    // In the chunked case the sizes 5 and 4 join to "hello abc", and the extension after the
    // semicolon is ignored. Content-Length 3 cuts off "EXTRA". The NUL case passes its lengths (19
    // bytes of head and 9 of body make 28) because a plain C string would end at the NUL.
    const std::vector<page_case_t> cases = {
        {"HTTP/1.1 chunked (the daemon's form for 1.1 clients)",
         "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
         "4;ext=1\r\n abc\r\n0\r\n\r\n",
         403, "hello abc"},
        {"Content-Length", "HTTP/1.0 302 Found\r\nLocation: /x\r\nContent-Length: 3\r\n\r\nabcEXTRA", 302, "abc"},
        {"up to the end, NULs kept", std::string("HTTP/1.0 200 OK\r\n\r\nall\0of it", 28), 200,
         std::string("all\0of it", 9)},
        {"LF line ends", "HTTP/1.1 451 Gone\nContent-Length: 2\n\nok", 451, "ok"},
    };
    for (const page_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        gate_page_t page;
        ASSERT_TRUE(gate_parse_page(c.message, &page));
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(page.body, c.body);
        // The body is already unchunked or cut to length here, so the old framing headers would no
        // longer describe it.
        for (const auto& h : page.headers) {
            EXPECT_NE(h.first, "Transfer-Encoding");
            EXPECT_NE(h.first, "Content-Length");
        }
    }
    gate_page_t page;
    ASSERT_TRUE(
        gate_parse_page("HTTP/1.1 403 No\r\nConnection: close\r\nX-Zudid-Block: forged\r\nX-Keep: 1\r\n"
                        "X-Bare: a\rSet-Cookie: x=1\r\nContent-Length: 0\r\n\r\n",
                        &page));
    // Only X-Keep survives. The connection and framing headers go, a server cannot set
    // X-Zudid-Block itself, and X-Bare is dropped whole because its bare CR could be read as a
    // line end that starts a Set-Cookie header.
    ASSERT_EQ(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0].first, "X-Keep");

    // In order: nothing at all, another protocol, a status that is not a number, a head without
    // its empty line, and a chunk that announces 5 bytes but brings 3.
    for (const char* bad : {"", "ICAP/1.0 200 OK\r\n\r\n", "HTTP/1.1 4x3 No\r\n\r\n", "HTTP/1.1 403 No\r\nA: b\r\n",
                            "HTTP/1.1 403 No\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}) {
        EXPECT_FALSE(gate_parse_page(bad, &page)) << bad;
    }
}

// Every strict prefix of a chunked body is incomplete; the whole one is not.
TEST(GateAnswer, DechunkEveryPrefixIsIncomplete)
{
    // Sizes are hexadecimal: E is 14, which covers " in", two CRLFs and "chunks.". The line ends
    // inside that chunk are data and must not end it.
    const std::string chunked = "4\r\nwiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n";
    std::string data;
    ASSERT_TRUE(gate_dechunk(chunked, &data));
    EXPECT_EQ(data, "wikipedia in\r\n\r\nchunks.");
    // The longest prefix tried has size - 5 bytes and ends just before the closing zero chunk;
    // prefixes that end inside that chunk are not asked about.
    for (size_t n = 0; n + 4 < chunked.size(); n++) {
        EXPECT_FALSE(gate_dechunk(chunked.substr(0, n), &data)) << n;
    }
    // Nine hex digits announce 68719476735 bytes, "zz" is no number, and in the last input an X
    // stands where the CRLF after the data belongs.
    EXPECT_FALSE(gate_dechunk("fffffffff\r\n", &data));
    EXPECT_FALSE(gate_dechunk("zz\r\n", &data));
    EXPECT_FALSE(gate_dechunk("3\r\nabcX\r\n0\r\n\r\n", &data));
}

gate_page_t page_of(size_t body)
{
    gate_page_t p;
    p.status = 403;
    p.body.assign(body, 'x');
    return p;
}

TEST(GatePages, OneShotBoundedInBytesAndTime)
{
    // Room for exactly three pages of this size, each kept for 30000 on the clock that the test
    // passes in.
    gate_pages_t pages(3 * gate_page_size(page_of(1000)), 30000);
    std::string a = pages.put(page_of(1000), 0);
    std::string b = pages.put(page_of(1000), 1);
    ASSERT_TRUE(gate_token_ok(a));
    ASSERT_TRUE(gate_token_ok(b));
    EXPECT_NE(a, b);
    gate_page_t out;
    EXPECT_TRUE(pages.take(a, 2, &out));
    EXPECT_EQ(out.body.size(), 1000u);
    EXPECT_FALSE(pages.take(a, 3, &out));  // once only

    // Room is made by dropping the oldest.
    std::string c = pages.put(page_of(1000), 4);
    std::string d = pages.put(page_of(1000), 5);
    // With a taken, b, c and d fill the store, so storing e pushes out b, the oldest.
    std::string e = pages.put(page_of(1000), 6);
    EXPECT_EQ(pages.count(), 3u);
    EXPECT_LE(pages.bytes(), 3 * gate_page_size(page_of(1000)));
    EXPECT_FALSE(pages.take(b, 7, &out));
    EXPECT_TRUE(pages.take(c, 7, &out));

    // A page alone over the limit is not kept.
    EXPECT_EQ(pages.put(page_of(10000), 8), "");

    // Time: gone after the limit.
    EXPECT_TRUE(pages.take(d, 30004, &out));
    // e was stored at 6, so at 30006 its age is exactly 30000 and it is gone; d, stored at 5, was
    // still there at 30004 with age 29999. The counts below show that an expired page gives its
    // bytes back.
    EXPECT_FALSE(pages.take(e, 30006, &out));
    EXPECT_EQ(pages.count(), 0u);
    EXPECT_EQ(pages.bytes(), 0u);

    // Capital hex digits are refused, and so is anything shaped like a path.
    for (const char* bad : {"", "0123", "0123456789ABCDEF0123456789abcdef", "../../../../../../../../../../.."}) {
        EXPECT_FALSE(gate_token_ok(bad)) << bad;
    }
}

TEST(GateFlight, IdsTellLateRepliesApartAndSlotsLeaveInArrivalOrder)
{
    gate_flight_t f(3);
    // The arguments are the arrival time and the deadline, so a expires at 100.
    gate_slot_t* a = f.open(0, 100);
    gate_slot_t* b = f.open(10, 110);
    gate_slot_t* c = f.open(20, 120);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(f.open(30, 130), nullptr);  // full
    EXPECT_EQ(f.in_flight(), 3);
    std::set<uint32_t> ids = {a->id, b->id, c->id};
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids.count(0), 0u);

    uint32_t old = b->id;
    // Renewing keeps the slot and changes only its id, so the pointer b stays good while the old
    // id finds nothing.
    uint32_t renewed = f.renew(b);
    EXPECT_NE(renewed, old);
    EXPECT_EQ(f.find(old), nullptr);  // the first try's reply is late now
    EXPECT_EQ(f.find(renewed), b);

    // A deadline counts as passed at its own time: nothing has expired at 99, a has at 100.
    EXPECT_EQ(f.expired(99), nullptr);
    EXPECT_EQ(f.expired(100), a);
    // Copied before the close, because the slot may be reused under another id.
    uint32_t a_id = a->id;
    f.close(a);
    EXPECT_EQ(f.find(a_id), nullptr);
    EXPECT_EQ(f.oldest(), b);  // a retry keeps its place and deadline

    // The freed slot comes back with another id: a reply for its old use is late.
    gate_slot_t* again = f.open(40, 140);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->id, a_id);
    EXPECT_EQ(f.find(a_id), nullptr);
    f.close(b);
    f.close(c);
    // The reopened slot arrived last, so it becomes the oldest only after b and c are closed.
    EXPECT_EQ(f.oldest(), again);
    f.close(again);
    EXPECT_EQ(f.in_flight(), 0);
    EXPECT_EQ(f.oldest(), nullptr);
    // With the table empty, ids at both ends of the range must find nothing.
    EXPECT_EQ(f.find(0), nullptr);
    EXPECT_EQ(f.find(0xffffffffu), nullptr);
}

}  // namespace

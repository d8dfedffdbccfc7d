// Request intake and the rebuild of a request for another server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base64/base64.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "parse/parse.h"
#include "support/engine.h"
#include "support/server_table.h"
#include "support/trace_capture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string fixture(const char* name)
{
    std::ifstream in(std::string(ZZ_FIXTURE_DIR) + "/c-icap/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One message as the parent writes it: head, text, its NUL, pad bytes, body.
struct Msg {
    std::string text;
    std::string body;
    int32_t kind = 0;
    uint32_t id = 77;
    std::string user, dom;
    int pad = 0;
    bool nul = true;
    bool set_body_fields = false;  // use the two fields below instead of the real layout
    int32_t body_offset = 0;
    int32_t body_length = 0;

    std::vector<char> bytes() const
    {
        icap_request_head_t h;
        memset(&h, 0, sizeof(h));
        h.id = id;
        h.kind = kind;
        inet_pton(AF_INET, "192.0.2.7", &h.client_addr);
        memcpy(h.username, user.data(), std::min(user.size(), sizeof(h.username)));
        memcpy(h.dom, dom.data(), std::min(dom.size(), sizeof(h.dom)));
        h.body_offset = set_body_fields ? body_offset : (int32_t)(text.size() + 1 + pad);
        h.body_length = set_body_fields ? body_length : (int32_t)body.size();
        std::vector<char> m(sizeof(h));
        m.insert(m.end(), text.begin(), text.end());
        if (nul) {
            m.push_back('\0');
        }
        m.insert(m.end(), pad, '#');
        m.insert(m.end(), body.begin(), body.end());
        h.length = (int32_t)m.size();
        memcpy(m.data(), &h, sizeof(h));
        return m;
    }
};

class Intake : public ::testing::Test {
protected:
    TraceCapture cap;

    void SetUp() override
    {
        test_engine_begin();
        memset(cTempBuff, 'X', (size_t)g_request_max_header);  // no zero to lean on
        g_used_icap_filter = 1;
        g_used_icap_virus = 1;
    }

    void TearDown() override { test_engine_end(); }

    icap_server_t* add(int group, const char* host, uint8_t flags = 0, const char* service = "echo")
    {
        icap_server_t* s = test_server_add(group, host, service, 13470);
        s->flags = flags;
        return s;
    }

    icap_event_t* take(const Msg& m)
    {
        std::vector<char> bytes = m.bytes();
        return icap_make_event(bytes.data(), (int)bytes.size());
    }

    static std::string wbuf(const icap_event_t* e) { return std::string(e->wbuf, e->wbuf_len); }

    // The one error reply made by the last intake.
    static icap_reply_t reply()
    {
        icap_reply_t r;
        memset(&r, 0xff, sizeof(r));
        if (g_event_queue_stdout != nullptr) {
            memcpy(&r, g_event_queue_stdout->wbuf, sizeof(r));
        }
        return r;
    }
};

// The ICAP head text before the first empty line, and what follows it.
void split_request(const std::string& req, std::string* icap, std::string* http)
{
    size_t end = req.find("\r\n\r\n") + 4;
    *icap = req.substr(0, end);
    *http = req.substr(end);
}

std::string get_head()
{
    return "GET http://example.com/a HTTP/1.1\r\nHost: example.com\r\nUser-Agent: fixture\r\n"
           "Accept: */*\r\n\r\n";
}

}  // namespace

// Byte for byte the requests that c-icap accepted (see the fixtures' README).
TEST_F(Intake, BuildsFixtureRequests)
{
    struct Case {
        const char* fixture;
        uint8_t flags;
    } cases[] = {
        {"echo-get-204.request", SV_ALLOW204},
        {"echo-get-200-echo.request", 0},
        {"echo-post-200-echo.request", SV_CONTENT_LENGTH},  // body present: Content-Length kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        config_reset();
        g_used_icap_filter = 1;
        icap_server_t* s = add(0, "127.0.0.1", c.flags);
        std::string want = fixture(c.fixture);
        std::string icap, http;
        split_request(want, &icap, &http);
        Msg m;
        size_t head_end = http.find("\r\n\r\n") + 4;
        m.text = http.substr(0, head_end);
        m.body = http.substr(head_end);
        m.pad = 5;  // the body is taken from body_offset, not from right after the text

        icap_event_t* e = take(m);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(wbuf(e), want);
        EXPECT_EQ(e->wbuf_len, icap.size() + m.text.size() + m.body.size());
        EXPECT_EQ(e->wbuf[e->wbuf_len], '\0');
        EXPECT_EQ(e->body_len, m.body.size());
        EXPECT_EQ(e->status, EVT_REQMOD);
        EXPECT_EQ(e->server, s);
        EXPECT_EQ(e->attempts, 1u);
        EXPECT_EQ(e->id, 77u);
        EXPECT_EQ(e->wbuf_sent, 0u);
        EXPECT_EQ(g_event_queue_w, e);
        EXPECT_EQ(g_event_queue, e);
        EXPECT_EQ(g_event_queue_stdout, nullptr);
        icap_event_qout(&g_event_queue_w, e);
        icap_event_qout_all(e);
        icap_event_free(e);
    }
}

TEST_F(Intake, KindChoosesGroup)
{
    icap_server_t* f = add(0, "filter");
    icap_server_t* v = add(1, "virus");
    struct Case {
        int kind;
        int select_sv;
        icap_server_t* server;
    } cases[] = {{0, 0, f}, {2, 0, f}, {1, 1, v}, {3, 1, v}, {-1, 1, v}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        Msg m;
        m.text = get_head();
        m.kind = c.kind;
        icap_event_t* e = take(m);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->select_sv, c.select_sv);
        EXPECT_EQ(e->server, c.server);
    }
}

TEST_F(Intake, NoServerAnswers15Or14)
{
    struct Case {
        int kind;
        int connect_error;
        int result;
        int service;
    } cases[] = {
        {0, 0, 15, 16},
        {2, 1, 14, 16},
        {1, 0, 15, 17},
        {3, 1, 14, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        g_icap_connect_error = g_icap_connect_error2 = c.connect_error;
        Msg m;
        m.text = get_head();
        m.kind = c.kind;
        m.id = 1000 + c.kind;
        EXPECT_EQ(take(m), nullptr);
        icap_reply_t r = reply();
        EXPECT_EQ(r.length, 48);
        EXPECT_EQ(r.id, 1000 + c.kind);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.service, c.service);
        EXPECT_EQ(g_event_queue, g_event_queue_stdout);
        icap_event_t* e = g_event_queue;
        icap_event_qout(&g_event_queue_stdout, e);
        icap_event_qout_all(e);
        icap_event_free(e);
    }
}

TEST_F(Intake, ShortTextGetsNoReply)
{
    add(0, "filter");
    Msg m;
    m.text = "GET / HTTP/1.1\n\n";  // 16 characters
    EXPECT_EQ(take(m), nullptr);
    EXPECT_THAT(cap.fresh(), HasSubstr("short headerlen: 16\n"));
    EXPECT_EQ(g_event_num, 0);
    EXPECT_EQ(g_event_queue, nullptr);

    m.text = "GET /a HTTP/1.1\n\n";  // 17
    icap_event_t* e = take(m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(wbuf(e).substr(wbuf(e).size() - 17), m.text);
}

// Requests the parent got wrong are answered with 10, and nothing outside the
// message is read.
TEST_F(Intake, MalformedRequestsAnswer10)
{
    add(0, "filter");
    add(1, "virus");
    struct Case {
        const char* name;
        Msg m;
        const char* trace;
    };
    auto msg = [](std::string text, int kind, bool nul, bool fields, int32_t offset, int32_t len) {
        Msg m;
        m.text = std::move(text);
        m.kind = kind;
        m.nul = nul;
        m.body = "0123456789";
        m.set_body_fields = fields;
        m.body_offset = offset;
        m.body_length = len;
        return m;
    };
    std::string h = get_head();
    int text_part = (int)h.size() + 1 + 10;  // text, NUL, body
    Case cases[] = {
        {"request line", msg("GET/x\r\nHost: a\r\n\r\n", 0, true, false, 0, 0), "no method"},
        {"no empty line", msg("GET / HTTP/1.1\r\nHost: a\r\n", 1, true, false, 0, 0), "not found headerend"},
        {"text not terminated", msg(h, 0, false, true, 0, 0), "not terminated"},
        {"negative body length", msg(h, 0, true, true, 0, -1), "body outside"},
        {"negative body offset", msg(h, 0, true, true, -1, 5), "body outside"},
        {"body past the end", msg(h, 1, true, true, text_part - 9, 10), "body outside"},
        {"offset overflows", msg(h, 0, true, true, INT_MAX, 10), "body outside"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        cap.fresh();
        EXPECT_EQ(take(c.m), nullptr);
        EXPECT_THAT(cap.fresh(), HasSubstr(c.trace));
        icap_reply_t r = reply();
        EXPECT_EQ(r.result, 10);
        EXPECT_EQ(r.service, c.m.kind == 0 ? 16 : 17);
        EXPECT_EQ(r.id, 77);
        icap_event_t* e = g_event_queue_stdout;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->wbuf_len, 48u);
        icap_event_qout(&g_event_queue_stdout, e);
        icap_event_qout_all(e);
        icap_event_free(e);
    }
    EXPECT_EQ(g_event_queue_w, nullptr);

    // The last byte of the message may be body.
    Msg ok = msg(h, 0, true, true, text_part - 10, 10);
    icap_event_t* e = take(ok);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(wbuf(e).substr(e->wbuf_len - 10), "0123456789");
}

TEST_F(Intake, UserText)
{
    icap_server_t* winnt = add(0, "w", 0 << SV_AUTH_FORM_SHIFT);
    icap_server_t* winnt1 = add(0, "w1", 1 << SV_AUTH_FORM_SHIFT);
    icap_server_t* plain = add(0, "p", 2 << SV_AUTH_FORM_SHIFT);
    g_ldap_host = strdup("ldap.example");
    g_radius_host = strdup("radius.example");
    struct Case {
        icap_server_t* s;
        const char* user;
        const char* dom;
        const char* auth_user;
        int used_auth;
        int method;
        int dummy;
        const char* text;
    } cases[] = {
        {plain, "alice", "CORP", "bob", 1, 0, 1, "alice"},
        {plain, "", "CORP", "bob", 1, 0, 1, "bob"},
        {plain, "", "", "bob", 0, 0, 1, "urennzhueaqt"},
        {plain, "", "", nullptr, 0, 0, 0, ""},
        {plain, nullptr, nullptr, nullptr, 1, 0, 0, ""},
        {winnt, "alice", "CORP", "bob", 1, 2, 1, "WINNT://CORP/alice"},
        {winnt1, "alice", "CORP", nullptr, 0, 0, 0, "WINNT://CORP/alice"},
        {winnt, "", "CORP", "bob", 1, 2, 1, "WINNT://radius.example/bob"},
        {winnt, "alice", "", "bob", 1, 1, 1, "WINNT://ldap.example/bob"},
        {winnt, "", "", "bob", 1, 0, 1, ""},
        {winnt, "", "CORP", "bob", 0, 2, 0, "WINNT://CORP/"},
        {winnt, nullptr, nullptr, nullptr, 0, 0, 0, "WINNT:///"},
        {winnt, "alice", "", nullptr, 0, 0, 1, "WINNT://ejvxdibcvgt/alice"},
        {winnt, "", "CORP", nullptr, 0, 0, 1, "WINNT://CORP/urennzhueaqt"},
        {winnt, "", "", nullptr, 1, 1, 1, "WINNT://ejvxdibcvgt/urennzhueaqt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g_main_used_auth = c.used_auth;
        g_auth_method = c.method;
        g_main_icap_used_dummy = c.dummy;
        char out[550];
        memset(out, 'Z', sizeof(out));
        icap_user_text(c.s, c.user, c.dom, c.auth_user, out, (int)sizeof(out));
        EXPECT_STREQ(out, c.text);
    }

    // Cut at 549 characters.
    std::string longer(600, 'u');
    char out[550];
    icap_user_text(plain, longer.c_str(), "", nullptr, out, (int)sizeof(out));
    EXPECT_EQ(std::string(out), longer.substr(0, 549));
}

// The user line sits between Host/Allow and Encapsulated; an over-long proxy user
// makes a long ICAP head (past the service name plus 683 bytes that once were its
// fixed room), which must not overlap the HTTP head.
TEST_F(Intake, UserLine)
{
    add(0, "127.0.0.1", SV_ALLOW204 | (0 << SV_AUTH_FORM_SHIFT));
    g_main_used_auth = 1;
    g_auth_method = 2;
    g_radius_host = strdup("radius");
    Msg m;
    m.text = get_head();
    m.user = "alice";
    m.dom = "CORP";

    icap_event_t* e = take(m);
    ASSERT_NE(e, nullptr);
    EXPECT_THAT(wbuf(e), Not(HasSubstr("X-Authenticated-User")));

    g_main_used_ntlm = 1;
    e = take(m);
    ASSERT_NE(e, nullptr);
    std::string head =
        "REQMOD icap://127.0.0.1:13470/echo ICAP/1.0\r\nHost: 127.0.0.1:13470\r\n"
        "Allow: 204\r\nX-Authenticated-User: " +
        std::string(Base64_Encode("WINNT://CORP/alice")) +
        "\r\nEncapsulated: req-hdr=0, null-body=" + std::to_string(m.text.size()) + "\r\n\r\n";
    EXPECT_EQ(wbuf(e), head + m.text);

    std::string user(700, 'b');
    std::string cred = user + ":pw";
    m.user = "";
    m.text = "GET http://example.com/a HTTP/1.1\r\nProxy-Authorization: Basic " +
             std::string(Base64_Encode(cred.c_str())) + "\r\n\r\n";
    e = take(m);
    ASSERT_NE(e, nullptr);
    std::string want_user = Base64_Encode(("WINNT://radius/" + user).substr(0, 549).c_str());
    head =
        "REQMOD icap://127.0.0.1:13470/echo ICAP/1.0\r\nHost: 127.0.0.1:13470\r\n"
        "Allow: 204\r\nX-Authenticated-User: " +
        want_user + "\r\nEncapsulated: req-hdr=0, null-body=" + std::to_string(m.text.size()) + "\r\n\r\n";
    ASSERT_GT(head.size(), strlen("echo") + 683);
    EXPECT_EQ(wbuf(e), head + m.text);
    EXPECT_EQ(e->wbuf[e->wbuf_len], '\0');
}

// The heads are measured, then written: the request is the one-pass rewrite behind the
// A head is built in the request record's own room when it fits there, else in memory
// of its own: heads on both sides of that room's size, with and without a body, come
// out byte for byte as the rewriter alone writes them, traced once.
TEST_F(Intake, HeadsAroundTheRecordsOwnRoomAreBuiltAlike)
{
    add(0, "127.0.0.1", SV_X_FORWARDED_FOR | SV_CONTENT_LENGTH);
    struct in_addr client;
    inet_pton(AF_INET, "192.0.2.7", &client);
    for (size_t pad : {100u, 1200u, 1500u, 1600u, 1650u, 1700u, 1750u, 1800u, 1900u, 2500u, 6000u}) {
        for (bool with_body : {false, true}) {
            SCOPED_TRACE("pad " + std::to_string(pad) + (with_body ? ", body" : ""));
            Msg m;
            m.text = "GET http://example.com/a HTTP/1.1\r\nX-Pad: " + std::string(pad, 'p') +
                     "\r\nX-Forwarded-For: 10.1.1.1\r\n\r\n";
            m.body = with_body ? std::string(300, 'b') : "";
            cap.fresh();
            icap_event_t* e = take(m);
            ASSERT_NE(e, nullptr);
            std::string trace = cap.fresh();

            icap_event_t one{};
            one.server = e->server;
            one.body_len = e->body_len;
            std::vector<char> area(m.text.size() + (size_t)icap_RequestHeadRoom(m.text.data(), (int)m.text.size()));
            int n = 0;
            ASSERT_EQ(icap_DoReplaceHTTPRequestHeader(&one, area.data(), (int)area.size(), &n, m.text.data(),
                                                      (int)m.text.size(), &client),
                      0);
            std::string http(area.data(), (size_t)n);
            std::string icap =
                std::string("REQMOD icap://127.0.0.1:13470/echo ICAP/1.0\r\nHost: 127.0.0.1:13470\r\n") +
                (with_body ? "Encapsulated: req-hdr=0, req-body=" : "Encapsulated: req-hdr=0, null-body=") +
                std::to_string(n) + "\r\n\r\n";
            EXPECT_EQ(wbuf(e), icap + http + m.body);
            EXPECT_EQ(e->wbuf[e->wbuf_len], '\0');
            std::string line = "ReplaceHTTPHeader: not found next header(else)\n";
            size_t at = trace.find(line);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(trace.find(line, at + 1), std::string::npos);
            free(one.https_host);
            icap_event_qout(&g_event_queue_w, e);
            icap_event_qout_all(e);
            icap_event_free(e);
        }
    }
}

// ICAP head, the rewriter's own trace line comes once, and the Basic user is taken
// once. A long host and service take the writer's path for long pieces.
TEST_F(Intake, MeasuredThenWrittenOnce)
{
    std::string host(150, 'h');
    std::string service(300, 's');
    add(0, host.c_str(), SV_X_FORWARDED_FOR | SV_CONTENT_LENGTH, service.c_str());
    Msg m;
    m.text =
        "POST http://example.com/a HTTP/1.1\r\nX-Forwarded-For: 10.1.1.1\r\n"
        "Proxy-Authorization: Basic " +
        std::string(Base64_Encode("bob:pw")) + "\r\n\r\n";
    m.body = "0123456789abcdefgh";
    cap.fresh();
    icap_event_t* e = take(m);
    ASSERT_NE(e, nullptr);
    std::string trace = cap.fresh();

    icap_event_t one{};
    one.server = e->server;
    one.body_len = e->body_len;
    std::vector<char> area(m.text.size() + (size_t)icap_RequestHeadRoom(m.text.data(), (int)m.text.size()));
    int n = 0;
    struct in_addr client;
    inet_pton(AF_INET, "192.0.2.7", &client);
    ASSERT_EQ(icap_DoReplaceHTTPRequestHeader(&one, area.data(), (int)area.size(), &n, m.text.data(),
                                              (int)m.text.size(), &client),
              0);
    std::string http(area.data(), (size_t)n);
    std::string icap = "REQMOD icap://" + host + ":13470/" + service + " ICAP/1.0\r\nHost: " + host +
                       ":13470\r\nEncapsulated: req-hdr=0, req-body=" + std::to_string(n) + "\r\n\r\n";
    EXPECT_EQ(wbuf(e), icap + http + m.body);
    EXPECT_EQ(e->wbuf[e->wbuf_len], '\0');
    ASSERT_NE(e->auth_user, nullptr);
    EXPECT_STREQ(e->auth_user, "bob");
    std::string line = "ReplaceHTTPHeader: not found next header(else)\n";
    size_t at = trace.find(line);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(trace.find(line, at + 1), std::string::npos);
    free(one.auth_user);
    free(one.https_host);
    icap_event_qout(&g_event_queue_w, e);
    icap_event_qout_all(e);
    icap_event_free(e);
}

// Copies of user and domain are kept only when another server may take the request:
// another server of its group, or the virus server a filter 204 passes it on to.
TEST_F(Intake, UserCopiesOnlyWithSeveralServers)
{
    add(0, "filter");
    add(1, "virus");
    Msg m;
    m.text = get_head();
    m.user = "alice";
    m.dom = "CORP";
    for (int32_t kind : {1, 2}) {
        SCOPED_TRACE(kind);
        m.kind = kind;
        icap_event_t* e = take(m);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->username, nullptr);
        EXPECT_EQ(e->dom, nullptr);
    }
    m.kind = 0;
    icap_event_t* e = take(m);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->username, "alice");
    EXPECT_STREQ(e->dom, "CORP");

    add(1, "virus2");
    m.kind = 1;
    e = take(m);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->username, nullptr);
    EXPECT_STREQ(e->username, "alice");
    EXPECT_STREQ(e->dom, "CORP");

    m.user = "";
    m.dom = std::string(31, 'd');  // fills the field: no NUL inside it
    e = take(m);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->username, nullptr);
    ASSERT_NE(e->dom, nullptr);
    EXPECT_EQ(std::string(e->dom), m.dom);
}

// A user line whose Base64 holds the word "Encapsulated" must not be taken for the
// Encapsulated line: the rebuild keeps the real one and everything after it.
TEST_F(Intake, RemakeFindsTheEncapsulatedLineNotTheWord)
{
    add(0, "10.1.1.1", 2 << SV_AUTH_FORM_SHIFT, "filter");
    icap_server_t* other = add(0, "10.2.2.2", 2 << SV_AUTH_FORM_SHIFT, "filter");
    g_main_used_ntlm = 1;
    Msg m;
    m.text = get_head();
    m.user = "\x12w\x1a\xa6\xcb\xa5j\xd7\x9d";  // Base64: "Encapsulated"
    icap_event_t* e = take(m);
    ASSERT_NE(e, nullptr);
    std::string built = wbuf(e);
    ASSERT_NE(built.find("X-Authenticated-User: Encapsulated\r\n"), std::string::npos) << built;
    std::string tail = built.substr(built.find("\r\nEncapsulated: ") + 2);
    e->server = other;
    ASSERT_EQ(icap_remake_request(e), 0);
    EXPECT_EQ(wbuf(e),
              "REQMOD icap://10.2.2.2:13470/filter ICAP/1.0\r\nHost: 10.2.2.2:13470\r\n"
              "X-Authenticated-User: Encapsulated\r\n" +
                  tail);
}

TEST_F(Intake, Remake)
{
    icap_server_t* first = add(0, "127.0.0.1", SV_ALLOW204);
    icap_server_t* other = add(0, "127.0.0.1", 0);
    icap_server_t* plain = add(0, "10.1.1.1", 2 << SV_AUTH_FORM_SHIFT, "filter");

    // Built for a server with Allow: 204, rebuilt for one without.
    Msg m;
    m.text = get_head();
    icap_event_t* e = take(m);
    ASSERT_NE(e, nullptr);
    e->server = other;
    e->wbuf_sent = 5;
    EXPECT_EQ(icap_remake_request(e), 0);
    EXPECT_EQ(wbuf(e), fixture("echo-get-200-echo.request"));
    EXPECT_EQ(e->wbuf[e->wbuf_len], '\0');
    EXPECT_EQ(e->wbuf_sent, 0u);

    // Built without a user line: a rebuild adds none, whatever the switch says now.
    g_main_used_ntlm = 1;
    e->server = first;
    ASSERT_EQ(icap_remake_request(e), 0);
    EXPECT_EQ(wbuf(e), fixture("echo-get-204.request"));

    // With a user line: the new server's form, from the event's copies; tail kept.
    m.user = "alice";
    m.dom = "CORP";
    m.body = "0000b\r\nhello world\r\n0\r\n\r\n";
    m.text = "POST http://example.com/form HTTP/1.1\r\nX-Authenticated-User: x\r\n\r\n";
    e = take(m);
    ASSERT_NE(e, nullptr);
    std::string built = wbuf(e);
    std::string tail = built.substr(built.find("Encapsulated"));
    e->server = plain;
    ASSERT_EQ(icap_remake_request(e), 0);
    EXPECT_EQ(wbuf(e),
              "REQMOD icap://10.1.1.1:13470/filter ICAP/1.0\r\nHost: 10.1.1.1:13470\r\n"
              "X-Authenticated-User: " +
                  std::string(Base64_Encode("alice")) + "\r\n" + tail);

    // A user line inside the HTTP head is no reason to add one.
    g_main_used_ntlm = 0;
    m.user = "";
    e = take(m);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(icap_remake_request(e), 0);
    EXPECT_THAT(wbuf(e).substr(0, wbuf(e).find("Encapsulated")), Not(HasSubstr("X-Authenticated-User")));
}

TEST_F(Intake, RemakeWithoutEncapsulatedFails)
{
    icap_event_t e;
    memset(&e, 0, sizeof(e));
    icap_server_t* s = add(0, "h");
    e.server = s;
    // "Encapsulated" past wbuf_len does not count.
    char text[] = "REQMOD icap://h/x ICAP/1.0\r\n\r\nEncapsulated";
    e.wbuf = text;
    e.wbuf_len = (uint32_t)strlen(text) - 1;
    e.wbuf_sent = 3;
    EXPECT_EQ(icap_remake_request(&e), 11);
    EXPECT_THAT(cap.fresh(), HasSubstr("icap_remake_request: strstr err(Encapsulated)\n"));
    EXPECT_EQ(e.wbuf, text);
    EXPECT_EQ(e.wbuf_sent, 3u);
}

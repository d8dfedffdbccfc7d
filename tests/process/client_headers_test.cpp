// X-Client-IP and X-Client-Username through the real daemon: what each test server
// finds in the REQMOD heads it got, for the global keys, the server line words,
// both encodings, the values left out, the probes and a request moved to another server.
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "parent/text.h"
#include "support/serving_fixture.h"

namespace {

const std::string kGet = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const std::optional<std::string> kNone;

std::optional<std::string> some(const char* text) { return std::string(text); }

}  // namespace

class ClientHeaders : public ServingFixture {
protected:
    // A filter request from 10.1.2.3, user alice of CORP, unless the case changes them.
    static parent_request_t request(uint32_t id, const std::string& user = "alice", const std::string& dom = "CORP",
                                    const char* addr = "10.1.2.3")
    {
        parent_request_t r = http_request(id, kGet);
        EXPECT_TRUE(parent_parse_addr(addr, &r.client_addr));
        r.username = user;
        r.dom = dom;
        return r;
    }

    // The ICAP head of the only REQMOD s got.
    static std::string only_head(const icap_test_server_t& s)
    {
        std::vector<icap_recorded_t> got = s.reqmods();
        EXPECT_EQ(got.size(), 1u);
        icap_parts_t parts;
        EXPECT_TRUE(!got.empty() && icap_split(got[0].bytes, &parts));
        return parts.icap_head;
    }

    // Serves one request and checks it came back as the filter's 204.
    void serve_one(const parent_request_t& r)
    {
        EXPECT_EQ(parent_format_reply(serve(parent_build_request(r))), wanted(r.id, {.result = 1, .icap_status = 204}));
    }

    // Ends this daemon and clears its folder for the next one of the test.
    void next_daemon()
    {
        EXPECT_EQ(finish(), 0);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        servers_.clear();
    }
};

// Without a key or word the head is what it always was, byte for byte, though the
// message has an address and a user; the probes never carry the lines.
TEST_F(ClientHeaders, AbsentByDefaultAndFromProbes)
{
    icap_test_server_t& s = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(s.port()), 1));
    serve_one(request(1));
    std::string p = std::to_string(s.port());
    std::string head = only_head(s);
    EXPECT_EQ(head.substr(0, head.find("Encapsulated:")),
              "REQMOD icap://127.0.0.1:" + p + "/reqmod ICAP/1.0\r\nHost: 127.0.0.1:" + p + "\r\nAllow: 204\r\n");
    next_daemon();

    // Switched on everywhere: the probe's OPTIONS still has neither.
    icap_test_server_t& on = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn +
                                              "icap_send_client_ip on\nicap_send_client_user on\n" +
                                              filter_line(on.port(), "4 0 1 off off 0 off off off client_ip"),
                                          1));
    serve_one(request(1));
    for (const icap_recorded_t& r : on.requests()) {
        SCOPED_TRACE(parent_escape(r.bytes));
        EXPECT_EQ(r.bytes.find("X-Client"), r.options ? std::string::npos : r.bytes.find("X-Client-IP: "));
    }
}

// Each case runs one daemon with two filter servers a and b (one request each) and
// checks the two lines each of them got.
TEST_F(ClientHeaders, GlobalKeysAndServerWords)
{
    const struct {
        const char* name;
        const char* keys;
        const char* words_a;
        const char* words_b;
        std::optional<std::string> ip_a, user_a, ip_b, user_b;
    } cases[] = {
        {"global ip", "icap_send_client_ip on\n", "", "", some("10.1.2.3"), kNone, some("10.1.2.3"), kNone},
        {"global user, plain", "icap_send_client_user on\n", "", "", kNone, some("CORP/alice"), kNone,
         some("CORP/alice")},
        {"words on one server", "", " client_ip client_user", "", some("10.1.2.3"), some("CORP/alice"), kNone, kNone},
        // "CORP/alice"; the word's choice wins over the global key
        {"base64 and plain", "icap_client_user_encode on\n", " client_user", " client_user=plain", kNone,
         some("Q09SUC9hbGljZQ=="), kNone, some("CORP/alice")},
        {"names", "icap_client_ip_header X-Forwarded-Client\nicap_client_user_header X-User\n", " client_ip", "", kNone,
         kNone, kNone, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        icap_test_server_t& a = add_server();
        icap_test_server_t& b = add_server();
        ASSERT_NO_FATAL_FAILURE(
            start_serving(std::string(kTraceAll) + kFilterOn + c.keys +
                              filter_line(a.port(), std::string("4 0 1 off off 0 off off off") + c.words_a) +
                              filter_line(b.port(), std::string("4 0 1 off off 0 off off off") + c.words_b),
                          2));
        serve_one(request(1));
        serve_one(request(2));
        std::string head_a = only_head(a);
        std::string head_b = only_head(b);
        EXPECT_EQ(icap_header(head_a, "X-Client-IP"), c.ip_a) << parent_escape(head_a);
        EXPECT_EQ(icap_header(head_a, "X-Client-Username"), c.user_a) << parent_escape(head_a);
        EXPECT_EQ(icap_header(head_b, "X-Client-IP"), c.ip_b) << parent_escape(head_b);
        EXPECT_EQ(icap_header(head_b, "X-Client-Username"), c.user_b) << parent_escape(head_b);
        if (std::string(c.name) == "names") {
            EXPECT_EQ(icap_header(head_a, "X-Forwarded-Client"), some("10.1.2.3")) << parent_escape(head_a);
        }
        next_daemon();
    }
}

// The values left out or taken from elsewhere: no address, no user, a user with a
// control byte (plain: left out; Base64: sent), the dummy user, the plain form.
TEST_F(ClientHeaders, ValuesLeftOutOrChosen)
{
    const struct {
        const char* name;
        const char* keys;
        const char* fields;  // of the one server line
        parent_request_t msg;
        std::optional<std::string> ip, user;
    } cases[] = {
        {"address 0", "", "0 off off off client_ip client_user", request(1, "alice", "CORP", "0.0.0.0"), kNone,
         some("CORP/alice")},
        {"no user", "", "0 off off off client_ip client_user", request(1, "", ""), some("10.1.2.3"), kNone},
        {"no domain", "", "0 off off off client_user", request(1, "alice", ""), kNone, some("alice")},
        {"control byte, plain", "", "0 off off off client_ip client_user", request(1, "al\x01ice", "CORP"),
         some("10.1.2.3"), kNone},
        {"CR LF, plain", "", "2 off off off client_user", request(1, "a\r\nX-Evil: 1", ""), kNone, kNone},
        // "CORP/al\x01ice"
        {"control byte, base64", "", "0 off off off client_user=base64", request(1, "al\x01ice", "CORP"), kNone,
         some("Q09SUC9hbAFpY2U=")},
        {"dummy user", "main_icap_used_dummy on\n", "0 off off off client_user", request(1, "", ""), kNone,
         some("ejvxdibcvgt/urennzhueaqt")},
        {"plain form", "", "2 off off off client_user", request(1, "alice", "CORP"), kNone, some("alice")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        icap_test_server_t& s = add_server();
        ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + c.keys +
                                                  filter_line(s.port(), std::string("4 0 1 off off ") + c.fields),
                                              1));
        serve_one(c.msg);
        std::string head = only_head(s);
        EXPECT_EQ(icap_header(head, "X-Client-IP"), c.ip) << parent_escape(head);
        EXPECT_EQ(icap_header(head, "X-Client-Username"), c.user) << parent_escape(head);
        EXPECT_EQ(head.find("X-Evil"), std::string::npos) << parent_escape(head);
        next_daemon();
    }
}

// A request moved to the other server after the first closed on it is rebuilt with
// the second server's choice: the lines go, or come, or change their encoding; the
// X-Authenticated-User line and everything from Encapsulated on stay.
TEST_F(ClientHeaders, RebuildTakesTheNewServersChoice)
{
    const struct {
        const char* words_first;
        const char* words_second;
        std::optional<std::string> ip, user;  // what the second server gets
    } cases[] = {
        {" client_ip client_user=base64", "", kNone, kNone},
        {"", " client_ip client_user", some("10.1.2.3"), some("CORP/alice")},
        {" client_user", " client_user=base64", kNone, some("Q09SUC9hbGljZQ==")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.words_first) + " ->" + c.words_second);
        icap_test_server_t& first = add_server();
        icap_test_server_t& second = add_server();
        first.set_default(icap_action_t::close_before());
        ASSERT_NO_FATAL_FAILURE(
            start_serving(std::string(kTraceAll) + kFilterOn + "main_used_ntlm on\n" +
                              filter_line(first.port(), std::string("4 0 1 off off 0 off off off") + c.words_first) +
                              filter_line(second.port(), std::string("4 0 1 off off 0 off off off") + c.words_second),
                          2));
        serve_one(request(1));
        ASSERT_FALSE(first.reqmods().empty());
        icap_parts_t before;
        ASSERT_TRUE(icap_split(first.reqmods()[0].bytes, &before));
        std::string after = only_head(second);
        EXPECT_EQ(icap_header(after, "X-Client-IP"), c.ip) << parent_escape(after);
        EXPECT_EQ(icap_header(after, "X-Client-Username"), c.user) << parent_escape(after);
        EXPECT_EQ(icap_header(after, "X-Authenticated-User"), icap_header(before.icap_head, "X-Authenticated-User"));
        std::string moved = second.reqmods()[0].bytes;
        std::string sent = first.reqmods()[0].bytes;
        EXPECT_EQ(moved.substr(moved.find("Encapsulated:")), sent.substr(sent.find("Encapsulated:")));
        next_daemon();
    }
}

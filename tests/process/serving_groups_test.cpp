// The serving path across servers and connections: a request moved to the
// other server of its group after a close, a refused connect or a
// database-update block page; a filter pass handed to the virus servers;
// connection limits and reuse; and a burst over four servers.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "support/serving_fixture.h"

namespace {

const std::string kGet11 = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const std::string kGet10 = "GET http://www.example.com/ HTTP/1.0\r\nHost: www.example.com\r\n\r\n";

std::string request_line(int port, const char* service)
{
    std::string p = std::to_string(port);
    return "REQMOD icap://127.0.0.1:" + p + "/" + service + " ICAP/1.0\r\nHost: 127.0.0.1:" + p + "\r\n";
}

// From the Encapsulated line on: what a rebuild for another server keeps.
std::string from_encapsulated(const std::string& request)
{
    size_t at = request.find("Encapsulated");
    return at == std::string::npos ? "" : request.substr(at);
}

// Whether a TCP connection to 127.0.0.1:port sits in CLOSE_WAIT: its peer
// closed and the owner has not closed it yet.
bool close_wait_to(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        unsigned remote_port = 0, state = 0;
        char local[64], remote[64];
        if (sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) {
            continue;
        }
        const char* colon = strchr(remote, ':');
        if (colon != nullptr && sscanf(colon + 1, "%x", &remote_port) == 1 && (int)remote_port == port &&
            state == 0x08) {
            return true;
        }
    }
    return false;
}

}  // namespace

class ServingGroups : public ServingFixture {
protected:
    std::string two_filters(int a, int b, const std::string& extra = "")
    {
        return std::string(kTraceAll) + kFilterOn + extra + filter_line(a) + filter_line(b);
    }
};

TEST_F(ServingGroups, ServerClosingAfterTheRequest)
{
    // One server: the request is answered with code 7.
    icap_test_server_t& only = add_server();
    only.set_default(icap_action_t::close_before());
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(only.port()), 1));
    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(1, kGet11)))),
              wanted_error(1, ICAP_ERR_CLOSED));
    EXPECT_EQ(finish(), 0);

    // Two servers: the other one serves it, with the request rebuilt for it (the
    // first one had it twice: on the connection kept from its probe, then on a new one).
    icap_test_server_t& a = add_server();
    icap_test_server_t& b = add_server();
    a.set_default(icap_action_t::close_before());
    ASSERT_NO_FATAL_FAILURE(start_serving(two_filters(a.port(), b.port()), 2));
    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(2, kGet11)))),
              wanted(2, {.result = 1, .icap_status = 204}));
    ASSERT_EQ(a.reqmods().size(), 2u);
    ASSERT_EQ(b.reqmods().size(), 1u);
    EXPECT_EQ(a.reqmods()[1].bytes, a.reqmods()[0].bytes);
    std::string first = a.reqmods()[0].bytes;
    std::string second = b.reqmods()[0].bytes;
    EXPECT_EQ(first.rfind(request_line(a.port(), "reqmod"), 0), 0u) << parent_escape(first);
    EXPECT_EQ(second.rfind(request_line(b.port(), "reqmod") + "Allow: 204\r\n", 0), 0u) << parent_escape(second);
    EXPECT_EQ(from_encapsulated(second), from_encapsulated(first));
    EXPECT_EQ(finish(), 0);
}

// The first server answers its probe and then stops listening, so the request
// is built for it and meets the refused connect; the switch takes the server
// out of service at once and the request goes to the other one.
TEST_F(ServingGroups, RefusedConnectTakesTheServerOutAndMovesTheRequest)
{
    icap_test_server_t& a = add_server();
    icap_test_server_t& b = add_server();
    int port_a = a.port();
    ASSERT_NO_FATAL_FAILURE(start_serving(two_filters(port_a, b.port(), "main_icap_connect_error on\n"), 2));
    a.stop();
    // The daemon must have dropped its idle probe connection to a first.
    ASSERT_TRUE(wait_until([&] { return !close_wait_to(port_a); }));

    for (uint32_t id = 1; id <= 2; id++) {
        SCOPED_TRACE(id);
        EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(id, kGet11)))),
                  wanted(id, {.result = 1, .icap_status = 204}));
    }
    EXPECT_EQ(a.reqmods().size(), 0u);
    ASSERT_EQ(b.reqmods().size(), 2u);
    for (const icap_recorded_t& r : b.reqmods()) {
        EXPECT_EQ(r.bytes.rfind(request_line(b.port(), "reqmod"), 0), 0u) << parent_escape(r.bytes);
    }
    EXPECT_EQ(finish(), 0);
    // Its probe went through, so the one connect failure is the request's.
    EXPECT_EQ(count_of(trace_text(), "1st connect err(127.0.0.1)\n"), 1u);
    std::string mail = mail_log();
    size_t space = mail.find(' ');
    ASSERT_NE(space, std::string::npos) << mail;
    EXPECT_GT(space, 0u) << mail;
    EXPECT_EQ(mail.find_first_not_of("0123456789"), space) << mail;
    EXPECT_EQ(mail.substr(space), " [zeb-zudid]Down:server skip(127.0.0.1:" + std::to_string(port_a) + ")\n");
}

TEST_F(ServingGroups, FilterPassGoesOnToTheVirusServer)
{
    icap_test_server_t& filter = add_server();
    icap_test_server_t& virus = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + "main_used_virus on\n" +
                                              filter_line(filter.port()) + virus_line(virus.port()),
                                          2));
    // Kind 2 is for the filter only: its 204 is the answer.
    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(1, kGet11, 2)))),
              wanted(1, {.result = 1, .icap_status = 204}));
    EXPECT_EQ(virus.reqmods().size(), 0u);
    EXPECT_EQ(filter.connections_open(), 1);

    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(2, kGet11, 0)))),
              wanted(2, {.result = 1, .icap_status = 204, .service = ICAP_SERVICE_VIRUS}));
    ASSERT_EQ(filter.reqmods().size(), 2u);
    ASSERT_EQ(virus.reqmods().size(), 1u);
    std::string scanned = virus.reqmods()[0].bytes;
    EXPECT_EQ(scanned.rfind(request_line(virus.port(), "avscan") + "Allow: 204\r\n", 0), 0u) << parent_escape(scanned);
    EXPECT_EQ(from_encapsulated(scanned), from_encapsulated(filter.reqmods()[1].bytes));
    // The pass-on is a good reply: the filter connection is kept for the next request.
    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(3, kGet11, 0)))),
              wanted(3, {.result = 1, .icap_status = 204, .service = ICAP_SERVICE_VIRUS}));
    EXPECT_EQ(filter.connections_accepted(), 1);
    EXPECT_EQ(filter.connections_open(), 1);
    EXPECT_EQ(virus.connections_accepted(), 1);
    EXPECT_EQ(finish(), 0);
}

// The 204 that passes a request on is the filter server's good reply: the virus
// group's strict settings do not charge it, with one virus server or two. Its
// connection stays, unless the server said Connection: close.
TEST_F(ServingGroups, PassOnChargesNothingAndKeepsTheFilterConnection)
{
    const std::string closing = "ICAP/1.0 204 No Content\r\nConnection: close\r\nEncapsulated: null-body=0\r\n\r\n";
    struct pass_case_t {
        int virus_servers;
        bool close;
        int want_filter_connections;
    };
    const pass_case_t cases[] = {{1, false, 1}, {2, false, 1}, {1, true, 3}};
    for (const pass_case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.virus_servers) + " virus server(s)" + (c.close ? ", Connection: close" : ""));
        servers_.clear();
        icap_test_server_t& filter = add_server();
        if (c.close) {
            filter.set_default(icap_action_t::send(closing));
        }
        std::string config = std::string(kTraceAll) + kFilterOn + "main_used_virus on\n" +
                             "main_icap_v_connect_error on\nmain_icap_v_timeout_max 1\n" + filter_line(filter.port());
        for (int i = 0; i < c.virus_servers; i++) {
            config += virus_line(add_server().port());
        }
        ASSERT_NO_FATAL_FAILURE(start_serving(config, 1 + (size_t)c.virus_servers));
        for (uint32_t id = 1; id <= 3; id++) {
            EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(id, kGet11, 0)))),
                      wanted(id, {.result = 1, .icap_status = 204, .service = ICAP_SERVICE_VIRUS}));
        }
        size_t scanned = 0;
        for (size_t i = 1; i < servers_.size(); i++) {
            scanned += servers_[i]->reqmods().size();
        }
        EXPECT_EQ(scanned, 3u);
        // The probe's connection carries the requests.
        EXPECT_EQ(filter.connections_accepted(), c.want_filter_connections);
        EXPECT_EQ(finish(), 0);
        EXPECT_EQ(mail_log(), "");
        EXPECT_EQ(count_of(trace_text(), "server skip"), 0u);
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
    }
}

// One filter and one virus server: the virus server's rebuilt request names the
// same user as the filter server's.
TEST_F(ServingGroups, UserNameSurvivesThePassOn)
{
    icap_test_server_t& filter = add_server();
    icap_test_server_t& virus = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn +
                                              "main_used_virus on\nmain_used_ntlm on\n" + filter_line(filter.port()) +
                                              virus_line(virus.port()),
                                          2));
    parent_request_t r = http_request(1, kGet11, 0);
    r.username = "alice";
    r.dom = "CORP";
    EXPECT_EQ(parent_format_reply(serve(parent_build_request(r))),
              wanted(1, {.result = 1, .icap_status = 204, .service = ICAP_SERVICE_VIRUS}));
    ASSERT_EQ(filter.reqmods().size(), 1u);
    ASSERT_EQ(virus.reqmods().size(), 1u);
    icap_parts_t f, v;
    ASSERT_TRUE(icap_split(filter.reqmods()[0].bytes, &f));
    ASSERT_TRUE(icap_split(virus.reqmods()[0].bytes, &v));
    // "WINNT://CORP/alice"
    EXPECT_EQ(icap_header(f.icap_head, "X-Authenticated-User"), std::optional<std::string>("V0lOTlQ6Ly9DT1JQL2FsaWNl"));
    EXPECT_EQ(icap_header(v.icap_head, "X-Authenticated-User"), icap_header(f.icap_head, "X-Authenticated-User"));
    EXPECT_EQ(finish(), 0);
}

// A redirect to the filter's block page whose rest matches the database-update
// expression moves the request to the other server; with none left it is
// answered with 18. A block page that does not match is delivered.
TEST_F(ServingGroups, DatabaseUpdateBlockPageMovesTheRequest)
{
    auto redirect = [](const std::string& query) {
        std::string head =
            "HTTP/1.1 302 Found\r\nLocation: http://filter.example/cgi-bin/block.cgi?" + query + "\r\n\r\n";
        return "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, null-body=" + std::to_string(head.size()) + "\r\n\r\n" +
               head;
    };
    icap_test_server_t& a = add_server();
    icap_test_server_t& b = add_server();
    a.set_action(0, icap_action_t::send(redirect("reason=dbupdate")));
    a.set_action(1, icap_action_t::send(redirect("reason=dbupdate")));
    a.set_action(2, icap_action_t::send(redirect("cat=news")));
    b.set_action(1, icap_action_t::send(redirect("x=1&reason=dbupdate")));
    ASSERT_NO_FATAL_FAILURE(start_serving(two_filters(a.port(), b.port(), "icap_dbupdate_regex reason=dbupdate\n"), 2));

    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(1, kGet10)))),
              wanted(1, {.result = 1, .icap_status = 204, .http_connection = 1}));
    ASSERT_EQ(b.reqmods().size(), 1u);
    EXPECT_EQ(b.reqmods()[0].bytes.rfind(request_line(b.port(), "reqmod"), 0), 0u);
    EXPECT_EQ(from_encapsulated(b.reqmods()[0].bytes), from_encapsulated(a.reqmods()[0].bytes));

    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(2, kGet10)))),
              wanted_error(2, ICAP_ERR_DBUPDATE));
    EXPECT_EQ(b.reqmods().size(), 2u);

    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(3, kGet10)))),
              wanted(3, {.result = 2,
                         .icap_status = 200,
                         .http_status = 302,
                         .message = "HTTP/1.1 302 Found\r\nLocation: http://filter.example/cgi-bin/block.cgi?cat=news"
                                    "\r\nContent-Length: 0\r\n\r\n",
                         .http_connection = 1}));
    EXPECT_EQ(a.reqmods().size(), 3u);
    EXPECT_EQ(b.reqmods().size(), 2u);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(count_of(trace_text(), "ICAP_DBUPDATE\n"), 3u);
}

// Four requests at once, each answer held back for a while: the server's
// Max-Connections 1 keeps them on the one connection, without it more open.
TEST_F(ServingGroups, MaxConnectionsFromOptionsLimitsTheConnections)
{
    std::string answer = icap_reply_204();
    for (bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "Max-Connections 1" : "no Max-Connections");
        servers_.clear();
        icap_test_server_t& server = add_server(limited ? "Max-Connections: 1\r\n" : "");
        server.set_default(icap_action_t::send(answer, answer.size() - 1, 100));
        ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
        std::string burst;
        for (uint32_t id = 1; id <= 4; id++) {
            burst += parent_build_request(http_request(id, kGet11));
        }
        ASSERT_EQ(daemon().send(burst), PARENT_OK);
        std::set<int32_t> ids;
        for (int i = 0; i < 4; i++) {
            parent_reply_t r;
            ASSERT_EQ(daemon().read_reply(&r, kWaitMs), PARENT_OK) << "reply " << i;
            EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST);
            ids.insert(r.head.id);
        }
        EXPECT_EQ(ids.size(), 4u);
        if (limited) {
            EXPECT_EQ(server.connections_accepted(), 1);
        } else {
            EXPECT_GT(server.connections_accepted(), 1);
        }
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(ServingGroups, SequentialRequestsReuseTheOneConnection)
{
    icap_test_server_t& server = add_server();
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
    for (uint32_t id = 1; id <= 20; id++) {
        EXPECT_EQ(serve(parent_build_request(http_request(id, kGet11))).head.icap_status, 204) << id;
    }
    EXPECT_EQ(server.reqmods().size(), 20u);
    EXPECT_EQ(server.connections_accepted(), 1);
    EXPECT_EQ(finish(), 0);
}

TEST_F(ServingGroups, IcapConnectionCloseEndsTheConnectionAfterTheReply)
{
    icap_test_server_t& server = add_server();
    server.set_action(0, icap_action_t::send("ICAP/1.0 204 No Content\r\nConnection: close\r\n"
                                             "Encapsulated: null-body=0\r\n\r\n"));
    ASSERT_NO_FATAL_FAILURE(start_serving(std::string(kTraceAll) + kFilterOn + filter_line(server.port()), 1));
    EXPECT_EQ(parent_format_reply(serve(parent_build_request(http_request(1, kGet11)))),
              wanted(1, {.result = 1, .icap_status = 204}));
    EXPECT_TRUE(wait_until([&] { return server.connections_open() == 0; })) << "the connection stays open";
    EXPECT_EQ(serve(parent_build_request(http_request(2, kGet11))).head.icap_status, 204);
    ASSERT_EQ(server.reqmods().size(), 2u);
    EXPECT_EQ(server.reqmods()[1].conn, 2);
    EXPECT_EQ(finish(), 0);
}

TEST_F(ServingGroups, BurstOverFourServersIsAnsweredExactlyOnce)
{
    const uint32_t n = 1000;
    std::string config = std::string("icap_trace_mask error fatal\n") + kFilterOn;
    for (int i = 0; i < 4; i++) {
        config += filter_line(add_server().port());
    }
    ASSERT_NO_FATAL_FAILURE(start_serving(config, 4));
    std::string burst;
    for (uint32_t id = 1; id <= n; id++) {
        burst += parent_build_request(http_request(id, kGet11));
    }
    ASSERT_EQ(daemon().send(burst, 20000), PARENT_OK);
    std::map<int32_t, int> seen;
    for (uint32_t i = 0; i < n; i++) {
        parent_reply_t r;
        ASSERT_EQ(daemon().read_reply(&r, kWaitMs), PARENT_OK) << "reply " << i;
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST) << r.head.id;
        seen[r.head.id]++;
    }
    EXPECT_EQ(finish(), 0);
    std::string rest;
    EXPECT_EQ(daemon().read_to_eof(&rest, kWaitMs), PARENT_OK);
    EXPECT_EQ(rest.size(), 0u) << "replies beyond one per request";
    EXPECT_EQ(seen.size(), n);
    EXPECT_EQ(seen.begin()->first, 1);
    EXPECT_EQ(seen.rbegin()->first, (int32_t)n);
    for (const auto& [id, count] : seen) {
        EXPECT_EQ(count, 1) << "id " << id;
    }
    size_t total = 0;
    for (const auto& s : servers_) {
        EXPECT_GT(s->reqmods().size(), 0u);
        total += s->reqmods().size();
    }
    EXPECT_EQ(total, n);
}

// The parent channel of the running daemon: framing of messages on standard
// input, error replies on standard output, back-pressure, signals and title.
// Requests to a group that is not in use are answered at once with an error
// reply, which gives replies without any ICAP server.
#include <csignal>
#include <cstring>
#include <set>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process_fixture.h"
#include "tests/kit/icap_test_server.h"

namespace {

const char* kTraceAll = "icap_trace_mask info error debug fatal icapsv\n";

}  // namespace

class ParentChannel : public ProcessFixture {
protected:
    // Reads one reply and expects exactly the 48-byte error record.
    void expect_error(uint32_t id, int32_t result, int32_t service)
    {
        std::string got;
        ASSERT_EQ(daemon().read_exact(&got, ICAP_REPLY_SIZE, kWaitMs), PARENT_OK);
        EXPECT_EQ(got, error_reply(id, result, service));
    }
};

TEST_F(ParentChannel, GroupNotInUseIsAnsweredByKindAndSwitch)
{
    struct {
        const char* config;
        int32_t kind;
        int32_t result;
        int32_t service;
    } cases[] = {
        {"", 0, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER},
        {"", 2, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER},
        {"", 1, ICAP_ERR_NO_SERVER, ICAP_SERVICE_VIRUS},
        {"", 3, ICAP_ERR_NO_SERVER, ICAP_SERVICE_VIRUS},
        {"main_icap_connect_error on\n", 0, ICAP_ERR_SKIP, ICAP_SERVICE_FILTER},
        {"main_icap_connect_error on\n", 1, ICAP_ERR_NO_SERVER, ICAP_SERVICE_VIRUS},
        {"main_icap_v_connect_error on\n", 3, ICAP_ERR_SKIP, ICAP_SERVICE_VIRUS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " kind " + std::to_string(c.kind));
        ASSERT_NO_FATAL_FAILURE(start(c.config));
        ASSERT_EQ(daemon().send(request(40 + (uint32_t)c.kind, c.kind)), PARENT_OK);
        ASSERT_NO_FATAL_FAILURE(expect_error(40 + (uint32_t)c.kind, c.result, c.service));
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(ParentChannel, TwoMessagesInOneWriteAreBothAnsweredInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    ASSERT_EQ(daemon().send(request(1, 0) + request(2, 1)), PARENT_OK);
    ASSERT_NO_FATAL_FAILURE(expect_error(1, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
    ASSERT_NO_FATAL_FAILURE(expect_error(2, ICAP_ERR_NO_SERVER, ICAP_SERVICE_VIRUS));
    EXPECT_EQ(finish(), 0);
}

TEST_F(ParentChannel, SplitMessageIsTakenWhenItsLastByteArrives)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    std::string m = request(7, 0, kGet, "a body of some bytes");
    // Cuts inside the length field, at five bytes, inside the head and the text.
    size_t cuts[] = {2, 5, 60, 120, m.size() - 1, m.size()};
    size_t at = 0;
    for (size_t cut : cuts) {
        ASSERT_EQ(daemon().send(m.substr(at, cut - at)), PARENT_OK);
        at = cut;
        if (cut < m.size()) {
            parent_reply_t r;
            ASSERT_EQ(daemon().read_reply(&r, 150), PARENT_TIMEOUT) << "answered after " << cut << " bytes";
        }
    }
    ASSERT_NO_FATAL_FAILURE(expect_error(7, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
    EXPECT_EQ(finish(), 0);
}

TEST_F(ParentChannel, ShortHttpTextGetsNoReplyAndDoesNotBlockTheNext)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    std::string sixteen = "GET / HTTP/1.0\r\n";
    ASSERT_EQ(sixteen.size(), 16u);
    ASSERT_EQ(daemon().send(request(1, 0, sixteen) + request(2, 0, sixteen + "\n")), PARENT_OK);
    ASSERT_NO_FATAL_FAILURE(expect_error(2, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
    EXPECT_EQ(finish(), 0);
    std::string rest;
    EXPECT_EQ(daemon().read_to_eof(&rest, kWaitMs), PARENT_OK);
    EXPECT_EQ(rest.size(), 0u);
    EXPECT_NE(trace_text().find("short headerlen: 16\n"), std::string::npos);
}

// The head is parsed only once a server was chosen, so this needs a server.
TEST_F(ParentChannel, MalformedRequestLineIsAnsweredWithTen)
{
    icap_test_server_t server;
    ASSERT_EQ(server.start(), 0);
    ASSERT_NO_FATAL_FAILURE(start(std::string(kTraceAll) + "main_used_icapfilter on\n" + "icap_servers 127.0.0.1 " +
                                  std::to_string(server.port()) + " reqmod 4 0 1 off off 0 off off off\n"));
    ASSERT_EQ(daemon().send(request(3, 0, "GET\r\n\r\nxxxxxxxxxxxxxx")), PARENT_OK);
    ASSERT_NO_FATAL_FAILURE(expect_error(3, ICAP_ERR_REQUEST, ICAP_SERVICE_FILTER));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(server.reqmods().size(), 0u);
}

// 3000 error replies are three times what the pipe holds, and 48 does not
// divide its size: writes stop inside a record and must resume there.
TEST_F(ParentChannel, RepliesQueuedBehindAFullPipeArriveIntact)
{
    ASSERT_NO_FATAL_FAILURE(start("icap_trace_mask error fatal\n"));
    const uint32_t n = 3000;
    std::string all, want;
    for (uint32_t id = 1; id <= n; id++) {
        int32_t kind = (int32_t)(id % 4);
        all += request(id, kind);
        want += error_reply(id, ICAP_ERR_NO_SERVER, kind == 0 || kind == 2 ? 16 : 17);
    }
    ASSERT_EQ(daemon().send(all, 20000), PARENT_OK);
    usleep(300 * 1000);  // the daemon now sits on a full pipe
    std::string got;
    ASSERT_EQ(daemon().read_exact(&got, want.size(), 20000), PARENT_OK);
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    EXPECT_EQ(finish(), 0);
    std::string rest;
    EXPECT_EQ(daemon().read_to_eof(&rest, kWaitMs), PARENT_OK);
    EXPECT_EQ(rest.size(), 0u);
}

TEST_F(ParentChannel, SighupIsTracedAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    // A reply proves the loop runs, so the handlers are in place.
    ASSERT_EQ(daemon().send(request(1, 0)), PARENT_OK);
    ASSERT_NO_FATAL_FAILURE(expect_error(1, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
    daemon().signal(SIGHUP);
    ASSERT_EQ(daemon().send(request(2, 0)), PARENT_OK);
    ASSERT_NO_FATAL_FAILURE(expect_error(2, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(trace_text().find("zudid: signum=1\n"), std::string::npos);
}

// A proxy may signal the daemon as soon as it has confirmed its start: the
// handlers must already be in place. With handlers installed after the
// confirmation about one try in five died, so fifty tries catch that.
TEST_F(ParentChannel, SignalRightAfterTheConfirmationIsTracedAndChangesNothing)
{
    for (int i = 0; i < 50; i++) {
        int sig = i % 2 == 0 ? SIGHUP : SIGUSR1;
        SCOPED_TRACE("try " + std::to_string(i) + ", signal " + std::to_string(sig));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
        daemon().signal(sig);
        ASSERT_EQ(daemon().send(request(1, 0)), PARENT_OK);
        std::string got;
        ASSERT_EQ(daemon().read_exact(&got, ICAP_REPLY_SIZE, kWaitMs), PARENT_OK)
            << "no reply; exit code " << wait_exit();
        EXPECT_EQ(got, error_reply(1, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
        ASSERT_EQ(finish(), 0);
        EXPECT_NE(trace_text().find("zudid: signum=" + std::to_string(sig) + "\n"), std::string::npos);
    }
}

TEST_F(ParentChannel, SigpipeInDefaultModeEndsWith255WithoutShutdownLine)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    ASSERT_EQ(daemon().send(request(1, 0)), PARENT_OK);
    ASSERT_NO_FATAL_FAILURE(expect_error(1, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
    // The next reply is written into a pipe nobody reads any more.
    daemon().close_stdout();
    ASSERT_EQ(daemon().send(request(2, 0)), PARENT_OK);
    EXPECT_EQ(wait_exit(), 255);
    EXPECT_EQ(trace_text().find("zeb-zudid: shutting down"), std::string::npos);
}

TEST_F(ParentChannel, ProcessTitleIsReplaced)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    ASSERT_EQ(daemon().send(request(1, 0)), PARENT_OK);
    ASSERT_NO_FATAL_FAILURE(expect_error(1, ICAP_ERR_NO_SERVER, ICAP_SERVICE_FILTER));
    std::string cmdline = read_file("/proc/" + std::to_string(daemon().pid()) + "/cmdline");
    EXPECT_EQ(std::string(cmdline.c_str()), "(tolv_zudid)");
    EXPECT_EQ(cmdline.find(dir_), std::string::npos);  // the configuration path is gone
    EXPECT_EQ(finish(), 0);
}

// With room for two requests, the rest wait in the input buffer and are
// taken as replies free the pool; none is lost or answered early.
TEST_F(ParentChannel, FullEventPoolHoldsMessagesUntilThereIsRoom)
{
    icap_test_server_t server;
    std::string answer = icap_reply_204();
    server.set_default(icap_action_t::send(answer, answer.size() - 1, 200));
    ASSERT_EQ(server.start(), 0);
    ASSERT_NO_FATAL_FAILURE(start(std::string(kTraceAll) + "icap_max_event_num 2\nmain_used_icapfilter on\n" +
                                  "icap_servers 127.0.0.1 " + std::to_string(server.port()) +
                                  " reqmod 4 0 1 off off 0 off off off\n"));
    std::string all;
    for (uint32_t id = 1; id <= 5; id++) {
        all += request(id, 2);
    }
    ASSERT_EQ(daemon().send(all), PARENT_OK);
    std::set<int32_t> ids;
    for (int i = 0; i < 5; i++) {
        parent_reply_t r;
        ASSERT_EQ(daemon().read_reply(&r, kWaitMs), PARENT_OK) << "reply " << i;
        EXPECT_EQ(r.head.result, ICAP_RESULT_REQUEST);
        EXPECT_EQ(r.head.icap_status, 204);
        ids.insert(r.head.id);
    }
    EXPECT_EQ(ids, (std::set<int32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(server.reqmods().size(), 5u);
    EXPECT_EQ(finish(), 0);
}

// Standard input is not polled for data while the pool is full, yet the
// parent's hang-up still ends the process.
TEST_F(ParentChannel, HangUpIsSeenWhileThePoolIsFull)
{
    icap_test_server_t server;
    server.set_default(icap_action_t::silent());
    ASSERT_EQ(server.start(), 0);
    ASSERT_NO_FATAL_FAILURE(start(std::string(kTraceAll) + "icap_max_event_num 1\nmain_used_icapfilter on\n" +
                                  "icap_servers 127.0.0.1 " + std::to_string(server.port()) +
                                  " reqmod 4 0 1 off off 0 off off off\n"));
    ASSERT_EQ(daemon().send(request(1, 2) + request(2, 2) + request(3, 2)), PARENT_OK);
    ASSERT_TRUE(server.wait_for(1, kWaitMs));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(server.reqmods().size(), 1u);
}

// The daemon as a process: command line, start-up confirmation, exit statuses.
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process_fixture.h"

namespace {

// Turns on every trace level these tests look for; the line is a complete configuration on its
// own, since it names no server group.
const char* kTraceAll = "icap_trace_mask info error debug fatal icapsv\n";

// Builds the daemon's message on standard output: a four-byte count in the machine's own byte
// order, then the text without a terminating zero.
std::string length_prefixed(const std::string& text)
{
    int32_t n = (int32_t)text.size();
    return std::string((const char*)&n, 4) + text;
}

}  // namespace

class DaemonStartup : public ProcessFixture {};

TEST_F(DaemonStartup, WrongArgumentCountIsRefused)
{
    std::string config = write_config("main_used_icapfilter off\n");
    // No argument, then two: the daemon takes exactly one, the configuration path, and even a
    // valid file given twice is refused.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {config, config}}) {
        SCOPED_TRACE(args.size());
        parent_client_t& d = spawn_args(args);
        std::string out;
        ASSERT_EQ(d.read_to_eof(&out, kWaitMs), PARENT_OK);
        EXPECT_EQ(out, length_prefixed("zeb-zudid process no argument"));
        // Four bytes of count plus 29 of text, 33 in all, so nothing may follow the message.
        EXPECT_EQ(out.size(), 4u + 29u);
        // An exit status keeps only its low eight bits, so -1 would also be seen as 255.
        EXPECT_EQ(wait_exit(), 255);
    }
}

TEST_F(DaemonStartup, FailedStartUpIsExplainedAndTraced)
{
    // What stands at the configuration path when the daemon starts: nothing, a directory, or a
    // file with the case's text.
    enum class Given { Missing, Directory, Text };
    struct {
        const char* name;
        Given given;
        std::string config;
        const char* trace;
    } cases[] = {
        {"unreadable configuration", Given::Missing, "", "configuration file open err\n"},
        // Opens and locks, then fails to read: not an empty configuration.
        {"configuration is a directory", Given::Directory, "", "configuration file open err\n"},
        {"filter group without server", Given::Text, std::string(kTraceAll) + "main_used_icapfilter on\n",
         "no icap server\n"},
        {"virus group without server", Given::Text, std::string(kTraceAll) + "main_used_virus on\n",
         "no icap server2\n"},
        {"rejected line", Given::Text, "icap_socket_timer 1 2\n", "configuration file invalid parameter\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty directory: a configuration left behind would spoil the missing
        // one, and an older trace could satisfy the searches below.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directory(dir_);
        std::string config = c.given == Given::Text ? write_config(c.config) : path("zudid.conf");
        if (c.given == Given::Directory) {
            std::filesystem::create_directory(config);
        }
        parent_client_t& d = spawn_args({config});
        std::string out;
        ASSERT_EQ(d.read_to_eof(&out, kWaitMs), PARENT_OK);
        // The parent gets the same text whatever went wrong; the cause is found only in the trace,
        // even in cases whose configuration sets no trace mask.
        EXPECT_EQ(out, length_prefixed("zeb-zudid process initialize err"));
        EXPECT_EQ(wait_exit(), 255);
        std::string trace = trace_text();
        EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
        EXPECT_NE(trace.find("zeb-zudid process initialize err\n"), std::string::npos);
        EXPECT_NE(trace.find("zeb-zudid: shutting down...\n"), std::string::npos);
    }
}

TEST_F(DaemonStartup, BothGroupsOffStartsAndEndsAtEndOfInput)
{
    parent_client_t& d = spawn_args({write_config(kTraceAll)});
    std::string raw;
    ASSERT_EQ(d.read_exact(&raw, 4, kWaitMs), PARENT_OK);
    // A zero count with no text confirms the start, where a failed start sends a positive count
    // and its message.
    EXPECT_EQ(raw, std::string(4, '\0'));
    pid_t pid = d.pid();
    EXPECT_EQ(finish(), 0);
    std::string rest;
    EXPECT_EQ(d.read_to_eof(&rest, kWaitMs), PARENT_OK);
    EXPECT_EQ(rest, "");
    std::string trace = trace_text();
    EXPECT_NE(trace.find("zeb-zudid: start (pid=" + std::to_string(pid) + ")\n"), std::string::npos);
    // The number is the count of unprocessed input bytes, 0 here because no message was begun.
    EXPECT_NE(trace.find("normal termination(off:0)\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("zeb-zudid: shutting down...\n"), std::string::npos);
}

// Whatever umask the proxy passes on, others may read the trace but not write it.
TEST_F(DaemonStartup, TraceFileIsCreatedWithMode0644UnderUmaskZero)
{
    std::string config = write_config(kTraceAll);
    // A child inherits the umask, so it is zero only around the spawn. With nothing masked out,
    // 0644 must come from the daemon itself.
    mode_t saved = umask(0);
    parent_client_t& d = spawn_args({config});
    umask(saved);
    std::string text;
    ASSERT_EQ(d.read_confirm(&text, kWaitMs), PARENT_OK) << text;
    EXPECT_EQ(finish(), 0);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
        if (e.path().filename().string().rfind("icap", 0) == 0) {
            struct stat st;
            ASSERT_EQ(stat(e.path().c_str(), &st), 0);
            // The mask drops the file type bits and keeps the permissions.
            EXPECT_EQ(st.st_mode & 0777, 0644u) << e.path() << " has mode " << std::oct << st.st_mode;
            files++;
        }
    }
    // Without this count the test would pass when no trace file was found at all.
    EXPECT_EQ(files, 1);
}

TEST_F(DaemonStartup, TraceMaskOffWritesNothingAfterStartUp)
{
    ASSERT_NO_FATAL_FAILURE(start("main_used_icapfilter off\n"));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(trace_text().find("normal termination"), std::string::npos);
}

TEST_F(DaemonStartup, EndOfInputInsideAMessageReportsTheHeldBytes)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    // Ten bytes cut a message short, so the trace must report off:10, yet the exit status stays 0.
    ASSERT_EQ(daemon().send(request(1, 0).substr(0, 10)), PARENT_OK);
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(trace_text().find("normal termination(off:10)\n"), std::string::npos);
}

TEST_F(DaemonStartup, ZeroLengthEndsWithStatusZeroAndNoReply)
{
    ASSERT_NO_FATAL_FAILURE(start(kTraceAll));
    // Whatever follows a zero length is never taken as a request.
    ASSERT_EQ(daemon().send(std::string(4, '\0') + request(1, 0)), PARENT_OK);
    EXPECT_EQ(wait_exit(), 0);
    std::string out;
    EXPECT_EQ(daemon().read_to_eof(&out, kWaitMs), PARENT_OK);
    EXPECT_EQ(out, "");
    // The exit status matches an ordinary end of input; this trace line is what tells the two
    // apart.
    EXPECT_NE(trace_text().find(">>> stdin: xxxx fatal err\n"), std::string::npos);
}

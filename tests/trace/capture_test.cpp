// The shared test helper must isolate the trace file, mail log and syslog.
#include <gtest/gtest.h>
#include <syslog.h>

#include "support/trace_capture.h"

// Checks the redirection by tracing inside a scope and reading back the file, mail log and syslog
// entries. Leaving the scope runs the capture's destructor, after which the folder must be gone
// and the trace closed.
TEST(TraceCapture, RedirectsTraceMailAndSyslogIntoItsFolder)
{
    // Copied out because cap.dir dies with the object before the folder is looked for.
    std::string dir;
    {
        TraceCapture cap;
        dir = cap.dir;
        EXPECT_EQ(std::string(trace_dir()), cap.dir);
        EXPECT_EQ(std::string(trace_file_name()).rfind(cap.dir + "/icap", 0), 0u);
        trace(DEBUG, "one %d\n", 1);
        EXPECT_EQ(cap.fresh(), "one 1\n");
        trace(INFO, "two\n");
        EXPECT_EQ(cap.fresh(), "two\n");
        EXPECT_EQ(cap.text(), "one 1\ntwo\n");
        ASSERT_EQ(TraceMailLog("123 line\n"), 0);
        EXPECT_EQ(cap.mail(), "123 line\n");
        zz_syslog(LOG_DEBUG, "[LV1]:Conf Err - %s", "x");
        ASSERT_EQ(cap.syslog_lines.size(), 1u);
        EXPECT_EQ(cap.syslog_lines[0].first, LOG_DEBUG);
        EXPECT_EQ(cap.syslog_lines[0].second, "[LV1]:Conf Err - x");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(trace_fileno(), -1);
}

// Trace file behaviour: levels and buffering, the day change and the size guard
// driven through the clock seam, the time prefix and the mail log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "support/trace_capture.h"

namespace {

struct timeval fake_now;
int fake_clock(struct timeval* tv)
{
    *tv = fake_now;
    return 0;
}
int broken_clock(struct timeval*)
{
    errno = EINVAL;
    return -1;
}

// Epoch seconds of a local date and time, so tests hold in any time zone.
time_t local_time(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

int weekday_of(time_t t)
{
    struct tm tm;
    localtime_r(&t, &tm);
    return tm.tm_wday;
}

std::string weekday_file(const TraceCapture& cap, time_t t)
{
    return cap.dir + "/icap" + std::to_string(weekday_of(t)) + ".log";
}

off_t file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void write_file(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Creates a sparse file of the given size: no disk blocks are written.
void sparse_file(const std::string& path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

int open_fd_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}

// A capture whose clock stands at a fixed local time chosen by the test.
struct TraceAt : ::testing::Test {
    TraceCapture cap;
    time_t start = local_time(2026, 3, 10, 23, 59, 59);

    void SetUp() override
    {
        g_clock = fake_clock;
        fake_now = {start, 500000};
        trace_reset();
        trace_open(0xffffffff);
    }
    // Raw file contents without flushing the stream.
    std::string on_disk() { return TraceCapture::read_file(trace_file_name()); }
};

}  // namespace

TEST_F(TraceAt, OpensTheLocalWeekdayFileForAppending)
{
    trace_close();
    write_file(weekday_file(cap, start), "old\n");
    trace_reset();
    trace_open(0xffffffff);
    EXPECT_EQ(std::string(trace_file_name()), weekday_file(cap, start));
    trace(ERROR, "new\n");
    EXPECT_EQ(on_disk(), "old\nnew\n");
}

TEST_F(TraceAt, SetTimeFormatsPrefixStoresSecondsAndKeepsErrno)
{
    time_t secs = 0;
    errno = ENOSPC;
    trace_set_time(&secs);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(secs, start);
    EXPECT_STREQ(g_timestr, "23:59:59.500: ");
    trace(ERROR, "a %s\n", "b");
    trace_raw(ERROR, "raw\n");
    EXPECT_EQ(on_disk(), "23:59:59.500: a b\nraw\n");
}

TEST_F(TraceAt, FailingClockChangesNothing)
{
    trace_set_time(nullptr);
    g_clock = broken_clock;
    time_t secs = 42;
    errno = EAGAIN;
    trace_set_time(&secs);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(secs, 42);
    EXPECT_STREQ(g_timestr, "23:59:59.500: ");
    EXPECT_EQ(clock_now(), 0);
}

TEST_F(TraceAt, FirstLineAfterMidnightTruncatesNextWeekdayFile)
{
    time_t next = start + 1;
    ASSERT_NE(weekday_of(next), weekday_of(start));
    write_file(weekday_file(cap, next), "last week\n");
    trace_set_time(nullptr);
    trace(DEBUG, "before midnight\n");

    fake_now = {next, 7000};
    trace_set_time(nullptr);
    EXPECT_STREQ(g_timestr, "00:00:00.007: ");
    trace(ERROR, "after midnight\n");

    EXPECT_EQ(TraceCapture::read_file(weekday_file(cap, start)), "23:59:59.500: before midnight\n");
    EXPECT_EQ(TraceCapture::read_file(weekday_file(cap, next)), "00:00:00.007: after midnight\n");

    // later the same day nothing is reopened
    fake_now = {next + 3600, 0};
    trace_set_time(nullptr);
    trace(ERROR, "an hour later\n");
    EXPECT_THAT(TraceCapture::read_file(weekday_file(cap, next)),
                ::testing::EndsWith("after midnight\n01:00:00.000: an hour later\n"));
}

// Others may read the trace but never write it, whatever umask the proxy passes on:
// both the first opening and the day change create the file 0644.
TEST_F(TraceAt, FilesAreCreatedWithMode0644UnderUmaskZero)
{
    trace_reset();
    // Files made before under the usual umask would keep their mode.
    unlink(weekday_file(cap, start).c_str());
    unlink(weekday_file(cap, start + 1).c_str());
    mode_t saved = umask(0);
    trace_open(0xffffffff);
    fake_now = {start + 1, 0};
    trace_set_time(nullptr);
    umask(saved);
    for (time_t t : {start, start + 1}) {
        struct stat st;
        ASSERT_EQ(stat(weekday_file(cap, t).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << weekday_file(cap, t) << " has mode " << std::oct << st.st_mode;
    }
}

TEST_F(TraceAt, LevelsBufferingAndFlush)
{
    trace(DEBUG, "debug\n");
    trace(INFO, "info\n");
    EXPECT_EQ(on_disk(), "");  // fully buffered
    trace(ERROR, "error\n");
    EXPECT_EQ(on_disk(), "debug\ninfo\nerror\n");

    for (uint32_t flushing : {FATAL, ERROR, ICAPSV, CACHESV}) {
        SCOPED_TRACE(flushing);
        trace(DEBUG, "x\n");
        trace(flushing, "y\n");
        EXPECT_THAT(on_disk(), ::testing::EndsWith("x\ny\n"));
    }
}

TEST_F(TraceAt, MaskFiltersLinesAndMaskZeroNeverFlushes)
{
    trace_open(ERROR | DEBUG);
    trace(INFO, "info\n");
    trace(DEBUG, "debug\n");
    trace(ERROR, "error\n");
    EXPECT_EQ(on_disk(), "debug\nerror\n");

    trace(DEBUG, "pending\n");
    g_trace_mask = 0;
    trace(ERROR, "e\n");
    trace(FATAL | ICAPSV, "f\n");
    trace_dump(ICAPSV, "abc", 3, "<<< t\n");
    EXPECT_EQ(on_disk(), "debug\nerror\n");  // nothing written, the pending line not flushed
    trace_flush();
    EXPECT_EQ(on_disk(), "debug\nerror\npending\n");
}

// A text without a line end is ended by the writer, so the next line starts a
// line of its own; a text that has one keeps it, and nothing else changes.
TEST_F(TraceAt, EveryLineEndsWithALineEnd)
{
    const std::string long_text(5000, 'L');  // longer than any formatting buffer
    struct {
        std::function<void()> write;
        std::string expected;
    } cases[] = {
        {[] { trace(DEBUG, "icap_search_server(%s): total=%d weight=%d", "10.0.0.1", 3, 1); },
         "icap_search_server(10.0.0.1): total=3 weight=1\n"},
        {[] { trace(DEBUG, "%s", "icap_trace_mask pn"); }, "icap_trace_mask pn\n"},
        {[] { trace(DEBUG, "%s", "already ended\n"); }, "already ended\n"},
        {[] { trace(DEBUG, "crlf\r\n"); }, "crlf\r\n"},
        {[] { trace(DEBUG, "two\nlines"); }, "two\nlines\n"},
        {[] { trace(DEBUG, "%s", ""); }, ""},  // nothing written, no empty line
        {[&] { trace(DEBUG, "%s", long_text.c_str()); }, long_text + "\n"},
        {[&] { trace(DEBUG, "%s\n", long_text.c_str()); }, long_text + "\n"},
        {[] { trace_raw(DEBUG, "raw"); }, "raw\n"},
        {[] { trace_raw(DEBUG, "%s", ""); }, ""},
        {[] { trace_dump(ICAPSV, "hi", 2, "<<< title"); },
         "<<< title\n    00000000: 6869                                | hi\n"},
        {[] { trace_dump(ICAPSV, nullptr, 0, "<<< %s", "no data"); }, "<<< no data\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 60));
        g_timestr[0] = '\0';
        std::string before = on_disk();
        c.write();
        trace(ERROR, "next\n");
        EXPECT_EQ(on_disk().substr(before.size()), c.expected + "next\n");
    }
    // With the time prefix, the glued case of old: two lines, each with its prefix.
    trace_set_time(nullptr);
    std::string before = on_disk();
    trace(DEBUG, "icap_search_server(%s): total=%d weight=%d", "10.0.0.2", 1, 1);
    trace(INFO, "icap_search_server: restore check(%s, %d)\n", "10.0.0.2", 1344);
    trace_flush();
    EXPECT_EQ(on_disk().substr(before.size()),
              "23:59:59.500: icap_search_server(10.0.0.2): total=1 weight=1\n"
              "23:59:59.500: icap_search_server: restore check(10.0.0.2, 1344)\n");
}

TEST_F(TraceAt, ClosedStreamWritesNothingUntilReopened)
{
    trace(ERROR, "one\n");
    trace_close();
    EXPECT_EQ(trace_fileno(), -1);
    trace(ERROR, "lost\n");
    trace_set_time(nullptr);  // same day: stays closed
    trace(ERROR, "lost too\n");
    trace_open(0xffffffff);
    EXPECT_GE(trace_fileno(), 0);
    trace_raw(ERROR, "two\n");
    EXPECT_EQ(on_disk(), "one\ntwo\n");
}

TEST_F(TraceAt, SizeGuardTruncatesOnlyPastTheLimit)
{
    const std::string path = weekday_file(cap, start);
    trace_reset();
    sparse_file(path, TRACE_MAX_FILE_SIZE);
    trace_open(0xffffffff);  // exactly at the limit: appended to
    trace_size_guard();
    EXPECT_EQ(file_size(path), TRACE_MAX_FILE_SIZE);
    trace(ERROR, "x\n");
    EXPECT_EQ(file_size(path), TRACE_MAX_FILE_SIZE + 2);
    trace_size_guard();  // now past it
    EXPECT_EQ(file_size(path), 0);
    trace(ERROR, "fresh\n");
    EXPECT_EQ(on_disk(), "fresh\n");
}

TEST_F(TraceAt, FirstOpeningTruncatesAnOversizedFile)
{
    const std::string path = weekday_file(cap, start);
    trace_reset();
    sparse_file(path, TRACE_MAX_FILE_SIZE + 1);
    trace_open(0xffffffff);
    EXPECT_EQ(file_size(path), 0);
    trace(ERROR, "fresh\n");
    EXPECT_EQ(on_disk(), "fresh\n");
}

TEST_F(TraceAt, MissingFolderLeavesTracingOff)
{
    setenv("ZEB_ZUDID_TRACE_DIR", (cap.dir + "/missing").c_str(), 1);
    trace_reset();
    EXPECT_EQ(trace_open(0xffffffff), 0);
    EXPECT_EQ(trace_fileno(), -1);
    trace(ERROR, "nowhere\n");
    trace_dump(ERROR, "x", 1, "t\n");
    trace_size_guard();
    trace_set_time(nullptr);  // same day: no new attempt
    EXPECT_EQ(trace_fileno(), -1);
}

TEST(TraceMailLog, AppendsWholeLinesAndClosesOnEveryPath)
{
    TraceCapture cap;
    int fds = open_fd_count();
    ASSERT_EQ(TraceMailLog("1700000000 [zeb-zudid]Down:server skip(10.0.0.1:1344)\n"), 0);
    ASSERT_EQ(TraceMailLog("1700000001 [zeb-zudid]Success:server restore(10.0.0.1:1344)\n"), 0);
    EXPECT_EQ(cap.mail(),
              "1700000000 [zeb-zudid]Down:server skip(10.0.0.1:1344)\n"
              "1700000001 [zeb-zudid]Success:server restore(10.0.0.1:1344)\n");
    struct stat st;
    ASSERT_EQ(stat(cap.mail_path().c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(open_fd_count(), fds);

    setenv("ZEB_ZUDID_MAIL_LOG", (cap.dir + "/no/such/dir/log").c_str(), 1);
    EXPECT_LT(TraceMailLog("x\n"), 0);  // open fails
    setenv("ZEB_ZUDID_MAIL_LOG", "/dev/full", 1);
    EXPECT_LT(TraceMailLog("x\n"), 0);  // open succeeds, write fails
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(TraceSeams, ClockAndSyslogGoThroughTheirPointers)
{
    TraceCapture cap;
    g_clock = fake_clock;
    fake_now = {1234567, 890};
    struct timeval tv;
    ASSERT_EQ(clock_gettimeofday(&tv), 0);
    EXPECT_EQ(tv.tv_usec, 890);
    EXPECT_EQ(clock_now(), 1234567);

    std::string long_text(3000, 'z');
    zz_syslog(3, "%d:%s", 7, long_text.c_str());
    ASSERT_EQ(cap.syslog_lines.size(), 1u);
    EXPECT_EQ(cap.syslog_lines[0].first, 3);
    EXPECT_EQ(cap.syslog_lines[0].second.rfind("7:zzz", 0), 0u);  // cut to the buffer, not overrun
}

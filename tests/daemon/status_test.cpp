// The status file: its text follows the Prometheus exposition format, and writing
// it is atomic, at most once a second, at least once a heartbeat, symlink-safe and
// never fatal; %p names a file per daemon, and an orderly end removes it.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "icap/stats.h"
#include "support/server_table.h"
#include "support/trace_capture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Drives the status writer with times passed in as arguments, so no test has to sleep. Tests set
// the global counters and two server entries directly. They then check either the text
// status_format returns for a given second, or the file that status_file_tick writes and
// status_file_close removes. A replaced file is recognised by its changed inode number.
// Configuration, pools, counters and writer state are process-wide, which is why the fixture
// resets them around the tests. The literal 17000000xx values expected in the text are offsets
// from this base time.
constexpr time_t NOW = 1700000000;

class StatusFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The state reset here outlives a single test, so counters, servers or a last write left
        // by an earlier test would otherwise change what this one sees.
        config_reset();
        icap_pools_reset();
        icap_stats_reset();
        status_reset();
        g_used_icap_filter = 1;
        g_used_icap_virus = 1;
        filter = test_server_add(0, "10.0.0.1", "reqmod", 1344);
        // The service name holds a quote and a backslash on purpose: av"scan\x must appear in a
        // label as av\"scan\\x.
        virus = test_server_add(1, "10.0.0.2", "av\"scan\\x", 1345);
        dir = cap.dir + "/status";
        // A folder apart from cap.dir lets a test count every entry the writer leaves behind.
        std::filesystem::create_directory(dir);
        file = dir + "/zz.prom";
    }
    void TearDown() override
    {
        status_reset();
        config_reset();
    }

    void configure(const std::string& path)
    {
        // The global owns a heap string that is released with free, so the new path has to come
        // from strdup and not from the std::string's own buffer.
        free(g_icap_status_file);
        g_icap_status_file = strdup(path.c_str());
    }

    // Gives an empty string when the file cannot be opened, so a missing file fails a content
    // check instead of stopping the test.
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Tells a replaced file from an untouched one: a new file renamed into place has another
    // inode, because the old one still exists while the new one is written. 0 means there is no
    // file.
    static ino_t inode(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }

    TraceCapture cap;
    icap_server_t* filter = nullptr;
    icap_server_t* virus = nullptr;
    std::string dir, file;
};

TEST_F(StatusFile, TextFollowsTheExpositionFormat)
{
    filter->stats.sent = 7;
    filter->tls_flags = SV_TLS;
    // Five days are 432000 seconds, which gives the 1700432000 expected for the certificate below.
    filter->cert_expiry = NOW + (time_t)5 * 86400;
    filter->stats.failures[ICAP_ERR_TIMEOUT] = 2;
    filter->stats.failures[21] = 1;  // an unusual code appears once seen
    // A restore time still ahead of NOW is what makes this server count as out of service.
    virus->restore = NOW + 30;
    g_daemon_stats.received = 9;
    size_t len = 0;
    const char* formatted = status_format(NOW, &len);
    std::string text(formatted, len);

    // Group 1 is the metric name, group 2 the optional label block and the last group the value.
    // The block ends at the first closing brace, so a brace inside a label value would not match.
    std::regex sample(R"(^([a-z_]+)(\{[^}]*\})? (-?[0-9.]+|NaN)$)");
    // A label value is a run of characters other than quote, backslash and newline, or one of the
    // three escapes; a lone backslash fails the match.
    std::regex labels_re(R"re(\{[a-z_]+="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-z_]+="(?:[^"\\\n]|\\[\\"n])*")*\})re");
    // The closing brace is left off so that the same prefix serves samples with the pid alone and
    // samples with more labels after it.
    const std::string pid = "{pid=\"" + std::to_string((long)getpid()) + "\"";
    std::map<std::string, std::string> types;
    std::set<std::string> seen;
    std::istringstream lines(text);
    std::string line, last, last_family;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        // Kept for every line, skipped ones included, so that the check after the loop proves the
        // EOF mark is the very last line.
        last = line;
        std::smatch m;
        if (line.rfind("# HELP ", 0) == 0 || line == "# EOF") {
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream t(line.substr(7));
            std::string name, type;
            t >> name >> type;
            EXPECT_TRUE(types.emplace(name, type).second) << "family declared twice";
            EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram");
            // Holds in both directions: counters must end in _total and nothing else may. The size
            // test comes first because size() - 6 would wrap around on a shorter name.
            EXPECT_EQ(type == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total");
            EXPECT_EQ(name.rfind("zeb_zudid_", 0), 0u);
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, sample));
        // A histogram's samples are its name with _bucket, _sum or _count.
        std::string family = std::regex_replace(m[1].str(), std::regex("_(bucket|sum|count)$"), "");
        // The stripped name counts only if it was declared as a histogram; otherwise a plain
        // metric that happens to end in _count would be looked up under the wrong family.
        if (!types.count(family) || types[family] != "histogram") {
            family = m[1];
        }
        ASSERT_TRUE(types.count(family)) << "sample before its TYPE line";
        // Samples of one family stay together.
        EXPECT_TRUE(seen.insert(family).second || last_family == family);
        last_family = family;
        std::string labels = m[2];
        // Every sample tells its daemon apart.
        EXPECT_EQ(labels.rfind(pid, 0), 0u);
        if (m[1].str().rfind("zeb_zudid_server_", 0) == 0) {
            EXPECT_THAT(labels, HasSubstr("group=\""));
            EXPECT_THAT(labels, HasSubstr("server=\""));
            EXPECT_THAT(labels, HasSubstr("service=\""));
        }
        // Every label is name="value" with only \\, \" and \n escaped in the value.
        EXPECT_TRUE(std::regex_match(labels, labels_re));
    }
    EXPECT_EQ(last, "# EOF");
    EXPECT_THAT(text, HasSubstr("zeb_zudid_requests_received_total" + pid + "} 9\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_status_timestamp_seconds" + pid + "} 1700000000\n"));
    const std::string f = pid + ",group=\"filter\",server=\"10.0.0.1:1344\",service=\"reqmod\"";
    const std::string v = pid + ",group=\"virus\",server=\"10.0.0.2:1345\",service=\"av\\\"scan\\\\x\"";
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_requests_sent_total" + f + "} 7\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_failures_total" + f + ",reason=\"13\"} 2\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_failures_total" + f + ",reason=\"21\"} 1\n"));
    // The codes a server can be charged with are there before they are seen.
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_failures_total" + v + ",reason=\"4\"} 0\n"));
    // Neither server has a failure with code 15, and unlike code 4 it gets no zero sample.
    EXPECT_THAT(text, Not(HasSubstr(",reason=\"15\"")));
    // No separate time-out counter was set: the 2 comes from failures[ICAP_ERR_TIMEOUT], the same
    // count shown above as reason 13.
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_timeouts_total" + f + "} 2\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_state" + v + ",state=\"out_of_service\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_state" + f + ",state=\"in_service\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_out_until_timestamp_seconds" + v + "} 1700000030\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_latency_seconds_bucket" + f + ",le=\"+Inf\"} 0\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_latency_seconds_count" + f + "} 0\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_info" + f + ",istag=\"\",transport=\"tls\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_info" + v + ",istag=\"\",transport=\"tcp\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_cert_expiry_timestamp_seconds" + f + "} 1700432000\n"));
    EXPECT_THAT(text, Not(HasSubstr("zeb_zudid_server_cert_expiry_timestamp_seconds" + v)));

    // Prometheus's own checker takes the text with a TLS server in it as it is.
    if (std::string(ZZ_PROMTOOL).empty()) {
        // The skip comes this late so that all checks above have run even where the tool is not
        // installed.
        GTEST_SKIP() << "promtool not found";
    }
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the tool reads it.
    std::ofstream(file) << text;
    FILE* p = popen((std::string(ZZ_PROMTOOL) + " check metrics < " + file + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[512];
    size_t got;
    while ((got = fread(buf, 1, sizeof(buf), p)) > 0) {
        said.append(buf, got);
    }
    EXPECT_EQ(pclose(p), 0) << said;
    // The command's error output is merged into its normal output, so a mere remark from the tool
    // fails the test even when it exits with 0.
    EXPECT_EQ(said, "");
}

// The certificate's end is known only for a TLS server after a verified handshake;
// with none known the family is left out, HELP and TYPE lines too.
TEST_F(StatusFile, CertificateExpiryOnlyWhereKnown)
{
    struct {
        uint8_t tls_flags;
        time_t cert_expiry;
        bool shown;
    } cases[] = {
        {0, 0, false},
        {SV_TLS, 0, false},       // not yet connected
        {0, NOW + 86400, false},  // plain TCP: whatever the field holds
        {SV_TLS, NOW + 86400, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert_expiry);
        virus->tls_flags = c.tls_flags;
        virus->cert_expiry = c.cert_expiry;
        size_t len = 0;
        const char* formatted = status_format(NOW, &len);
        std::string text(formatted, len);
        // The search can cover the whole text because the filter server has neither TLS nor an
        // expiry here; only the virus server can bring the family in.
        EXPECT_EQ(text.find("zeb_zudid_server_cert_expiry_timestamp_seconds") != std::string::npos, c.shown);
        EXPECT_THAT(text, HasSubstr(std::string("transport=\"") + (c.tls_flags ? "tls" : "tcp") + "\"} 1\n"));
    }
}

TEST_F(StatusFile, LatencyIsACumulativeHistogram)
{
    // 3 replies at most 1 ms, 1 at most 5 ms, 2 past the last bound; 0.5 s in all.
    filter->stats.latency[0] = 3;
    filter->stats.latency[2] = 1;
    // The slot after the last finite bound takes the slower replies, which show up in +Inf alone.
    filter->stats.latency[STATS_LAT_BOUNDS] = 2;
    filter->stats.latency_sum_us = 500000;
    size_t len = 0;
    const char* formatted = status_format(NOW, &len);
    std::string text(formatted, len);
    const std::string f = "zeb_zudid_server_latency_seconds_bucket{pid=\"" + std::to_string((long)getpid()) +
                          "\",group=\"filter\",server=\"10.0.0.1:1344\",service=\"reqmod\"";
    std::vector<std::pair<std::string, int>> seen;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(f + ",le=\"", 0) == 0) {
            // The 5 is the length of the text ,le=" that follows the prefix, so le is the first
            // character of the bound and quote the end of it. The count is what follows the last
            // space.
            size_t le = f.size() + 5, quote = line.find('"', le);
            seen.emplace_back(line.substr(le, quote - le), std::stoi(line.substr(line.rfind(' ') + 1)));
        }
    }
    // Each bucket includes the ones before it: 3 up to 0.0025, 3 + 1 = 4 from 0.005 through 30,
    // and 4 + 2 = 6 at +Inf. Comparing vectors checks the order of the bounds too.
    std::vector<std::pair<std::string, int>> want = {
        {"0.001", 3}, {"0.0025", 3}, {"0.005", 4}, {"0.01", 4}, {"0.025", 4}, {"0.05", 4}, {"0.1", 4},  {"0.25", 4},
        {"0.5", 4},   {"1", 4},      {"2.5", 4},   {"5", 4},    {"10", 4},    {"30", 4},   {"+Inf", 6},
    };
    EXPECT_EQ(seen, want);
    EXPECT_THAT(text, HasSubstr("zeb_zudid_server_latency_seconds_sum{pid=\"" + std::to_string((long)getpid()) +
                                "\",group=\"filter\",server=\"10.0.0.1:1344\",service=\"reqmod\"} 0.500000\n"));
    EXPECT_THAT(text, HasSubstr("_count{pid=\"" + std::to_string((long)getpid()) +
                                "\",group=\"filter\",server=\"10.0.0.1:1344\",service=\"reqmod\"} 6\n"));
}

TEST_F(StatusFile, WrittenWhenChangedAndEveryHeartbeatWithMode0644)
{
    // umask returns the mask it replaces, so this also confirms that 022 is the right value to put
    // back after the write.
    EXPECT_EQ(umask(077), 022);  // a strict umask must not hide the file
    configure(file);
    status_file_tick(NOW);
    umask(022);
    std::string first = read(file);
    ASSERT_THAT(first, HasSubstr("# EOF\n"));
    EXPECT_THAT(first,
                HasSubstr("zeb_zudid_start_time_seconds{pid=\"" + std::to_string((long)getpid()) + "\"} 1700000000\n"));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ino_t ino = inode(file);

    // The changed counter makes a write due, so only the once-a-second rule can hold back the next
    // tick.
    filter->stats.sent = 1;
    status_file_tick(NOW);  // same second: not again
    EXPECT_EQ(inode(file), ino);
    status_file_tick(NOW + 1);
    EXPECT_NE(inode(file), ino);
    EXPECT_THAT(read(file),
                HasSubstr("_timestamp_seconds{pid=\"" + std::to_string((long)getpid()) + "\"} 1700000001\n"));
    // Nothing changed but the time: left alone until a heartbeat has passed.
    ino = inode(file);
    // The last write was at NOW + 1 and the heartbeat is 10 seconds, so the ticks from NOW + 2 to
    // NOW + 10 must leave the file alone and NOW + 11 must replace it.
    for (time_t t = NOW + 2; t < NOW + 1 + STATUS_HEARTBEAT_SECONDS; t++) {
        status_file_tick(t);
    }
    EXPECT_EQ(inode(file), ino);
    status_file_tick(NOW + 1 + STATUS_HEARTBEAT_SECONDS);
    EXPECT_NE(inode(file), ino);
    std::string beat = read(file);
    EXPECT_THAT(beat, HasSubstr("_timestamp_seconds{pid=\"" + std::to_string((long)getpid()) + "\"} 1700000011\n"));
    // The timestamp has moved on to NOW + 11 while the start time still shows the second of the
    // first tick.
    EXPECT_THAT(beat,
                HasSubstr("zeb_zudid_start_time_seconds{pid=\"" + std::to_string((long)getpid()) + "\"} 1700000000\n"));
    // A clock set back does not stop the heartbeat.
    ino = inode(file);
    // This is 111 seconds before the last write. A plain elapsed-time test would see a negative
    // age and stay silent until the clock had caught up.
    status_file_tick(NOW - 100);
    EXPECT_NE(inode(file), ino);

    // Nothing but the file is left in the folder.
    int entries = 0;
    // The iterator also lists names that begin with a dot, so a leftover temporary file would be
    // counted.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 1);
}

// Every %p becomes the pid and %% a single percent sign, while an unknown pair such as %x and a
// percent sign at the end stay as they are.
TEST_F(StatusFile, PercentPNamesTheFileAfterThePid)
{
    const std::string pid = std::to_string((long)getpid());
    struct {
        std::string configured, written;
    } cases[] = {
        {dir + "/zz.%p.prom", dir + "/zz." + pid + ".prom"},
        {dir + "/%p-%p.prom", dir + "/" + pid + "-" + pid + ".prom"},
        {dir + "/100%%.%x.prom", dir + "/100%.%x.prom"},
        {dir + "/end%", dir + "/end%"},
    };
    time_t t = NOW;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        status_reset();
        configure(c.configured);
        // Each case takes the next second, so the once-a-second rule cannot swallow its write.
        status_file_tick(t++);
        EXPECT_THAT(read(c.written), HasSubstr("# EOF\n"));
        status_file_close();
        EXPECT_FALSE(std::filesystem::exists(c.written));
    }
    // A name that does not fit is traced, not written.
    cap.fresh();
    status_reset();
    // More than 4100 characters exceed the 4096 that Linux allows for a path.
    configure(dir + "/" + std::string(4100, 'x') + "%p");
    status_file_tick(t++);
    EXPECT_THAT(cap.fresh(), HasSubstr("status file: path err("));
}

TEST_F(StatusFile, OrderlyEndRemovesOnlyItsOwnFile)
{
    configure(file);
    status_file_close();  // nothing written yet: nothing to do
    EXPECT_FALSE(std::filesystem::exists(file));
    status_file_tick(NOW);
    ASSERT_TRUE(std::filesystem::exists(file));
    cap.fresh();
    status_file_close();
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_THAT(cap.fresh(), HasSubstr("status file: removed(" + file + ")"));

    // Another daemon's file renamed over ours stays.
    status_file_tick(NOW + 1);
    std::string other = dir + "/other";
    std::ofstream(other) << "# EOF\n";
    // The path is unchanged but now leads to a different file, so closing cannot go by the name
    // alone.
    std::filesystem::rename(other, file);
    status_file_close();
    EXPECT_EQ(read(file), "# EOF\n");
}

TEST_F(StatusFile, PlantedLinkAtTheTemporaryNameIsNotFollowed)
{
    std::string victim = cap.dir + "/victim";
    std::ofstream(victim) << "keep me\n";
    // This has to be exactly the temporary name the writer uses for this process; with any other
    // name the link would never be met and the test would prove nothing.
    std::string tmp = dir + "/.zz.prom." + std::to_string((long)getpid()) + ".tmp";
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    configure(file);
    status_file_tick(NOW);
    EXPECT_EQ(read(victim), "keep me\n");
    EXPECT_THAT(read(file), HasSubstr("# EOF\n"));
    struct stat st;
    // lstat looks at the link itself, so its failure means the link is gone and not merely that
    // its target is.
    EXPECT_NE(lstat(tmp.c_str(), &st), 0);
}

TEST_F(StatusFile, FailureIsTracedOnceAndRetried)
{
    configure(dir + "/missing/zz.prom");
    cap.fresh();
    for (time_t t = NOW; t < NOW + 3; t++) {
        status_file_tick(t);
    }
    std::string trace = cap.fresh();
    size_t at = trace.find("status file: write err(");
    // This must stop the test: with npos, at + 1 would wrap to 0 and the next search would start
    // from the beginning.
    ASSERT_NE(at, std::string::npos) << trace;
    EXPECT_EQ(trace.find("status file: write err(", at + 1), std::string::npos);
    std::filesystem::create_directory(dir + "/missing");
    // Creating the folder is enough for recovery; the next tick tries again without a reset or a
    // new configuration.
    status_file_tick(NOW + 3);
    EXPECT_THAT(read(dir + "/missing/zz.prom"), HasSubstr("# EOF\n"));
    EXPECT_THAT(cap.fresh(), HasSubstr("status file: written again("));

    // Off: nothing is written.
    free(g_icap_status_file);
    // The freed pointer has to be cleared, because the tick below and the reset in TearDown still
    // use this global.
    g_icap_status_file = nullptr;
    status_file_tick(NOW + 4);
}

}  // namespace

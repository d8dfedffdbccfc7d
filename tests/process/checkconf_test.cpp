// The configuration checker as an operator runs it: the real binary on the
// bundled example files and on small files that show one fault each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/kit/icap_test_server.h"
#include "tests/kit/test_ca.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string CHECKER = ZZ_BINARY_DIR "/zeb-zudid-checkconf";
const std::string EXAMPLES = ZZ_FIXTURE_DIR "/../../examples";

struct CheckRun {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string out;  // standard output and standard error together
};

// Runs the checker with args and extra environment ("NAME=value").
CheckRun run_checker(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    CheckRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // Names resolve from an empty hosts file: no test asks the network.
        putenv(const_cast<char*>("ZEB_ZUDID_HOSTS=/dev/null"));
        for (const std::string& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv{const_cast<char*>(CHECKER.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(CHECKER.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

// The report block of one line: "path:N: ..." and its indented detail lines.
std::string block_for(const std::string& out, const std::string& path, int lineno)
{
    std::string head = path + ":" + std::to_string(lineno) + ": ";
    size_t start = out.find(head);
    if (start == std::string::npos) {
        return {};
    }
    size_t end = out.find('\n', start);
    while (end != std::string::npos && out.compare(end + 1, 4, "    ") == 0) {
        end = out.find('\n', end + 1);
    }
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A configuration file in a private folder, removed with the object.
struct ConfFile {
    std::string dir;
    std::string path;
    explicit ConfFile(const std::string& text)
    {
        char tmpl[] = "/tmp/zz-checkconf-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/test.conf";
        std::ofstream(path, std::ios::binary) << text;
    }
    // Trace folder and mail log inside the private folder, both writable.
    std::vector<std::string> env() const
    {
        return {"ZEB_ZUDID_TRACE_DIR=" + dir, "ZEB_ZUDID_MAIL_LOG=" + dir + "/mail_log"};
    }
    ~ConfFile()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

TEST(CheckConf, AcceptsTheExamples)
{
    ConfFile scratch("");
    for (const char* name :
         {"filter-only.conf", "filter-and-virus.conf", "two-filters-failover.conf", "tls-virus.conf"}) {
        SCOPED_TRACE(name);
        CheckRun run = run_checker({"--strict", EXAMPLES + "/" + name}, scratch.env());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_THAT(run.out, HasSubstr("result: zeb-zudid would start"));
        EXPECT_THAT(run.out, Not(HasSubstr(": error:")));
        EXPECT_THAT(run.out, Not(HasSubstr(": warning:")));
    }
}

TEST(CheckConf, ReportsEveryFaultOfTheBrokenExample)
{
    const std::string path = EXAMPLES + "/broken.conf";
    CheckRun run = run_checker({path});
    EXPECT_EQ(run.status, 1) << run.out;

    struct {
        int line;
        const char* kind;
        const char* message;
    } expected[] = {
        {6, "error", "system log: [LV1]:Conf Err - main_icap_timeout_max failed"},
        {8, "error", "trace: icap_socket_timer bad parameter number"},
        {10, "error", "trace: icap_trace_mask bad param: WARN"},
        {12, "skipped", "not a key line (it begins with a blank)"},
        {14, "warning", "trace: unknown parameter(icap_trace_level)"},
        {15, "warning",
         "unknown key \"main_used_filter\" (the daemon passes it in silence); did you mean "
         "main_used_icapfilter?"},
        {17, "error", "trace: bad icap configuration: 10.0.0.300"},
        {19, "error", "trace: cap_servers bad parameter number"},
        {21, "error", "system log: [LV1]:Conf Err - g_request_max_header failed(min)"},
        {23, "warning", "name \"icap.example.com\" does not resolve now"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.line);
        std::string block = block_for(run.out, path, e.line);
        EXPECT_THAT(block, HasSubstr(std::string(": ") + e.kind + ": "));
        EXPECT_THAT(block, HasSubstr(e.message));
    }
    EXPECT_THAT(run.out, HasSubstr("main_used_virus is on but no icap_v_servers line was accepted"));
    EXPECT_THAT(run.out, HasSubstr("trace: no icap server2"));
    EXPECT_THAT(run.out, HasSubstr("would NOT start: 7 error(s); it stops reading at line 6"));
    // comments and the accepted lines are not reported
    for (int line : {1, 2, 3, 4, 5, 7}) {
        EXPECT_EQ(block_for(run.out, path, line), "") << line;
    }
}

TEST(CheckConf, SmallFiles)
{
    const std::string filter = "icap_servers 127.0.0.1 1344 url_check 10 1 1 off on 0 on off off\n";
    struct {
        const char* name;
        std::string text;
        int status;
        std::vector<std::string> wanted;
    } cases[] = {
        {"start-up check alone fails",
         "main_used_icapfilter on\n",
         1,
         {"main_used_icapfilter is on but no icap_servers line", "trace: no icap server\n"}},
        {"message without a line end stays with its line",
         "icap_trace_mask a b c d e f g h\nicap_nonsense 1\n",
         1,
         {":1: error: rejected", "    trace: icap_trace_mask pn\n",
          ":2: warning: unknown key \"icap_nonsense\" (the daemon traces it and goes on)\n"
          "    line: icap_nonsense 1\n    trace: unknown parameter(icap_nonsense)\n"}},
        {"over-long line keeps its number, its rest is judged alone",
         "icap_log " + std::string(8200, 'x') + "\nmain_used_virus\n",
         0,
         {":1: warning: longer than 8191 characters", ":1: skipped: key \"" + std::string(10, 'x'),
          ":2: skipped: key \"main_used_virus\" without values"}},
        {"weight 0 in a group of two is never selected",
         "main_used_icapfilter on\n" + filter + "icap_servers 127.0.0.2 1344 url_check 10 0 0 off on 0 on off off\n",
         0,
         {"warning: icap_servers [1] 127.0.0.2 has weight 0 and is never selected"}},
        // 65536 is held in 16 bits as 0.
        {"connection limit 0 is never selected, in either group",
         "main_used_icapfilter on\nmain_used_virus on\n" + filter +
             "icap_servers 127.0.0.2 1344 url_check 0 0 1 off on 0 on off off\n"
             "icap_v_servers 127.0.0.3 1344 virus_scan 65536 0 1 on off\n",
         0,
         {":4: warning: icap_servers [1] 127.0.0.2 has connection limit 0 and is never selected\n"
          "    line: icap_servers 127.0.0.2",
          ":5: warning: icap_v_servers [0] 127.0.0.3 has connection limit 0 and is never selected\n"
          "    line: icap_v_servers 127.0.0.3"}},
        {"servers of a group not in use, host key before its method",
         "auth_ldap_host corp\n" + filter,
         0,
         {":1: note: ignored: auth_method is not ldap", "main_used_icapfilter is off",
          "neither main_used_icapfilter nor main_used_virus is on"}},
        {"regular expression that does not compile",
         "main_used_icapfilter on\n" + filter + "icap_dbupdate_regex (unclosed\n",
         0,
         {"icap_dbupdate_regex does not compile"}},
        {"too much for the input buffer",
         "main_used_icapfilter on\n" + filter + "main_icap_body_fwd on\nmain_icap_body_fwd_size 2 GB\n",
         1,
         {"trace: calloc inbuf failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfFile conf(c.text);
        CheckRun run = run_checker({conf.path}, conf.env());
        EXPECT_EQ(run.status, c.status) << run.out;
        for (const std::string& w : c.wanted) {
            EXPECT_THAT(run.out, HasSubstr(w));
        }
    }
}

// A file for the gate (--gate) must take the request lines nginx lets through:
// a limit kept at the daemon's default refuses them with error 10.
TEST(CheckConf, GateWarnsAboutARequestLineLimitBelowNginxs)
{
    const std::string base =
        "main_used_icapfilter on\nicap_servers 127.0.0.1 1344 url_check 8 0 1 off off 0 off off off\n";
    const std::string warning = "warning: for the gate: ";
    struct {
        const char* name;
        std::string text;
        std::vector<std::string> args;
        std::string wanted;  // "" for no warning of the gate
    } cases[] = {
        {"default 4096",
         base,
         {"--gate"},
         warning + "request lines over 4095 bytes are refused (error 10) by main_request_header_max_size 4096 "
                   "but nginx accepts 8192 (large_client_header_buffers 4 8k)"},
        {"raised to 16 KB", base + "main_request_header_max_size 16 KB\n", {"--gate"}, ""},
        {"8 KB is one byte short",
         base + "main_request_header_max_size 8 KB\n",
         {"--gate"},
         warning + "request lines over 8191 bytes"},
        {"capped by main_parse_max_size",
         base + "main_request_header_max_size 16 KB\nmain_parse_max_size 4 KB\n",
         {"--gate"},
         "by main_parse_max_size 4096, which caps main_request_header_max_size, but nginx"},
        {"not for the gate", base, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfFile conf(c.text);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--strict");
        args.push_back(conf.path);
        CheckRun run = run_checker(args, conf.env());
        if (c.wanted.empty()) {
            EXPECT_EQ(run.status, 0) << run.out;
            EXPECT_THAT(run.out, Not(HasSubstr("for the gate")));
        } else {
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_THAT(run.out, HasSubstr(c.wanted));
        }
    }
    // The gate's own example raises the limit.
    CheckRun example = run_checker({"--gate", EXAMPLES + "/gate/zeb-zudid.conf"}, ConfFile("").env());
    EXPECT_EQ(example.status, 0) << example.out;
    EXPECT_THAT(example.out, Not(HasSubstr("for the gate"))) << example.out;
}

TEST(CheckConf, UsageAndUnreadableFile)
{
    EXPECT_EQ(run_checker({}).status, 2);
    EXPECT_EQ(run_checker({"a.conf", "b.conf"}).status, 2);
    CheckRun missing = run_checker({"/nonexistent/zeb-zudid.conf"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.out, HasSubstr("cannot open /nonexistent/zeb-zudid.conf"));
}

TEST(CheckConf, LeavesNoTraceFilesBehind)
{
    ConfFile tmp("");
    std::string scratch = tmp.dir + "/tmp";
    std::filesystem::create_directory(scratch);
    CheckRun run = run_checker({EXAMPLES + "/broken.conf"}, {"TMPDIR=" + scratch});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

// What the daemon accepts in silence but reads differently from what it says:
// each line alone, a warning with its line number, and --strict fails on it.
TEST(CheckConf, WarnsAboutWhatTheDaemonReadsOtherwise)
{
    const std::string filter_tail = " reqmod 4 0 1 off off 0 off off off\n";
    struct {
        std::string line;
        std::string warning;
    } cases[] = {
        {"icap_servers proxy.local 1344" + filter_tail,
         "name \"proxy.local\" does not resolve now (Name or service not known): its connects fail until it does"},
        {"icap_servers 10.1.2 1344" + filter_tail,
         "address \"10.1.2\" is not a dotted IPv4 address: it is read as 10.1.2.0"},
        {"icap_servers 127.0.0.1 70000" + filter_tail, "port 70000 is outside 1 to 65535: it is read as 4464"},
        {"icap_servers 127.0.0.1 0" + filter_tail, "port 0 is outside 1 to 65535"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 yes off\n",
         "allow204 \"yes\" is neither on nor off: it is read as off"},
        {"main_icap_restore_check_timer 99999999999\n", "number 99999999999 does not fit: it is read as 1215752191"},
        {"main_icap_timeout_max 4294967296\n", "number 4294967296 does not fit: it is read as 0"},
        {"icap_socket_timer 2147483648\n", "number 2147483648 does not fit: it is read as -2147483648"},
        {"main_icap_body_fwd_size 4 GB\n", "\"4 GB\" does not fit: it is read as 0 bytes"},
        {"main_icap_body_fwd_size 64 kilo\n", "unit \"kilo\" is not bytes, KB, MB or GB: the number is taken as bytes"},
        {"main_icap_body_fwd_size 64 KB extra\n", "a unit counts only as the second of exactly two values"},
        {"main_used_icapfilter yes\n", "main_used_icapfilter \"yes\" is neither on nor off: it is read as off"},
        {"main_icap_dummy_user " + std::string(25, 'u') + "\n", "text is cut to its first 20 characters"},
        {"main_used_virus off # no scanning here\n", "\"#\" after a value starts no comment: \"#\" and what follows"},
        {std::string("main_used_auth o\0n\n", 19),
         "contains a NUL byte at column 17: the daemon reads the line only up to it"},
        {"main_used_ntlm \x01\xffjunk\n", "main_used_ntlm \"\\x01\\xffjunk\" is neither on nor off"},
        // Option words after the values a server line needs.
        {"icap_servers 127.0.0.1 1344 reqmod 4 0 1 off off 0 off off off tsl\n",
         "unknown option word \"tsl\" after the 12 values of an icap_servers line: the daemon ignores it"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 on off tls tls_sni=x\n",
         "unknown option word \"tls_sni=x\" after the 8 values of an icap_v_servers line"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 on off tls_name=av.example tls_verify=off\n",
         "tls_name=, tls_verify= without the option word \"tls\": no effect, the server is spoken to over plain TCP"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 on off tls tls_verify=off\n",
         "tls_verify=off: the server's certificate and name are not checked; for tests only"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 on off tls tls_verify=no tls_name=av.example\n",
         "tls_verify \"no\" is neither on nor off: it is read as on"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 on off tls tls_ca=/nonexistent/ca.pem tls_name=av.example\n",
         "tls_ca \"/nonexistent/ca.pem\" cannot be read (No such file or directory): every TLS connect to this "
         "server fails"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 on off tls tls_ca=/etc/passwd tls_name=av.example\n",
         "tls_ca \"/etc/passwd\" holds no PEM certificate: every TLS connect to this server fails"},
        {"icap_v_servers 127.0.0.1 1344 avscan 4 0 1 on off tls tls_ca=/ tls_name=av.example\n",
         "tls_ca \"/\" cannot be read (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        ConfFile conf(c.line);
        CheckRun run = run_checker({conf.path}, conf.env());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_THAT(run.out, HasSubstr(conf.path + ":1: warning: " + c.warning)) << run.out;
        EXPECT_THAT(run.out, Not(HasSubstr("longer than 8191")));
        EXPECT_EQ(run.out.find_first_of(std::string("\x01\xff\0", 3)), std::string::npos)
            << "binary bytes are shown escaped";
        EXPECT_EQ(run_checker({"--strict", conf.path}, conf.env()).status, 1);
    }
}

// A misspelt key reaches production in silence: with a known prefix it is a
// warning naming the closest key, so --strict fails on it. Without a known
// prefix the line is no key of the daemon's at all and stays a skipped line.
TEST(CheckConf, UnknownKeyWithAKnownPrefixIsAWarningNamingTheClosestKey)
{
    // A file that passes --strict but for its third line.
    const std::string clean =
        "main_used_icapfilter on\n"
        "icap_servers 127.0.0.1 1344 reqmod 4 0 1 off off 0 off off off\n";
    struct {
        std::string line;
        std::string report;  // after "PATH:3: "
        int strict_status;
    } cases[] = {
        {"main_icap_conect_error on\n",
         "warning: unknown key \"main_icap_conect_error\" (the daemon passes it in silence); "
         "did you mean main_icap_connect_error?\n    line: main_icap_conect_error on\n",
         1},
        {"AUTH_METOD ldap\n",
         "warning: unknown key \"AUTH_METOD\" (the daemon passes it in silence); did you mean auth_method?", 1},
        {"icap_socket_timout 100\n",
         "warning: unknown key \"icap_socket_timout\" (the daemon traces it and goes on); "
         "did you mean icap_socket_timer?\n    line: icap_socket_timout 100\n"
         "    trace: unknown parameter(icap_socket_timout)\n",
         1},
        {"main_zzzzzzzzzzzzzzzzzz on\n",
         "warning: unknown key \"main_zzzzzzzzzzzzzzzzzz\" (the daemon passes it in silence)\n", 1},
        {"used_virus on\n", "skipped: no known prefix (icap_, auth_, main_) on key \"used_virus\"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ConfFile conf(clean + c.line);
        CheckRun run = run_checker({"--quiet", conf.path}, conf.env());
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_THAT(run.out, HasSubstr(conf.path + ":3: " + c.report)) << run.out;
        EXPECT_EQ(run_checker({"--strict", "--quiet", conf.path}, conf.env()).status, c.strict_status) << run.out;
    }
}

TEST(CheckConf, WarnsAboutFoldersTheDaemonCannotWrite)
{
    ConfFile conf("");
    CheckRun run = run_checker({"--quiet", conf.path}, {"ZEB_ZUDID_TRACE_DIR=" + conf.dir + "/no/trace",
                                                        "ZEB_ZUDID_MAIL_LOG=" + conf.dir + "/none/mail_log"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("warning: trace folder " + conf.dir +
                                   "/no/trace is missing and cannot be made there: no trace is written"));
    EXPECT_THAT(run.out, HasSubstr("warning: mail log folder " + conf.dir +
                                   "/none is missing: server changes are not recorded"));

    // One level is made at start-up: a note, no warning.
    CheckRun made = run_checker(
        {conf.path}, {"ZEB_ZUDID_TRACE_DIR=" + conf.dir + "/trace", "ZEB_ZUDID_MAIL_LOG=" + conf.dir + "/mail_log"});
    EXPECT_THAT(made.out, HasSubstr("note: trace folder " + conf.dir + "/trace is missing: start-up makes it"));
    EXPECT_THAT(made.out, Not(HasSubstr("warning: trace folder")));
    EXPECT_THAT(made.out, Not(HasSubstr("warning: mail log")));
}

// The status file's folder is checked like the trace folder, but the daemon makes
// none; %p and %% are the only replacements in its name.
TEST(CheckConf, ChecksTheStatusFileFolderAndItsPercents)
{
    ConfFile conf("");
    std::filesystem::create_directory(conf.dir + "/textfile");
    std::filesystem::create_directory(conf.dir + "/locked");
    std::filesystem::permissions(conf.dir + "/locked", std::filesystem::perms::owner_read);
    struct {
        std::string value;
        std::string says;  // empty: no warning
    } cases[] = {
        {conf.dir + "/textfile/zz.%p.prom", ""},
        {conf.dir + "/textfile/zz.prom", ""},
        {conf.dir + "/none/zz.%p.prom",
         "warning: status file folder " + conf.dir + "/none is missing (the daemon makes none)"},
        {conf.dir + "/%p/zz.prom", "warning: status file folder " + conf.dir + "/<pid> depends on the pid"},
        {conf.dir + "/textfile/zz.%P.prom", "warning: status file: %P is kept as it is"},
        {conf.dir + "/textfile/100%%.prom", ""},
    };
    if (geteuid() != 0) {  // root writes anywhere
        ConfFile locked("icap_status_file " + conf.dir + "/locked/zz.prom\n");
        CheckRun run = run_checker({"--quiet", locked.path}, locked.env());
        EXPECT_THAT(run.out, HasSubstr("warning: status file folder " + conf.dir + "/locked is not writable"));
    }
    const std::string clean =
        "main_used_icapfilter on\nicap_servers 127.0.0.1 1344 reqmod 4 0 1 off off 0 off off off\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ConfFile one(clean + "icap_status_file " + c.value + "\n");
        CheckRun run = run_checker({one.path}, one.env());
        EXPECT_EQ(run.status, 0) << run.out;
        if (c.says.empty()) {
            EXPECT_THAT(run.out, Not(HasSubstr("warning:")));
            EXPECT_EQ(run_checker({"--strict", "--quiet", one.path}, one.env()).out, "");
        } else {
            EXPECT_THAT(run.out, HasSubstr(c.says));
            EXPECT_EQ(run_checker({"--strict", one.path}, one.env()).status, 1);
        }
    }
    ConfFile per_daemon("icap_status_file " + conf.dir + "/textfile/zz.%p.prom\n");
    EXPECT_THAT(run_checker({per_daemon.path}, per_daemon.env()).out,
                HasSubstr("note: status file " + conf.dir + "/textfile/zz.<pid>.prom: one per daemon"));
    ConfFile shared("icap_status_file " + conf.dir + "/textfile/zz.prom\n");
    EXPECT_THAT(run_checker({shared.path}, shared.env()).out, HasSubstr("has no %p: every daemon"));
    std::filesystem::permissions(conf.dir + "/locked", std::filesystem::perms::owner_all);
}

TEST(CheckConf, QuietPrintsOnlyProblems)
{
    ConfFile scratch("");
    CheckRun clean = run_checker({"--quiet", EXAMPLES + "/filter-only.conf"}, scratch.env());
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "");

    ConfFile conf(
        "main_used_icapfilter on\n"
        "icap_servers 127.0.0.1 1344 reqmod 4 0 1 off off 0 off off off\n"
        "auth_ldap_host corp\n"
        "main_used_virus yes\n");
    CheckRun run = run_checker({"--quiet", conf.path}, conf.env());
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr(":4: warning: main_used_virus \"yes\""));
    EXPECT_THAT(run.out, HasSubstr("result: zeb-zudid would start (1 warning(s)"));
    EXPECT_THAT(run.out, Not(HasSubstr("note:")));
    EXPECT_THAT(run.out, Not(HasSubstr("settings")));
    EXPECT_THAT(run.out, Not(HasSubstr("filter servers")));
}

TEST(CheckConf, ProbeSendsOptionsToEveryServer)
{
    icap_test_server_t up;
    up.set_options(
        icap_action_t::send("ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"zz-7\"\r\n"
                            "Max-Connections: 7\r\nOptions-TTL: 300\r\n"
                            "Encapsulated: null-body=0\r\n\r\n"));
    ASSERT_EQ(up.start(), 0);
    icap_test_server_t odd;
    odd.set_options(icap_action_t::send(icap_reply_status(404, "ICAP Service not found")));
    ASSERT_EQ(odd.start(), 0);
    int refused = icap_refused_port();
    ASSERT_GT(refused, 0);

    std::string up_port = std::to_string(up.port());
    std::string odd_port = std::to_string(odd.port());
    std::string refused_port = std::to_string(refused);
    ConfFile conf(
        "main_used_icapfilter on\nmain_used_virus on\n"
        "icap_servers 127.0.0.1 " +
        up_port +
        " reqmod 4 0 1 off off 0 off off off\n"
        "icap_servers 127.0.0.1 " +
        refused_port +
        " reqmod 4 1 1 off off 0 off off off\n"
        "icap_v_servers 127.0.0.1 " +
        odd_port + " avscan 4 0 1 on off\n");
    CheckRun run = run_checker({"--probe", conf.path}, conf.env());
    EXPECT_EQ(run.status, 0) << run.out;
    std::string head = "\nprobe 127.0.0.1:" + up_port + " reqmod (icap_servers [0]): reachable, ";
    size_t at = run.out.find(head);
    ASSERT_NE(at, std::string::npos) << run.out;
    std::string line = run.out.substr(at + head.size(), run.out.find('\n', at + 1) - at - head.size());
    EXPECT_THAT(line, testing::MatchesRegex("[0-9]+ ms, ICAP/1.0 200 OK, ISTag \"zz-7\", Max-Connections 7, "
                                            "Options-TTL 300, Methods REQMOD"));
    EXPECT_THAT(run.out, HasSubstr("warning: probe 127.0.0.1:" + refused_port +
                                   " reqmod (icap_servers [1]): unreachable (connect: Connection refused)"));
    EXPECT_THAT(run.out, HasSubstr("warning: probe 127.0.0.1:" + odd_port + " avscan (icap_v_servers [0]): reachable"));
    EXPECT_THAT(run.out, HasSubstr("ICAP/1.0 404 ICAP Service not found, ISTag -, Max-Connections -"));
    EXPECT_THAT(run.out, HasSubstr("(OPTIONS not answered with 200)"));

    ASSERT_TRUE(up.wait_for(1, 30000, true));
    std::vector<icap_recorded_t> got = up.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got[0].options);
    EXPECT_THAT(got[0].bytes, testing::StartsWith("OPTIONS icap://127.0.0.1:" + up_port + "/reqmod ICAP/1.0\r\n"));

    EXPECT_EQ(run_checker({"--probe", "--strict", conf.path}, conf.env()).status, 1);
    CheckRun quiet = run_checker({"--probe", "--quiet", conf.path}, conf.env());
    EXPECT_THAT(quiet.out, Not(HasSubstr("icap_servers [0]): reachable")));
    EXPECT_THAT(quiet.out, HasSubstr("unreachable"));
}

// A service whose OPTIONS answer does not offer REQMOD cannot take what the daemon
// sends: a warning naming the server and service, which --strict fails on.
TEST(CheckConf, ProbeWarnsWhenMethodsLackReqmod)
{
    const struct {
        const char* methods;
        bool warned;
    } cases[] = {
        {"Methods: RESPMOD\r\n", true},
        {"", true},
        {"Methods: REQMODX, RESPMOD\r\n", true},
        {"Methods: respmod ,reqmod\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.methods);
        icap_test_server_t server;
        server.set_options(icap_action_t::send(std::string("ICAP/1.0 200 OK\r\n") + c.methods +
                                               "ISTag: \"m-1\"\r\nEncapsulated: null-body=0\r\n\r\n"));
        ASSERT_EQ(server.start(), 0);
        std::string port = std::to_string(server.port());
        ConfFile conf("main_used_icapfilter on\nicap_servers 127.0.0.1 " + port +
                      " url_check 4 0 1 off off 0 off off off\n");
        CheckRun run = run_checker({"--probe", conf.path}, conf.env());
        EXPECT_EQ(run.status, 0) << run.out;
        std::string warning = "warning: probe 127.0.0.1:" + port + " url_check (icap_servers [0]): reachable, ";
        EXPECT_EQ(run.out.find(warning) != std::string::npos, c.warned) << run.out;
        EXPECT_EQ(
            run.out.find("(its Methods do not include REQMOD, the one method the daemon sends)") != std::string::npos,
            c.warned)
            << run.out;
        EXPECT_EQ(run_checker({"--probe", "--strict", conf.path}, conf.env()).status, c.warned ? 1 : 0);
    }
}

// The keys and words of X-Client-IP and X-Client-Username are known, listed with
// the settings and the server table; a header name the daemon refuses is an error.
TEST(CheckConf, ClientHeaderKeysAndWords)
{
    ConfFile good(
        "main_used_icapfilter on\nicap_send_client_ip on\nicap_client_user_encode on\n"
        "icap_client_user_header X-User\n"
        "icap_servers 127.0.0.1 1344 url_check 4 0 1 off off 2 off off off client_user=plain\n");
    CheckRun run = run_checker({"--strict", good.path}, good.env());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("(0 warning(s), 0 line(s) skipped)"));
    for (const char* listed :
         {"  icap_send_client_ip               on\n", "  icap_send_client_user             off\n",
          "  icap_client_user_encode           on (Base64)\n", "  icap_client_ip_header             X-Client-IP\n",
          "  icap_client_user_header           X-User\n", "      client_ip on  client_user plain\n"}) {
        EXPECT_THAT(run.out, HasSubstr(listed));
    }

    ConfFile bad(
        "icap_client_user_header \"X User\"\nicap_servers 127.0.0.1 1344 url_check 4 0 1 off off 2 off off off "
        "client_user=b64\n");
    run = run_checker({bad.path}, bad.env());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr(":1: error: rejected"));
    EXPECT_THAT(run.out, HasSubstr("trace: icap_client_user_header bad parameter(not a header name)\n"));
    EXPECT_THAT(run.out, HasSubstr("trace: bad icap configuration: 127.0.0.1 option\n"));
}

// Option words that are all in order: no warning, and the table shows the TLS
// settings. A "#" after the values is reported once, not word by word.
TEST(CheckConf, TlsServerLinesInOrder)
{
    ConfFile ca("");
    const std::string ca_file = ca.dir + "/ca.pem";
    // Only the PEM framing is looked at, not what it holds.
    std::ofstream(ca_file) << "-----BEGIN CERTIFICATE-----\nMII=\n-----END CERTIFICATE-----\n";
    const std::string head = "main_used_icapfilter on\nicap_servers ";
    const std::string tail = " 11344 reqmod 4 0 1 off off 0 off off off";
    ConfFile named(head + "127.0.0.1" + tail + " tls tls_name=icap.example tls_ca=" + ca_file + "\n");
    CheckRun run = run_checker({"--strict", named.path}, named.env());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("      tls  tls_name icap.example  tls_ca " + ca_file + "  tls_verify on\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("note: no tls_name=")));

    // An address with no tls_name=: the certificate must hold the address.
    ConfFile bare(head + "127.0.0.1" + tail + " tls\n");
    run = run_checker({"--strict", bare.path}, bare.env());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr(bare.path + ":2: note: no tls_name=: the certificate must hold the address "
                                               "127.0.0.1 itself, or the name check fails"));
    EXPECT_THAT(run.out, HasSubstr("tls_ca (the system's store)  tls_verify on"));

    ConfFile comment(head + "127.0.0.1" + tail + " # plain tcp\n");
    run = run_checker({comment.path}, comment.env());
    EXPECT_THAT(run.out, HasSubstr("\"#\" after a value starts no comment"));
    EXPECT_THAT(run.out, Not(HasSubstr("unknown option word")));
    EXPECT_THAT(run.out, HasSubstr("(1 warning(s)"));
}

// The client certificate and key are loaded and matched as the daemon would; a key
// file group or others can read is a warning, --strict fails on it.
TEST(CheckConf, ClientCertificateFiles)
{
    ConfFile scratch("");
    test_ca_t ca, other;
    std::string err;
    ASSERT_TRUE(test_ca_make(scratch.dir + "/ca", "DNS:localhost", 30, &ca, &err)) << err;
    ASSERT_TRUE(test_ca_make_client(&ca, &err)) << err;
    ASSERT_TRUE(test_ca_make(scratch.dir + "/other", "DNS:localhost", 30, &other, &err)) << err;
    ASSERT_TRUE(test_ca_make_client(&other, &err)) << err;
    const std::string loose = scratch.dir + "/loose.key";
    std::filesystem::copy_file(ca.client_key, loose);
    ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
    struct {
        const char* name;
        std::string cert, key;
        std::string wanted;  // empty: no warning at all
    } cases[] = {
        {"owner only", ca.client_cert, ca.client_key, ""},
        {"readable by others", ca.client_cert, loose,
         "warning: tls_key \"" + loose +
             "\" has mode 0644: group or others may read the private key; make it 0600, owned by the daemon's user"},
        {"another key", ca.client_cert, other.client_key,
         "warning: tls_key " + other.client_key + " does not match tls_cert " + ca.client_cert +
             ": every TLS connect to this server fails"},
        {"no certificate in the file", ca.client_key, ca.client_key,
         "warning: tls_cert " + ca.client_key + ": holds no PEM certificate"},
        {"a folder", ca.client_cert, scratch.dir,
         "warning: tls_key " + scratch.dir + ": cannot be read (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfFile conf(
            "main_used_icapfilter on\nicap_servers 127.0.0.1 11344 reqmod 4 0 1 off off 0 off off off tls "
            "tls_name=localhost tls_cert=" +
            c.cert + " tls_key=" + c.key + "\n");
        CheckRun run = run_checker({"--strict", conf.path}, conf.env());
        EXPECT_EQ(run.status, c.wanted.empty() ? 0 : 1) << run.out;
        if (c.wanted.empty()) {
            EXPECT_THAT(run.out, Not(HasSubstr("warning:")));
            EXPECT_THAT(run.out, HasSubstr("      tls_cert " + c.cert + "  tls_key " + c.key + "\n"));
        } else {
            EXPECT_THAT(run.out, HasSubstr(c.wanted)) << run.out;
        }
        EXPECT_THAT(run.out, Not(HasSubstr("PRIVATE KEY")));
    }
}

// --probe speaks TLS to a TLS server with the daemon's own TLS code: the checked
// name and trust anchors of the line, the certificate shown, and a warning when it
// ends within 14 days; a failed handshake says why.
TEST(CheckConf, ProbeOverTls)
{
    ConfFile scratch("");
    test_ca_t year, week, other;
    std::string err;
    ASSERT_TRUE(test_ca_make(scratch.dir + "/year", "DNS:localhost,IP:127.0.0.1", 365, &year, &err)) << err;
    ASSERT_TRUE(test_ca_make(scratch.dir + "/week", "DNS:localhost,IP:127.0.0.1", 5, &week, &err)) << err;
    ASSERT_TRUE(test_ca_make(scratch.dir + "/other", "DNS:localhost", 365, &other, &err)) << err;
    const std::string reply =
        "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nISTag: \"tls-1\"\r\nEncapsulated: null-body=0\r\n\r\n";
    icap_test_server_t long_lived, short_lived;
    long_lived.set_options(icap_action_t::send(reply));
    short_lived.set_options(icap_action_t::send(reply));
    ASSERT_EQ(long_lived.start_tls(year.server_cert, year.server_key), 0);
    ASSERT_EQ(short_lived.start_tls(week.server_cert, week.server_key), 0);
    auto line = [](int port, const std::string& words) {
        return "main_used_virus on\nicap_v_servers 127.0.0.1 " + std::to_string(port) + " avscan 4 0 1 on off tls " +
               words + "\n";
    };
    auto probe_of = [](int port) { return "probe 127.0.0.1:" + std::to_string(port) + " avscan (icap_v_servers [0])"; };
    struct {
        const char* name;
        int port;
        std::string words;
        std::vector<std::string> wanted;
        int strict_status;
    } cases[] = {
        {"verified, a year left",
         long_lived.port(),
         "tls_name=localhost tls_ca=" + year.ca_cert,
         {": reachable over TLS, ",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one expected piece, on two lines
          " ms, ICAP/1.0 200 OK, ISTag \"tls-1\", Max-Connections -, Options-TTL -, "
          "Methods REQMOD\n    certificate: subject ",
          "zeb-zudid test server", ", issuer ", "zeb-zudid test CA", " UTC (in 365 day(s))\n"},
         0},
        {"the address checked in the certificate",
         long_lived.port(),
         "tls_ca=" + year.ca_cert,
         {": reachable over TLS, "},
         0},
        {"five days left",
         short_lived.port(),
         "tls_name=localhost tls_ca=" + week.ca_cert,
         {"warning: " + probe_of(short_lived.port()) +
              ": certificate expires in fewer than 14 days: renew it\n    certificate: subject ",
          " UTC (in 5 day(s))\n"},
         1},
        {"another CA",
         long_lived.port(),
         "tls_name=localhost tls_ca=" + other.ca_cert,
         {"warning: " + probe_of(long_lived.port()) + ": unreachable (tls handshake: certificate verify failed"},
         1},
        {"name not in the certificate",
         long_lived.port(),
         "tls_name=icap.example tls_ca=" + year.ca_cert,
         {"warning: " + probe_of(long_lived.port()) + ": unreachable (tls handshake: ", "hostname mismatch"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfFile conf(line(c.port, c.words));
        CheckRun run = run_checker({"--probe", conf.path}, conf.env());
        EXPECT_EQ(run.status, 0) << run.out;
        for (const std::string& w : c.wanted) {
            EXPECT_THAT(run.out, HasSubstr(w)) << run.out;
        }
        CheckRun strict = run_checker({"--probe", "--strict", "--quiet", conf.path}, conf.env());
        EXPECT_EQ(strict.status, c.strict_status) << strict.out;
        // --quiet keeps the warnings and their certificate line, nothing else.
        EXPECT_EQ(strict.out.find("reachable over TLS"), std::string::npos) << strict.out;
    }
    // The OPTIONS request goes out whole over TLS, with tls_name as SNI.
    ASSERT_TRUE(long_lived.wait_for(1, 30000, true));
    EXPECT_THAT(
        long_lived.requests()[0].bytes,
        testing::StartsWith("OPTIONS icap://127.0.0.1:" + std::to_string(long_lived.port()) + "/avscan ICAP/1.0\r\n"));
    EXPECT_EQ(short_lived.tls_server_name(), "localhost");

    // A server that speaks plain ICAP to a line that says tls.
    icap_test_server_t plain;
    ASSERT_EQ(plain.start(), 0);
    ConfFile conf(line(plain.port(), "tls_verify=off"));
    CheckRun run = run_checker({"--probe", conf.path}, conf.env());
    EXPECT_THAT(run.out, HasSubstr(probe_of(plain.port()) + ": unreachable (tls handshake: ")) << run.out;
}

}  // namespace

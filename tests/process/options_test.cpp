// Command-line options of every program, as a person or a script meets them:
// the real binaries, their exit status, standard output and standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The two streams stay apart so that a test can require text on one and silence on the other. A
// run whose pipes could not be made comes back with these defaults.
struct ProgramRun {
    int status = -1;  // exit status, -1 when the process did not exit normally
    std::string out;
    std::string err;
};

// Runs program (in the build folder) with args; env entries are "NAME=value".
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {})
{
    ProgramRun run;
    std::string path = std::string(ZZ_BINARY_DIR) + "/" + program;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Only descriptors 1 and 2 may still hold the pipes after this, so the reader meets end of
        // file as soon as the program lets go of them.
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            close(fd);
        }
        // putenv keeps the pointer instead of copying; the strings live in the child's copy of
        // env, which lasts until execv. Entries add to the inherited environment or replace a
        // variable of the same name.
        for (const std::string& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails. 127 differs from every status the tests expect, and _exit
        // skips the exit handlers and buffered output inherited from the test process.
        _exit(127);
    }
    // While the test process holds a write end itself, read would never report end of file and the
    // loop below would not see the pipes close.
    close(out[1]);
    close(err[1]);
    // Both pipes are watched together: reading one to its end first could leave the program
    // blocked on the other once that is full.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_fds = 2;
    // Ends when both pipes are closed, when poll fails, or after 60 seconds without any output;
    // each piece of output starts that wait afresh.
    while (open_fds > 0 && poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; i++) {
            // poll skips a negative descriptor, which is how a finished pipe is marked. Any event
            // counts, not just POLLIN, because a hang-up must also lead to the read that finds end
            // of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            } else {
                // Appending by length keeps zero bytes, which the daemon's binary confirmation
                // contains.
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // An exit status lies between 0 and 255, so -1 for a program ended by a signal cannot be
    // mistaken for one.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

const char* const PROGRAMS[] = {"zeb-zudid", "zeb-zudid-checkconf", "zeb-zudid-parent", "zeb-zudid-status",
                                "zeb-zudid-test-icap"};

TEST(ProgramOptions, HelpAndVersionOnStandardOutput)
{
    // Taken from the first program in the list and compared with the number each later one prints.
    std::string version;
    for (const char* program : PROGRAMS) {
        SCOPED_TRACE(program);
        ProgramRun help = run_program(program, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_THAT(help.out, StartsWith(std::string("usage: ") + program + " "));
        EXPECT_EQ(help.err, "");

        ProgramRun v = run_program(program, {"--version"});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.err, "");
        std::string prefix = std::string(program) + " ";
        ASSERT_THAT(v.out, StartsWith(prefix));
        std::string number = v.out.substr(prefix.size());
        // The size is tested first, so back() is never called on an empty string. "1.2.3\n" passes
        // and becomes "1.2.3" below; a lone newline fails.
        ASSERT_TRUE(number.size() > 1 && number.back() == '\n') << v.out;
        number.pop_back();
        // MAJOR.MINOR.PATCH
        EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << number;
        EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 2) << number;
        if (version.empty()) {
            version = number;
        }
        EXPECT_EQ(number, version) << "one version for every program";
    }
    // The daemon is left out because it takes -h for a configuration path, as
    // DaemonKeepsItsContractWithTheProxy checks.
    for (const char* program : {"zeb-zudid-checkconf", "zeb-zudid-parent", "zeb-zudid-status", "zeb-zudid-test-icap"}) {
        SCOPED_TRACE(program);
        ProgramRun h = run_program(program, {"-h"});
        EXPECT_EQ(h.status, 0);
        EXPECT_THAT(h.out, StartsWith("usage: "));
    }
}

// Every error reads "program: message", as a person or a log scanner expects.
TEST(ProgramOptions, UsageErrorsNameTheFault)
{
    struct {
        const char* program;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"zeb-zudid-checkconf", {"--bogus", "x.conf"}, "unknown option --bogus"},
        {"zeb-zudid-checkconf", {}, "no FILE given"},
        {"zeb-zudid-checkconf", {"a.conf", "b.conf"}, "one FILE only: b.conf"},
        {"zeb-zudid-parent", {"x.conf", "--bogus"}, "unknown option --bogus"},
        {"zeb-zudid-parent", {"x.conf", "--timeout", "soon"}, "bad value for --timeout: soon"},
        {"zeb-zudid-parent", {"x.conf", "--get", "http://a/", "--client", "1.2.3"}, "bad value for --client: 1.2.3"},
        {"zeb-zudid-parent", {"x.conf", "--get"}, "--get needs a value"},
        {"zeb-zudid-parent", {}, "no configuration file given"},
        {"zeb-zudid-test-icap", {"--port", "70000"}, "bad value for --port: 70000"},
        {"zeb-zudid-test-icap", {"--mode", "maybe"}, "bad value for --mode: maybe"},
        {"zeb-zudid-test-icap", {"--bogus"}, "unknown option --bogus"},
        {"zeb-zudid-test-icap", {"--tls-cert", "server.pem"}, "--tls-cert and --tls-key go together"},
        {"zeb-zudid-status", {"--bogus"}, "unknown option --bogus"},
        {"zeb-zudid-status", {}, "no FILE or FOLDER"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.message);
        ProgramRun run = run_program(c.program, c.args);
        // 2 marks a wrong command line; a start-up refused after a correct one gives 1, as the
        // next test expects.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_THAT(run.err, StartsWith(std::string(c.program) + ": " + c.message));
    }
}

// A refused start-up says where its reason is: the day's trace file and the checker.
TEST(ProgramOptions, ParentSaysWhereToLookWhenStartUpIsRefused)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/zz-options-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string config = dir + "/broken.conf";
    FILE* f = fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("main_used_icapfilter on\n", f);  // and no server
    fclose(f);
    // Trace and mail log go into the temporary folder, which lets the test work out the trace path
    // and remove everything afterwards.
    std::vector<std::string> env = {"ZEB_ZUDID_TRACE_DIR=" + dir, "ZEB_ZUDID_MAIL_LOG=" + dir + "/mail"};
    ProgramRun run = run_program("zeb-zudid-parent", {config, "--get", "http://a/"}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("start-up refused: zeb-zudid process initialize err"));
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // tm_wday counts from Sunday as 0, so a run on a Wednesday looks for icap3.log.
    std::string trace = dir + "/icap" + std::to_string(tm.tm_wday) + ".log";
    EXPECT_THAT(run.err, HasSubstr("zeb-zudid-parent: the daemon's reason is in its trace: " + trace + "\n"));
    EXPECT_THAT(run.err, HasSubstr("zeb-zudid-parent: check the configuration with: zeb-zudid-checkconf " + config));
    EXPECT_TRUE(std::filesystem::exists(trace)) << "the file named is the one written";
    // With an error_code, remove_all reports a failed clean-up there instead of throwing, so it
    // cannot fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The proxy's contract: one argument, the configuration file. Only the exact
// words --help and --version are options, and they touch no file.
TEST(ProgramOptions, DaemonKeepsItsContractWithTheProxy)
{
    char tmpl[] = "/tmp/zz-options-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Neither path exists yet, so a trace folder or mail file made by the daemon would show up in
    // dir.
    std::vector<std::string> env = {"ZEB_ZUDID_TRACE_DIR=" + dir + "/trace", "ZEB_ZUDID_MAIL_LOG=" + dir + "/mail"};

    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        ProgramRun run = run_program("zeb-zudid", {option}, env);
        EXPECT_EQ(run.status, 0);
        // This has to be checked before the cases below, whose runs share env and may write into
        // the same folder.
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing is created";
    }
    // Anything else is a configuration path or an argument count the proxy got wrong;
    // the answer is the binary start-up confirmation with its text.
    struct {
        std::vector<std::string> args;
        const char* text;
    } cases[] = {
        {{"-h"}, "zeb-zudid process initialize err"},
        {{"--HELP"}, "zeb-zudid process initialize err"},
        {{"--help", "x.conf"}, "zeb-zudid process no argument"},
        {{}, "zeb-zudid process no argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ProgramRun run = run_program("zeb-zudid", c.args, env);
        // An exit status keeps only the low eight bits, so exit(-1) is also seen as 255.
        EXPECT_EQ(run.status, 255);
        std::string text = c.text;
        // The confirmation is a four-byte length followed by the text without a terminator:
        // "zeb-zudid process no argument" has 29 characters, so 33 bytes are expected. Stopping
        // here on a mismatch protects the memcpy and substr below from short output.
        ASSERT_EQ(run.out.size(), 4 + text.size());
        uint32_t len = 0;
        // The length is read in the machine's own byte order; memcpy avoids relying on the
        // string's alignment.
        memcpy(&len, run.out.data(), 4);
        EXPECT_EQ(len, text.size());
        EXPECT_EQ(run.out.substr(4), text);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

// Test helper: sends the trace file, the mail log and syslog lines of the code
// under test into a private temporary folder for the lifetime of one object.
//
//   TraceCapture cap;                 // trace open at full mask, into a temp folder
//   ...code under test...
//   EXPECT_THAT(cap.text(), HasSubstr("...")); // whole trace file so far
//   EXPECT_EQ(cap.mail(), "...");     // mail log
//   cap.syslog_lines                  // (priority, text) of every zz_syslog call
//   cap.fresh()                       // trace text written since the last fresh()
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "trace/trace.h"

struct TraceCapture {
    std::string dir;
    std::vector<std::pair<int, std::string>> syslog_lines;

    TraceCapture()
    {
        char tmpl[] = "/tmp/zz-trace-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            perror("mkdtemp");
            abort();
        }
        dir = tmpl;
        save_env("ZEB_ZUDID_TRACE_DIR", saved_trace_dir_);
        save_env("ZEB_ZUDID_MAIL_LOG", saved_mail_log_);
        setenv("ZEB_ZUDID_TRACE_DIR", dir.c_str(), 1);
        setenv("ZEB_ZUDID_MAIL_LOG", mail_path().c_str(), 1);
        saved_syslog_ = g_syslog;
        saved_clock_ = g_clock;
        current() = this;
        g_syslog = capture_syslog;
        trace_reset();
        trace_open(0xffffffff);
    }

    ~TraceCapture()
    {
        trace_reset();
        g_syslog = saved_syslog_;
        g_clock = saved_clock_;
        current() = nullptr;
        restore_env("ZEB_ZUDID_TRACE_DIR", saved_trace_dir_);
        restore_env("ZEB_ZUDID_MAIL_LOG", saved_mail_log_);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::string mail_path() const { return dir + "/tolv_mail_log"; }

    // Flushes and returns the whole current trace file ("" when none is open).
    std::string text()
    {
        trace_flush();
        return read_file(trace_file_name());
    }

    // Trace text written since the previous fresh() (or since construction).
    std::string fresh()
    {
        std::string all = text();
        std::string out = all.size() >= seen_ ? all.substr(seen_) : all;
        seen_ = all.size();
        return out;
    }

    std::string mail() const { return read_file(mail_path()); }

    static std::string read_file(const std::string& path)
    {
        if (path.empty()) {
            return {};
        }
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::pair<bool, std::string> saved_trace_dir_;
    std::pair<bool, std::string> saved_mail_log_;
    syslog_fn_t saved_syslog_ = nullptr;
    clock_fn_t saved_clock_ = nullptr;
    size_t seen_ = 0;

    static TraceCapture*& current()
    {
        static TraceCapture* cap = nullptr;
        return cap;
    }

    static void capture_syslog(int priority, const char* text)
    {
        if (current() != nullptr) {
            current()->syslog_lines.emplace_back(priority, text);
        }
    }

    static void save_env(const char* name, std::pair<bool, std::string>& slot)
    {
        const char* v = getenv(name);
        slot = v != nullptr ? std::make_pair(true, std::string(v)) : std::make_pair(false, std::string());
    }

    static void restore_env(const char* name, const std::pair<bool, std::string>& slot)
    {
        if (slot.first) {
            setenv(name, slot.second.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
};

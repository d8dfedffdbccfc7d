// Fixture for tests that run the real daemon: a temporary folder for the
// configuration, the trace files and the mail log, and the spawned process.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "parent/parent_client.h"

class ProcessFixture : public ::testing::Test {
protected:
    static constexpr int kWaitMs = 10000;
    // A GET head of more than 16 characters.
    static constexpr const char* kGet = "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n";

    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zz-process-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir_ = buf.data();
    }

    void TearDown() override
    {
        daemon_.reset();
        if (HasFailure()) {
            printf("kept %s for inspection\n", dir_.c_str());
        } else if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
    }

    static std::string daemon_path() { return ZZ_BINARY_DIR "/zeb-zudid"; }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    std::vector<std::string> env() const
    {
        return {"ZEB_ZUDID_TRACE_DIR=" + dir_, "ZEB_ZUDID_MAIL_LOG=" + path("mail_log")};
    }

    std::string write_config(const std::string& text, const char* name = "zudid.conf")
    {
        std::ofstream(path(name), std::ios::binary) << text;
        return path(name);
    }

    // Spawns the daemon with args as given (for the argument checks).
    parent_client_t& spawn_args(const std::vector<std::string>& args)
    {
        daemon_ = std::make_unique<parent_client_t>();
        EXPECT_EQ(daemon_->spawn(daemon_path(), args, env()), PARENT_OK);
        return *daemon_;
    }

    // Spawns the daemon on a configuration text and expects a successful start-up.
    void start(const std::string& config)
    {
        parent_client_t& d = spawn_args({write_config(config)});
        std::string text;
        ASSERT_EQ(d.read_confirm(&text, kWaitMs), PARENT_OK) << "start-up refused: " << text;
    }

    parent_client_t& daemon() { return *daemon_; }

    // Closes the daemon's standard input and returns its exit code (-1: no exit).
    int finish()
    {
        daemon_->close_stdin();
        return wait_exit();
    }

    int wait_exit()
    {
        int status = 0;
        if (daemon_->wait_exit(&status, kWaitMs) != PARENT_OK) {
            return -1;
        }
        return parent_exit_code(status);
    }

    // Every icap*.log of the folder, concatenated.
    std::string trace_text() const
    {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            if (name.rfind("icap", 0) == 0 && name.size() > 4 && name.find(".log") != std::string::npos) {
                all += read_file(e.path().string());
            }
        }
        return all;
    }

    std::string mail_log() const { return read_file(path("mail_log")); }

    static std::string read_file(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static std::string request(uint32_t id, int32_t kind, const std::string& http = kGet, const std::string& body = "")
    {
        parent_request_t r;
        r.id = id;
        r.kind = kind;
        r.http_text = http;
        r.body = body;
        return parent_build_request(r);
    }

    static std::string error_reply(uint32_t id, int32_t result, int32_t service)
    {
        icap_reply_t h{};
        h.length = ICAP_REPLY_SIZE;
        h.id = (int32_t)id;
        h.result = result;
        h.service = service;
        return std::string((const char*)&h, sizeof(h));
    }

    std::string dir_;
    std::unique_ptr<parent_client_t> daemon_;
};

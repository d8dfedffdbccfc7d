// Shared fixture of the configuration tests: clean settings, captured trace and
// syslog, and a way to feed one configuration line through the real splitter.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "icap/icap.h"
#include "support/trace_capture.h"

class ConfigTest : public ::testing::Test {
protected:
    TraceCapture cap;

    void SetUp() override { config_reset(); }
    void TearDown() override { config_reset(); }

    // Splits line as the reader does and hands it to the key handler.
    int apply(const std::string& line)
    {
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back('\0');
        char* key = nullptr;
        char* values[CONFIG_MAX_VALUES + 1];
        int n = config_analize(buf.data(), &key, values);
        if (n < 0) {
            ADD_FAILURE() << "line did not split: " << line;
            return n;
        }
        return icap_config(key, n, values);
    }

    // The syslog texts captured so far, all of which must be LOG_DEBUG.
    std::vector<std::string> syslog_texts()
    {
        std::vector<std::string> out;
        for (const auto& [priority, text] : cap.syslog_lines) {
            EXPECT_EQ(priority, 7);
            out.push_back(text);
        }
        return out;
    }
};

// Fixture for tests of the serving path: the real daemon in front of one or
// more scriptable ICAP test servers, with helpers to wait until the start-up
// probes are done and to compare whole reply records.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process_fixture.h"
#include "tests/kit/icap_test_server.h"

class ServingFixture : public ProcessFixture {
protected:
    static constexpr const char* kTraceAll = "icap_trace_mask info error fatal icapsv debug\n";
    static constexpr const char* kFilterOn = "main_used_icapfilter on\n";
    // The OPTIONS answer of every test server names a method the daemon does not
    // know; the ERROR line that follows is written at once, so it shows that the
    // probe reply was read and completed.
    static constexpr const char* kProbeDone = "MethodsCheck(unknown method: X-READY)\n";

    static std::string options_reply(const std::string& extra = "")
    {
        return "ICAP/1.0 200 OK\r\nMethods: REQMOD, X-READY\r\nOptions-TTL: 60\r\n" + extra +
               "Encapsulated: null-body=0\r\n\r\n";
    }

    // A started test server whose OPTIONS answer is options_reply(extra).
    icap_test_server_t& add_server(const std::string& options_extra = "")
    {
        servers_.push_back(std::make_unique<icap_test_server_t>());
        icap_test_server_t& s = *servers_.back();
        s.set_options(icap_action_t::send(options_reply(options_extra)));
        EXPECT_EQ(s.start(), 0);
        return s;
    }

    // Filter server line; fields are the values after the service (max to connect index).
    static std::string filter_line(int port, const std::string& fields = "4 0 1 off off 0 off off off",
                                   const std::string& service = "reqmod")
    {
        return "icap_servers 127.0.0.1 " + std::to_string(port) + " " + service + " " + fields + "\n";
    }

    // Virus server line; fields are max, selection, weight, Allow 204, Content-Length.
    static std::string virus_line(int port, const std::string& fields = "4 0 1 on off",
                                  const std::string& service = "avscan")
    {
        return "icap_v_servers 127.0.0.1 " + std::to_string(port) + " " + service + " " + fields + "\n";
    }

    // Starts the daemon and waits until `probes` OPTIONS replies were completed
    // (counting from what earlier daemons of the same test left in the trace).
    void start_serving(const std::string& config, size_t probes)
    {
        size_t before = count_of(trace_text(), kProbeDone);
        ASSERT_NO_FATAL_FAILURE(start(config));
        ASSERT_TRUE(wait_trace(kProbeDone, before + probes)) << trace_text();
    }

    static size_t count_of(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
            n++;
        }
        return n;
    }

    // Waits until the trace holds `what` at least n times (only lines that are
    // written at once can be waited for: ERROR, FATAL, ICAPSV).
    bool wait_trace(const std::string& what, size_t n = 1)
    {
        return wait_until([&] { return count_of(trace_text(), what) >= n; });
    }

    template <typename F>
    static bool wait_until(F done, int timeout_ms = kWaitMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Sends one message and reads one reply.
    parent_reply_t serve(const std::string& message)
    {
        parent_reply_t r;
        EXPECT_EQ(daemon().send(message), PARENT_OK);
        EXPECT_EQ(daemon().read_reply(&r, kWaitMs), PARENT_OK);
        return r;
    }

    // What a successful reply should hold; the lengths follow from the texts.
    struct want_t {
        int32_t result = 1;
        int32_t icap_status = 204;
        int32_t http_status = 0;
        std::string message{};
        std::string category{};
        std::string host{};
        int32_t http_connection = 2;
        int32_t service = ICAP_SERVICE_FILTER;
        int32_t https_c_sv = -1;
        int32_t https_c_port = 0;
    };

    // Readable form of the whole reply record wanted for request id.
    static std::string wanted(uint32_t id, const want_t& w)
    {
        parent_reply_t r;
        r.head.length = (int32_t)(ICAP_REPLY_SIZE + w.message.size() + w.category.size() + w.host.size());
        r.head.id = (int32_t)id;
        r.head.result = w.result;
        r.head.icap_status = w.icap_status;
        r.head.http_status = w.http_status;
        r.head.message_length = (int32_t)w.message.size();
        r.head.category_length = (int32_t)w.category.size();
        r.head.http_connection = w.http_connection;
        r.head.service = w.service;
        r.head.https_c_sv = w.https_c_sv;
        r.head.https_c_port = w.https_c_port;
        r.head.host_length = (int32_t)w.host.size();
        r.message = w.message;
        r.category = w.category;
        r.host = w.host;
        return parent_format_reply(r);
    }

    // Readable form of an error reply for request id.
    static std::string wanted_error(uint32_t id, int32_t code, int32_t service = ICAP_SERVICE_FILTER)
    {
        parent_reply_t r;
        r.head.length = ICAP_REPLY_SIZE;
        r.head.id = (int32_t)id;
        r.head.result = code;
        r.head.service = service;
        return parent_format_reply(r);
    }

    static parent_request_t http_request(uint32_t id, const std::string& http, int32_t kind = 2,
                                         const std::string& body = "")
    {
        parent_request_t r;
        r.id = id;
        r.kind = kind;
        r.http_text = http;
        r.body = body;
        return r;
    }

    std::vector<std::unique_ptr<icap_test_server_t>> servers_;
};

// The real gate on its real daemon, with the scriptable ICAP test servers of
// ServingFixture behind it: the set-up every gate process test shares.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/gate.h"
#include "support/serving_fixture.h"

class GateFixture : public ServingFixture {
protected:
    void TearDown() override
    {
        gate_.stop();
        // In a sanitizer build the gate's reports land in its log.
        EXPECT_EQ(gate_.log().find("Sanitizer"), std::string::npos) << gate_.log();
        if (HasFailure()) {
            printf("gate log:\n%s\n", gate_.log().c_str());
        }
        ServingFixture::TearDown();
    }

    // The gate on a daemon whose one filter server is at port; extra: more configuration lines.
    void start_gate(int port, std::vector<std::string> args = {}, const std::string& extra = "")
    {
        std::string config = write_config(std::string(kFilterOn) + kTraceAll + extra + filter_line(port));
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        args.push_back(config);
        ASSERT_EQ(gate_.start(args, env(), path("gate.log")), "");
    }

    // A test ICAP server that answers every REQMOD with *reply as it stands
    // when the request comes (a table of cases changes it between asks), and
    // OPTIONS the usual way.
    icap_test_server_t& add_replying_server(const std::string* reply)
    {
        icap_test_server_t& s = add_server();
        s.set_callback([reply](const icap_recorded_t& r) -> std::optional<icap_action_t> {
            if (r.options) {
                return std::nullopt;
            }
            return icap_action_t::send(*reply);
        });
        return s;
    }

    // An ICAP 200 reply carrying an HTTP response: status line, header lines
    // (each ending in CRLF), a Content-Length for body, and body.
    static std::string page(const std::string& status_line, const std::string& headers, const std::string& body)
    {
        std::string head =
            status_line + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        return icap_reply_200_response(head, body);
    }

    int port() const { return gate_.port(); }
    gate::response_t ask(const std::string& request, int timeout_ms = 15000)
    {
        return gate::round_trip(port(), request, timeout_ms);
    }

    gate::process_t gate_;
};

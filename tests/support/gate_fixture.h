// The real gate on its real daemon, with the scriptable ICAP test servers of
// ServingFixture behind it: the set-up every gate process test shares.
#pragma once

#include <cstdio>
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

    int port() const { return gate_.port(); }
    gate::response_t ask(const std::string& request, int timeout_ms = 15000)
    {
        return gate::round_trip(port(), request, timeout_ms);
    }

    gate::process_t gate_;
};

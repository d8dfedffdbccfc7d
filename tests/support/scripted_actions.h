// The test ICAP server's five kinds of action, one per request, as a client of
// either transport sees them. Header-only.
#pragma once

#include <cerrno>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/kit/icap_test_server.h"

// Scripts requests 0 to 4 of s: an answer in one-byte pieces, a close before and a
// reset instead of an answer, silence, and an answer followed by a close.
inline void script_each_action(icap_test_server_t& s)
{
    s.set_action(0, icap_action_t::send(icap_reply_block(), 1, 1));
    s.set_action(1, icap_action_t::close_before());
    s.set_action(2, icap_action_t::reset());
    s.set_action(3, icap_action_t::silent());
    s.set_action(4, icap_action_t::close_after(icap_reply_204()));
}

// exchange(want, quiet_ms) sends one request on a new connection, reads the whole
// answer (want bytes), then waits for its end (quiet_ms for silence), and returns
// what came with the end's errno: 0 closed, EAGAIN nothing more, ECONNRESET.
template <typename Exchange>
void expect_each_action(const Exchange& exchange, int wait_ms)
{
    struct {
        const char* name;
        std::string want;
        int end;
    } cases[] = {
        {"pieces", icap_reply_block(), EAGAIN},
        {"close before", "", 0},
        {"reset", "", ECONNRESET},
        {"silent", "", EAGAIN},
        {"close after", icap_reply_204(), 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A close or reset comes by itself; silence is watched for a moment.
        std::pair<std::string, int> got = exchange(k.want.size(), k.end == EAGAIN ? 300 : wait_ms);
        EXPECT_EQ(got.first, k.want);
        EXPECT_EQ(got.second, k.end);
    }
}

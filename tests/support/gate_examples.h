// The example proxy configurations of examples/gate/ as the end-to-end tests
// run them: read from the source tree, their addresses swapped for the test's.
// Header-only.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/cicap.h"

namespace gate {

// Replaces every `from` in text; fails the test when there is none, so the
// examples and the tests cannot drift apart unseen.
inline std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the example no longer holds " << from;
    while (at != std::string::npos) {
        text.replace(at, from.size(), to);
        at = text.find(from, at + to.size());
    }
    return text;
}

// The file name of examples/gate/, "" when it cannot be read.
inline std::string example(const char* name)
{
    return cicap::read_file(std::string(ZZ_SOURCE_DIR "/examples/gate/") + name);
}

}  // namespace gate

// The table of error codes is the one the parent's documentation describes: every
// code of the table has its row in docs/parent-protocol.md, with its name, and the
// documentation lists no code the table lacks.
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/codes.h"

namespace {

// Code -> name of the rows of the "Error codes" table of the parent protocol.
std::map<int, std::string> documented_codes()
{
    std::ifstream in(ZZ_SOURCE_DIR "/docs/parent-protocol.md");
    std::map<int, std::string> rows;
    std::string line;
    bool inside = false;
    std::regex row(R"(^\| (\d+) \| `(\w+)` \| .+\|$)");
    while (std::getline(in, line)) {
        if (line.rfind("### ", 0) == 0 || line.rfind("## ", 0) == 0) {
            inside = line == "### Error codes";
            continue;
        }
        std::smatch m;
        if (inside && std::regex_match(line, m, row)) {
            rows[std::stoi(m[1])] = m[2];
        }
    }
    return rows;
}

TEST(ReasonTable, DocumentedCodesAreTheTable)
{
    std::map<int, std::string> docs = documented_codes();
    ASSERT_FALSE(docs.empty()) << "no Error codes table in docs/parent-protocol.md";
    std::set<int> codes;
    for (const icap_reason_t& r : ICAP_REASONS) {
        SCOPED_TRACE(r.code);
        EXPECT_TRUE(codes.insert(r.code).second) << "code twice in the table";
        ASSERT_TRUE(docs.count(r.code)) << r.name << " is not in docs/parent-protocol.md";
        EXPECT_EQ(docs[r.code], r.name);
        EXPECT_NE(r.words[0], '\0');
        EXPECT_EQ(icap_reason(r.code), &r);
    }
    for (const auto& [code, name] : docs) {
        EXPECT_TRUE(codes.count(code)) << name << " is documented but not in ICAP_REASONS";
    }
    EXPECT_EQ(icap_reason(0), nullptr);
    EXPECT_EQ(icap_reason(12), nullptr);
    EXPECT_TRUE(icap_reason(ICAP_ERR_TIMEOUT)->server_failure);
    EXPECT_FALSE(icap_reason(ICAP_ERR_NO_SERVER)->server_failure);
}

}  // namespace

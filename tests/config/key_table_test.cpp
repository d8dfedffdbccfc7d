// The key table against the words for people: docs/configuration.md lists every
// key of the table with the table's default, and nothing else; the man page and
// the prose name no key the table lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/config.h"

namespace {

const std::string DOCS = ZZ_FIXTURE_DIR "/../../docs";

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::set<std::string> table_names()
{
    size_t count = 0;
    const config_key_t* keys = config_key_table(&count);
    std::set<std::string> names;
    for (size_t i = 0; i < count; i++) {
        EXPECT_TRUE(names.insert(keys[i].name).second) << "twice in the table: " << keys[i].name;
    }
    return names;
}

// Key -> Default cell of the key tables (the sections "Keys of the ... component").
// A row may name several keys in its first cell.
std::map<std::string, std::string> documented_defaults(const std::string& md)
{
    std::map<std::string, std::string> out;
    std::istringstream in(md);
    std::string line;
    bool in_keys = false;
    static const std::regex key_cell("`([a-z0-9_]+)`");
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            in_keys = line.rfind("## Keys of the ", 0) == 0;
            continue;
        }
        if (!in_keys || line.rfind("| `", 0) != 0) {
            continue;
        }
        // | keys | kind | default | ...
        std::vector<std::string> cells;
        size_t at = 1;
        for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
            std::string cell = line.substr(at, bar - at);
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        if (cells.size() < 3) {
            ADD_FAILURE() << "key row without a default cell: " << line;
            continue;
        }
        for (std::sregex_iterator m(cells[0].begin(), cells[0].end(), key_cell), end; m != end; ++m) {
            EXPECT_TRUE(out.emplace((*m)[1].str(), cells[2]).second) << "documented twice: " << (*m)[1];
        }
    }
    return out;
}

bool is_decimal(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// What the Default cell must say for a row; "" when any word for "none" will do.
void expect_default(const config_key_t& k, const std::string& cell)
{
    SCOPED_TRACE(std::string(k.name) + ": documented default \"" + cell + "\"");
    bool numeric_kind = k.kind == CONFIG_KIND_NUMBER || k.kind == CONFIG_KIND_NUMBER_U32 ||
                        k.kind == CONFIG_KIND_SIZE || k.kind == CONFIG_KIND_ONE_NUMBER ||
                        (k.kind == CONFIG_KIND_NO_EFFECT && k.type != CONFIG_TYPE_NONE);
    if (k.kind == CONFIG_KIND_SWITCH) {
        EXPECT_EQ(cell, k.def != 0 ? "on" : "off");
    } else if (k.type == CONFIG_TYPE_CHARS) {
        EXPECT_EQ(cell, std::string("\"") + (k.def_text != nullptr ? k.def_text : "") + "\"");
    } else if (numeric_kind || is_decimal(cell)) {
        EXPECT_TRUE(is_decimal(cell));
        EXPECT_EQ(cell, std::to_string(k.def));
    } else {
        // "none", "no servers", "nothing traced", or empty for a key without effect
        EXPECT_EQ(k.def, 0);
        EXPECT_EQ(k.def_text, nullptr);
    }
}

}  // namespace

TEST(KeyTable, ConfigurationDocListsEveryKeyWithItsDefault)
{
    std::string md = read_text(DOCS + "/configuration.md");
    ASSERT_FALSE(md.empty());
    std::map<std::string, std::string> documented = documented_defaults(md);
    std::set<std::string> names = table_names();

    std::set<std::string> undocumented = names, unknown;
    for (const auto& [name, cell] : documented) {
        undocumented.erase(name);
        if (names.count(name) == 0) {
            unknown.insert(name);
        }
    }
    EXPECT_THAT(undocumented, ::testing::IsEmpty()) << "keys of the table the docs do not list";
    EXPECT_THAT(unknown, ::testing::IsEmpty()) << "keys the docs list and the table lacks";

    size_t count = 0;
    const config_key_t* keys = config_key_table(&count);
    for (size_t i = 0; i < count; i++) {
        auto it = documented.find(keys[i].name);
        if (it != documented.end()) {
            expect_default(keys[i], it->second);
        }
    }
}

TEST(KeyTable, DocsNameNoKeyTheTableLacks)
{
    std::set<std::string> names = table_names();
    // A key is a known prefix and at least one more word ("icap_" alone is the
    // prefix). Markdown writes keys in backticks, where field names never are;
    // the man pages write fields in capitals.
    static const std::regex md_key("`((?:main|auth|icap)_[a-z0-9_]*[a-z0-9])`");
    static const std::regex man_key("\\b((?:main|auth|icap)_[a-z0-9_]*[a-z0-9])");
    const struct {
        const char* file;
        const std::regex& key;
    } docs[] = {{"/configuration.md", md_key},
                {"/man/zeb-zudid.conf.5.in", man_key},
                {"/man/zeb-zudid-checkconf.1.in", man_key}};
    for (const auto& d : docs) {
        SCOPED_TRACE(d.file);
        std::string text = read_text(DOCS + d.file);
        ASSERT_FALSE(text.empty());
        std::set<std::string> unknown;
        for (std::sregex_iterator m(text.begin(), text.end(), d.key), end; m != end; ++m) {
            if (names.count((*m)[1].str()) == 0) {
                unknown.insert((*m)[1].str());
            }
        }
        EXPECT_THAT(unknown, ::testing::IsEmpty());
    }
}

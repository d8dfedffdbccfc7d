// The key table against the words for people: docs/configuration.md lists every
// key of the table with the table's default, and nothing else; the man page and
// the prose name no key the table lacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

bool is_key_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// A known prefix and at least one more word: "icap_" alone is the prefix.
bool key_shaped(const std::string& w)
{
    bool prefixed = w.rfind("main_", 0) == 0 || w.rfind("auth_", 0) == 0 || w.rfind("icap_", 0) == 0;
    return prefixed && w.size() > 5 && w.back() != '_' &&
           std::all_of(w.begin(), w.end(), [](char c) { return is_key_char(c); });
}

// The texts between pairs of backticks.
std::vector<std::string> backticked(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t open = text.find('`'); open != std::string::npos;) {
        size_t close = text.find('`', open + 1);
        if (close == std::string::npos) {
            break;
        }
        out.push_back(text.substr(open + 1, close - open - 1));
        open = text.find('`', close + 1);
    }
    return out;
}

// The longest runs of lower-case letters, digits and underscores.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && is_key_char(text[j])) {
            j++;
        }
        if (j > i) {
            out.push_back(text.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

// Key -> Default cell of the key tables (the sections "Keys of the ... component").
// A row may name several keys in its first cell.
std::map<std::string, std::string> documented_defaults(const std::string& md)
{
    std::map<std::string, std::string> out;
    std::istringstream in(md);
    std::string line;
    bool in_keys = false;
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
        for (const std::string& key : backticked(cells[0])) {
            EXPECT_TRUE(out.emplace(key, cells[2]).second) << "documented twice: " << key;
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
    // Markdown writes keys in backticks, where field names (auth_form) never are;
    // the man pages write fields in capitals.
    const struct {
        const char* file;
        bool markdown;
    } docs[] = {
        {"/configuration.md", true}, {"/man/zeb-zudid.conf.5.in", false}, {"/man/zeb-zudid-checkconf.1.in", false}};
    for (const auto& d : docs) {
        SCOPED_TRACE(d.file);
        std::string text = read_text(DOCS + d.file);
        ASSERT_FALSE(text.empty());
        std::set<std::string> unknown;
        for (const std::string& w : d.markdown ? backticked(text) : words(text)) {
            if (key_shaped(w) && names.count(w) == 0) {
                unknown.insert(w);
            }
        }
        EXPECT_THAT(unknown, ::testing::IsEmpty());
    }
}

// Small text helpers for the folders above the engine (the gate, the tools, the
// test kit): header-only, so a user links nothing for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <strings.h>

// trim's second argument: a CR at the end goes too (a line cut at its LF).
constexpr bool TRIM_CR = true;

// v without the spaces and tabs at both ends (and with cr, a CR at its end).
inline std::string_view trim(std::string_view v, bool cr = false)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || (cr && v.back() == '\r'))) {
        v.remove_suffix(1);
    }
    return v;
}

// Value of a header in an ICAP or HTTP head (name compared ignoring case), trimmed;
// the head's first line is its start line.
inline std::optional<std::string> icap_header(std::string_view head, std::string_view name)
{
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        at += 2;
        size_t end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end == std::string_view::npos ? head.size() - at : end - at);
        if (line.empty()) {
            break;
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view key = trim(line.substr(0, colon), TRIM_CR);
            if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
                return std::string(trim(line.substr(colon + 1), TRIM_CR));
            }
        }
        at = end;
    }
    return std::nullopt;
}

// zeb-zudid-gate: reply table and returned HTTP responses.
#include "gate/gate_answer.h"
#include "gate/gate_map.h"
#include "parent/text.h"

#include <charconv>

namespace {

// Codes that may pass with a second try are the server side's failures after
// every server of the group was tried; 6 (unusable reply) and 10 (unusable
// request) would fail the same way again, 9 and 11 are the daemon's own trouble.
const gate_result_row_t RESULT_ROWS[] = {
    {ICAP_RESULT_NO_HTTP, GATE_PASS, "pass"},        {ICAP_RESULT_REQUEST, GATE_PASS, "pass"},
    {ICAP_RESULT_RESPONSE, GATE_PAGE, "page"},       {ICAP_RESULT_STATUS, GATE_POLICY, "icap_status"},
    {ICAP_ERR_FIRST_CONNECT, GATE_RETRY, "connect"}, {ICAP_ERR_CONNECT, GATE_RETRY, "connect"},
    {ICAP_ERR_REPLY, GATE_POLICY, "bad_reply"},      {ICAP_ERR_CLOSED, GATE_RETRY, "closed"},
    {ICAP_ERR_WRITE, GATE_RETRY, "write"},           {ICAP_ERR_MEMORY, GATE_POLICY, "daemon"},
    {ICAP_ERR_REQUEST, GATE_POLICY, "bad_request"},  {ICAP_ERR_STATE, GATE_POLICY, "daemon"},
    {ICAP_ERR_TIMEOUT, GATE_RETRY, "timeout"},       {ICAP_ERR_SKIP, GATE_RETRY, "no_server"},
    {ICAP_ERR_NO_SERVER, GATE_RETRY, "no_server"},   {ICAP_ERR_DBUPDATE, GATE_RETRY, "dbupdate"},
};
const gate_result_row_t UNKNOWN_ROW = {-1, GATE_POLICY, "unknown"};

// Headers that describe the daemon's framing or our own connection, not the page.
bool dropped_header(std::string_view name)
{
    static const char* const DROPPED[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "TE",
                                          "Trailer",    "Upgrade",    "Content-Length",   "Proxy-Authenticate"};
    for (const char* d : DROPPED) {
        if (gate_same_name(name, d)) {
            return true;
        }
    }
    return name.size() >= 8 && gate_same_name(name.substr(0, 8), "X-Zudid-");
}

// No control bytes but HT: the text goes into a header line we write.
bool clean(std::string_view v)
{
    for (unsigned char c : v) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// Reads one line ending in LF from *rest; false when there is none.
bool take_line(std::string_view* rest, std::string_view* line)
{
    size_t lf = rest->find('\n');
    if (lf == std::string_view::npos) {
        return false;
    }
    *line = rest->substr(0, lf);
    if (!line->empty() && line->back() == '\r') {
        line->remove_suffix(1);
    }
    rest->remove_prefix(lf + 1);
    return true;
}

}  // namespace

const gate_result_row_t* gate_result_row(int result)
{
    for (const gate_result_row_t& r : RESULT_ROWS) {
        if (r.result == result) {
            return &r;
        }
    }
    return &UNKNOWN_ROW;
}

const gate_result_row_t* gate_result_rows(size_t* count)
{
    *count = sizeof(RESULT_ROWS) / sizeof(RESULT_ROWS[0]);
    return RESULT_ROWS;
}

int gate_plain_status(int page_status) { return page_status >= 300 && page_status <= 599 ? page_status : 403; }

bool gate_dechunk(std::string_view chunked, std::string* data)
{
    data->clear();
    std::string_view rest = chunked;
    for (;;) {
        std::string_view line;
        if (!take_line(&rest, &line)) {
            return false;
        }
        size_t semi = line.find(';');
        std::string_view digits = trim(semi == std::string_view::npos ? line : line.substr(0, semi), TRIM_CR);
        if (digits.empty() || digits.size() > 8) {
            return false;
        }
        size_t size = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            return false;
        }
        if (size == 0) {
            return true;  // trailers, if any, are not the page's
        }
        if (rest.size() < size + 2 || rest.substr(size, 2) != "\r\n") {
            return false;
        }
        data->append(rest.substr(0, size));
        rest.remove_prefix(size + 2);
    }
}

bool gate_parse_page(std::string_view message, gate_page_t* page)
{
    std::string_view rest = message;
    std::string_view line;
    if (!take_line(&rest, &line) || line.size() < 12 || line.substr(0, 5) != "HTTP/") {
        return false;
    }
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos || line.size() < sp + 4) {
        return false;
    }
    std::string_view code = line.substr(sp + 1, 3);
    int status = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + 3, status);
    if (ec != std::errc() || end != code.data() + 3 || status < 100) {
        return false;
    }
    page->status = status;
    page->reason = std::string(trim(line.substr(sp + 4), TRIM_CR));
    page->headers.clear();
    bool chunked = false;
    long length = -1;
    for (;;) {
        if (!take_line(&rest, &line)) {
            return false;  // no empty line: not a whole head
        }
        if (line.empty()) {
            break;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;  // not a header line; the client would not see it either
        }
        std::string_view name = trim(line.substr(0, colon), TRIM_CR);
        std::string_view value = trim(line.substr(colon + 1), TRIM_CR);
        if (!clean(name) || !clean(value)) {
            continue;  // a bare CR or a NUL would be a line end to some proxies
        }
        if (gate_same_name(name, "Transfer-Encoding")) {
            chunked = gate_same_name(value, "chunked");
        } else if (gate_same_name(name, "Content-Length")) {
            long n = 0;
            auto [e, err] = std::from_chars(value.data(), value.data() + value.size(), n);
            length = err == std::errc() && e == value.data() + value.size() && n >= 0 ? n : -1;
        }
        if (!dropped_header(name)) {
            page->headers.emplace_back(std::string(name), std::string(value));
        }
    }
    if (chunked) {
        return gate_dechunk(rest, &page->body);
    }
    size_t take = length >= 0 && (size_t)length < rest.size() ? (size_t)length : rest.size();
    page->body.assign(rest.substr(0, take));
    return true;
}

size_t gate_page_size(const gate_page_t& page)
{
    size_t n = 128 + page.reason.size() + page.body.size();
    for (const auto& h : page.headers) {
        n += h.first.size() + h.second.size() + 32;
    }
    return n;
}

// zeb-zudid-gate: block pages kept for nginx, which sees only the status of a
// check and fetches the page by its token afterwards. Bounded in bytes and in
// time; a page is handed out once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gate/gate_answer.h"

constexpr size_t GATE_TOKEN_LEN = 32;  // hex digits of 128 random bits

class gate_pages_t {
public:
    gate_pages_t(size_t max_bytes, long ttl_ms) : max_bytes_(max_bytes), ttl_ms_(ttl_ms) {}

    // Keeps page under a new token, dropping the oldest pages until it fits.
    // Returns the token, or "" when the page alone is over the limit (or no
    // random bytes could be had); nothing is stored then.
    std::string put(gate_page_t page, long now_ms);
    // Takes the page of token out of the store. False when there is none (never
    // stored, already taken, expired or dropped for room).
    bool take(std::string_view token, long now_ms, gate_page_t* out);
    // The page of token, left in the store (a HEAD does not use it up); null when none.
    const gate_page_t* peek(std::string_view token, long now_ms);
    // Drops pages older than the time limit.
    void expire(long now_ms);

    size_t count() const { return pages_.size(); }
    size_t bytes() const { return bytes_; }
    long dropped() const { return dropped_; }  // expired or pushed out before being taken

private:
    struct entry_t {
        gate_page_t page;
        size_t size = 0;
        long born_ms = 0;
    };
    void drop_oldest();

    size_t max_bytes_;
    long ttl_ms_;
    size_t bytes_ = 0;
    long dropped_ = 0;
    std::unordered_map<std::string, entry_t> pages_;
    std::deque<std::string> order_;  // tokens, oldest first; taken ones linger until reached
};

// True when text is GATE_TOKEN_LEN lower-case hex digits.
bool gate_token_ok(std::string_view text);

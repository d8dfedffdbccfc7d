// zeb-zudid-gate: the block page store.
#include "gate/gate_pages.h"

#include <sys/random.h>

namespace {

bool random_token(std::string* out)
{
    unsigned char raw[GATE_TOKEN_LEN / 2];
    if (getrandom(raw, sizeof(raw), 0) != (ssize_t)sizeof(raw)) {
        return false;
    }
    static const char HEX[] = "0123456789abcdef";
    out->clear();
    for (unsigned char c : raw) {
        out->push_back(HEX[c >> 4]);
        out->push_back(HEX[c & 15]);
    }
    return true;
}

}  // namespace

bool gate_token_ok(std::string_view text)
{
    if (text.size() != GATE_TOKEN_LEN) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void gate_pages_t::drop_oldest()
{
    std::string token = std::move(order_.front());
    order_.pop_front();
    auto it = pages_.find(token);
    if (it != pages_.end()) {
        bytes_ -= it->second.size;
        pages_.erase(it);
        dropped_++;
    }
}

std::string gate_pages_t::put(gate_page_t page, long now_ms)
{
    expire(now_ms);
    size_t size = gate_page_size(page);
    std::string token;
    if (size > max_bytes_ || !random_token(&token)) {
        return "";
    }
    while (bytes_ + size > max_bytes_ && !order_.empty()) {
        drop_oldest();
    }
    bytes_ += size;
    order_.push_back(token);
    pages_[token] = entry_t{std::move(page), size, now_ms};
    return token;
}

bool gate_pages_t::take(std::string_view token, long now_ms, gate_page_t* out)
{
    expire(now_ms);
    auto it = pages_.find(std::string(token));
    if (it == pages_.end()) {
        return false;
    }
    *out = std::move(it->second.page);
    bytes_ -= it->second.size;
    pages_.erase(it);
    return true;
}

const gate_page_t* gate_pages_t::peek(std::string_view token, long now_ms)
{
    expire(now_ms);
    auto it = pages_.find(std::string(token));
    return it == pages_.end() ? nullptr : &it->second.page;
}

void gate_pages_t::expire(long now_ms)
{
    while (!order_.empty()) {
        auto it = pages_.find(order_.front());
        if (it == pages_.end()) {
            order_.pop_front();  // taken already
            continue;
        }
        if (now_ms - it->second.born_ms < ttl_ms_) {
            return;
        }
        drop_oldest();
    }
}

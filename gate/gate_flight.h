// zeb-zudid-gate: checks waiting for the daemon. A fixed table of slots; a
// request's id names its slot and the slot's use, so a reply that comes after
// its check was answered (deadline, daemon restart) is told apart and dropped.
// Slots in use are kept in arrival order, which is deadline order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct gate_slot_t {
    uint32_t id = 0;  // (use << 16) | index; 0 while the slot is free
    uint16_t use = 0;
    int tries = 0;
    int form = 0;
    long start_ms = 0;
    long start_us = 0;  // for the latency figure
    long deadline_ms = 0;
    void* request = nullptr;   // the HTTP layer's request
    std::string message;       // the request message, kept for a retry
    int prev = -1, next = -1;  // arrival order while in use; free list while free
};

class gate_flight_t {
public:
    // capacity: at most 65535 slots (the index takes 16 bits of the id).
    explicit gate_flight_t(int capacity);

    // Takes a free slot with a fresh id, last in arrival order. Null when all
    // are in use.
    gate_slot_t* open(long now_ms, long deadline_ms, long now_us = 0);
    // The slot whose current id is id, or null (late, already answered, unknown).
    gate_slot_t* find(uint32_t id);
    // Gives slot a new id (for a retry); replies for the old one become late.
    uint32_t renew(gate_slot_t* slot);
    // Frees slot; its id becomes unknown.
    void close(gate_slot_t* slot);
    // The oldest slot in use, or null.
    gate_slot_t* oldest();
    // The oldest slot whose deadline has passed, or null.
    gate_slot_t* expired(long now_ms);

    int in_flight() const { return busy_; }
    int capacity() const { return (int)slots_.size(); }

private:
    uint32_t next_id(gate_slot_t* slot);

    std::vector<gate_slot_t> slots_;
    int free_ = -1;
    int head_ = -1, tail_ = -1;
    int busy_ = 0;
};

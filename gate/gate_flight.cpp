// zeb-zudid-gate: the in-flight table.
#include "gate/gate_flight.h"

// Keeps the open checks in a vector that is sized once here and chained by index, so slot pointers
// stay valid while the table lives. A slot is on one of two lists: the free list through next, or
// the arrival list through prev and next. open moves a slot from the first to the tail of the
// second, close moves it back, and find reaches it directly by the id's low 16 bits.
gate_flight_t::gate_flight_t(int capacity) : slots_(capacity < 1 ? 1 : capacity > 65535 ? 65535 : capacity)
{
    for (int i = (int)slots_.size() - 1; i >= 0; i--) {
        slots_[i].next = free_;
        free_ = i;
    }
}

uint32_t gate_flight_t::next_id(gate_slot_t* slot)
{
    slot->use = (uint16_t)(slot->use + 1);
    if (slot->use == 0) {
        slot->use = 1;  // an id is never 0
    }
    // Slot 3 gets 0x00010003 on its first use and 0x00020003 after a renew, so a reply carrying
    // the first id fails the full compare in find.
    slot->id = ((uint32_t)slot->use << 16) | (uint32_t)(slot - slots_.data());
    return slot->id;
}

gate_slot_t* gate_flight_t::open(long now_ms, long deadline_ms, long now_us)
{
    if (free_ < 0) {
        return nullptr;
    }
    int i = free_;
    gate_slot_t* s = &slots_[i];
    free_ = s->next;
    next_id(s);
    s->tries = 0;
    s->form = 0;
    s->start_ms = now_ms;
    s->start_us = now_us;
    s->deadline_ms = deadline_ms;
    s->request = nullptr;
    s->message.clear();
    s->prev = tail_;
    s->next = -1;
    if (tail_ >= 0) {
        slots_[tail_].next = i;
    } else {
        head_ = i;
    }
    tail_ = i;
    busy_++;
    return s;
}

gate_slot_t* gate_flight_t::find(uint32_t id)
{
    uint32_t i = id & 0xffff;
    if (id == 0 || i >= slots_.size() || slots_[i].id != id) {
        return nullptr;
    }
    return &slots_[i];
}

uint32_t gate_flight_t::renew(gate_slot_t* slot) { return next_id(slot); }

void gate_flight_t::close(gate_slot_t* slot)
{
    int i = (int)(slot - slots_.data());
    if (slot->prev >= 0) {
        slots_[slot->prev].next = slot->next;
    } else {
        head_ = slot->next;
    }
    if (slot->next >= 0) {
        slots_[slot->next].prev = slot->prev;
    } else {
        tail_ = slot->prev;
    }
    // use is kept, so the next open of this slot counts on from it and does not hand out the id
    // just closed.
    slot->id = 0;
    slot->request = nullptr;
    slot->message.clear();
    slot->prev = -1;
    slot->next = free_;
    free_ = i;
    busy_--;
}

gate_slot_t* gate_flight_t::oldest() { return head_ >= 0 ? &slots_[head_] : nullptr; }

gate_slot_t* gate_flight_t::expired(long now_ms)
{
    gate_slot_t* s = oldest();
    // Looking at the head alone is enough only while callers open checks with deadlines that do
    // not decrease.
    return s != nullptr && now_ms >= s->deadline_ms ? s : nullptr;
}

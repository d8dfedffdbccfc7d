// zeb-zudid-gate's SPOP side: HAProxy's SPOE connections on the gate's one
// event loop. Each NOTIFY carrying the configured message becomes a check the
// gate's server answers; the answer goes back as an ACK's variables. The server
// keeps the flight table, the deadline, the retry, the policy and the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gate/gate_answer.h"
#include "gate/gate_map.h"
#include "gate/gate_metrics.h"
#include "gate/gate_options.h"
#include "gate/loop.h"
#include "gate/spop_frame.h"

struct gate_spop_conn_t;

// One NOTIFY waiting for its check's answer.
struct gate_spop_check_t {
    gate_spop_conn_t* conn = nullptr;
    uint64_t stream_id = 0;
    uint64_t frame_id = 0;
};

// A check's answer as the server hands it over.
struct gate_spop_result_t {
    enum kind_t { PASS, PAGE, POLICY, REFUSED };
    kind_t kind = PASS;
    std::string_view category;              // PASS, PAGE: the server's category, or ""
    const gate_page_t* page = nullptr;      // PAGE
    gate_cause_t cause = GATE_CAUSE_ERROR;  // POLICY
    bool allow = false;                     // POLICY: --on-error allow let it through
    int status = 400;                       // REFUSED: 400, or 414 for a URL too long
};

// What the SPOP side asks of the server.
struct gate_spop_host_t {
    void* arg = nullptr;
    // Checks chk for p; the answer comes through gate_spop_t::answer, maybe before this returns.
    void (*check)(void* arg, gate_spop_check_t* p, const gate_check_t& chk) = nullptr;
    // Keeps page for a later GET of /_block/TOKEN; the token, or "" when it was not kept.
    std::string (*keep_page)(void* arg, const gate_page_t& page) = nullptr;
};

class gate_spop_t {
public:
    gate_spop_t(gate_loop_t* loop, const gate_options_t& options, gate_metrics_t* metrics, gate_spop_host_t host);
    ~gate_spop_t();
    gate_spop_t(const gate_spop_t&) = delete;
    gate_spop_t& operator=(const gate_spop_t&) = delete;

    // Binds --spoe-listen and prints "spoe listening on ...". 0, or -1 with *why.
    [[nodiscard]] int start(std::string* why);
    // Writes the ACK of p's NOTIFY (nothing when its connection is gone) and frees p.
    void answer(gate_spop_check_t* p, const gate_spop_result_t& r);
    // Frees p without an answer (the gate is stopping).
    void drop(gate_spop_check_t* p);

private:
    static void on_accept(void* arg, uint32_t events);
    static void on_conn(void* arg, uint32_t events);
    static void on_sweep(void* arg);
    static void on_reap(void* arg);

    void accept_all();
    void conn_event(gate_spop_conn_t* c, uint32_t events);
    bool read_more(gate_spop_conn_t* c);
    void handle_input(gate_spop_conn_t* c);
    // One whole frame; false when the connection is being closed.
    bool handle_frame(gate_spop_conn_t* c, const spop_frame_t& f);
    bool handle_hello(gate_spop_conn_t* c, const spop_frame_t& f);
    bool handle_notify(gate_spop_conn_t* c, const spop_frame_t& f);
    void check(gate_spop_conn_t* c, const spop_frame_t& f, spop_cursor_t args);
    void build_ack(const gate_spop_check_t& p, const gate_spop_result_t& r, size_t max_frame, std::string* out);
    // Sends AGENT-DISCONNECT with status, then closes once it is written.
    void disconnect(gate_spop_conn_t* c, int status);
    void write_out(gate_spop_conn_t* c);
    void set_events(gate_spop_conn_t* c, uint32_t events);
    void close_conn(gate_spop_conn_t* c);
    // Frees c at the end of the pass once it is closed and no check of it is out.
    void release(gate_spop_conn_t* c);
    void drain(gate_spop_conn_t* c);

    gate_loop_t* loop_;
    const gate_options_t& options_;
    gate_metrics_t* metrics_;
    gate_spop_host_t host_;
    int listen_fd_ = -1;
    gate_io_t listen_io_;
    gate_timer_t sweep_;
    bool reap_due_ = false;
    std::vector<gate_spop_conn_t*> conns_;  // open connections
    std::vector<gate_spop_conn_t*> dead_;   // closed, freed at the end of the pass
};

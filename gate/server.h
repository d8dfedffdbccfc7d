// zeb-zudid-gate's HTTP side: client connections on the gate's one event loop,
// each check mapped to a request message, each reply mapped back to an
// answer, and the failure policy for everything in between.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gate/daemon.h"
#include "gate/gate_flight.h"
#include "gate/gate_health.h"
#include "gate/gate_http.h"
#include "gate/gate_map.h"
#include "gate/gate_metrics.h"
#include "gate/gate_options.h"
#include "gate/gate_pages.h"
#include "gate/loop.h"
#include "gate/spop_server.h"

// The two ways of answering a check with a page.
enum gate_form_t {
    GATE_FORM_PLAIN,  // the page's status (>= 300, else 403), headers and body
    GATE_FORM_NGINX,  // 403 and a token header; the page fetched by the token
    GATE_FORM_SPOP,   // an ACK's variables on the SPOP listener (the slot's request: a gate_spop_check_t)
};

class gate_server_t;

// One client connection. A connection holds one request at a time; bytes of a
// pipelined next request wait in its input.
struct gate_conn_t {
    enum state_t { READING, WAITING, WRITING };
    int fd = -1;
    gate_io_t io;  // arg: the connection
    gate_server_t* server = nullptr;
    state_t state = READING;
    std::string in;   // received, not yet handled
    std::string out;  // response not yet written, from out_pos on
    size_t out_pos = 0;
    uint32_t events = 0;  // registered with epoll
    bool keep_alive = true;
    bool head_only = false;
    int minor = 1;
    int form = GATE_FORM_PLAIN;
    bool gone = false;  // the client left while its check was at the daemon
    bool closed = false;
    bool eof = false;         // the client shut its side after sending: answer what came, then close
    bool linger = false;      // a body follows the head: after the answer, drain it a while, then close
    long last_ms = 0;         // last activity, for --client-timeout
    long head_start_ms = -1;  // first byte of the head being read, for --head-timeout
    size_t scanned = 0;       // bytes of in searched for the head's end
    uint32_t peer = 0;
    bool peer_local = false;
    size_t index = 0;  // place in the server's table
};

class gate_server_t {
public:
    gate_server_t(const gate_options_t& options, const gate_daemon_conf_t& conf);
    ~gate_server_t();
    gate_server_t(const gate_server_t&) = delete;
    gate_server_t& operator=(const gate_server_t&) = delete;

    // Starts the daemon, then binds the listener. 0, or -1 with *why.
    [[nodiscard]] int start(std::string* why);
    // Runs until SIGTERM or SIGINT; then stops the daemon in order.
    void run();

private:
    static void on_accept(void* arg, uint32_t events);
    static void on_conn(void* arg, uint32_t events);  // arg: the connection
    static void on_reply(void* arg, const icap_reply_t& head, std::string_view data);
    static void on_daemon_state(void* arg, bool up);
    static void on_tick(void* arg);
    static void on_sweep(void* arg);
    static void on_reap(void* arg);

    int bind_listener(std::string* why);
    void accept_all();
    void conn_event(gate_conn_t* c, uint32_t events);
    bool read_more(gate_conn_t* c);
    void handle_input(gate_conn_t* c);
    void dispatch(gate_conn_t* c, const gate_http_request_t& req);
    void check(gate_conn_t* c, const gate_http_request_t& req, const gate_proxy_row_t* proxy);
    // Maps chk and opens a slot with its message. GATE_MAP_OK with *slot, or
    // with *slot null and *cause when the policy answers (daemon down, overload);
    // GATE_MAP_BAD or GATE_MAP_TOO_LONG (counted here) when it is refused.
    int open_check(const gate_check_t& chk, gate_listener_t listener, gate_slot_t** slot, gate_cause_t* cause,
                   const char** why);
    void send_check(gate_slot_t* slot);
    static void on_spop_check(void* arg, gate_spop_check_t* p, const gate_check_t& chk);
    static std::string on_spop_page(void* arg, const gate_page_t& page);
    void serve_page(gate_conn_t* c, std::string_view method, std::string_view token);
    // A connection over --max-connections: a 503 now, then its input drained a
    // while so that closing it does not reset the answer away.
    void refuse_conn(int fd);
    void linger_sweep(long now);
    void serve_health(gate_conn_t* c);
    void serve_metrics(gate_conn_t* c);
    // Brings the health window's causes up to metrics_.causes: a policy answer's
    // cause is counted beside its count(), so this runs at the end of its pass.
    void health_sync();
    static void on_health_sync(void* arg);
    // Writes a response on c and goes on with the connection.
    void respond(gate_conn_t* c, int status, std::string_view reason,
                 const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
    void respond_text(gate_conn_t* c, int status, const std::string& text);
    void write_out(gate_conn_t* c);
    void set_events(gate_conn_t* c, uint32_t events);
    void close_conn(gate_conn_t* c);

    void reply(gate_slot_t* slot, const icap_reply_t& head, std::string_view data);
    // Answers a check whose request is at the daemon and frees its slot.
    void finish_pass(gate_slot_t* slot, std::string_view category);
    void finish_page(gate_slot_t* slot, const gate_page_t& page, std::string_view category);
    // may_allow false: the check was refused for what the client sent, and
    // --on-error allow must not let it through.
    void finish_policy(gate_slot_t* slot, gate_cause_t cause, bool may_allow = true);
    void finish(gate_slot_t* slot, gate_outcome_t outcome);
    // Counts one answered check of listener, seconds after its arrival.
    void count(gate_outcome_t outcome, double seconds, gate_listener_t listener);
    // Counts a policy answer for cause (and the check when start_us >= 0). Whether it lets the check through.
    bool policy(gate_cause_t cause, long start_us, bool may_allow, gate_listener_t listener);
    // The policy answer on c; counted here when start_us >= 0.
    void answer_policy(gate_conn_t* c, gate_cause_t cause, long start_us, bool may_allow = true);
    void arm_tick();

    gate_options_t options_;
    gate_daemon_conf_t conf_;
    gate_loop_t loop_;
    int listen_fd_ = -1;
    gate_io_t listen_io_;
    gate_timer_t tick_, sweep_;
    bool reap_due_ = false;
    std::unique_ptr<gate_daemon_t> daemon_;
    gate_flight_t flight_;
    gate_pages_t pages_;
    gate_metrics_t metrics_;
    gate_health_window_t health_;                // the checks' answers of the last seconds
    long health_causes_[GATE_CAUSE_COUNT] = {};  // metrics_.causes as health_ last took them
    bool health_sync_due_ = false;
    std::vector<gate_conn_t*> conns_;  // open connections
    std::vector<gate_conn_t*> dead_;   // closed in this pass, freed at its end
    struct linger_t {
        int fd;
        long until_ms;
    };
    std::vector<linger_t> lingering_;           // refused connections, answered and being drained
    std::unique_ptr<gate_http_request_t> req_;  // reused for every request
    gate_mapped_t mapped_;                      // reused for every check
    std::unique_ptr<gate_spop_t> spop_;         // the SPOP listener, when --spoe-listen names one
};

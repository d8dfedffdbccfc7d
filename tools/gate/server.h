// zeb-zudid-gate's HTTP side: evhttp on the gate's one event loop, each check
// mapped to a request message, each reply mapped back to an answer, and the
// failure policy for everything in between.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon.h"
#include "gate_flight.h"
#include "gate_map.h"
#include "gate_metrics.h"
#include "gate_options.h"
#include "gate_pages.h"

struct evhttp;
struct evhttp_request;

// The two ways of answering a check with a page.
enum gate_form_t {
    GATE_FORM_PLAIN,  // the page's status (>= 300, else 403), headers and body
    GATE_FORM_NGINX,  // 403 and a token header; the page fetched by the token
};

class gate_server_t {
public:
    gate_server_t(const gate_options_t& options, const gate_daemon_conf_t& conf);
    ~gate_server_t();
    gate_server_t(const gate_server_t&) = delete;
    gate_server_t& operator=(const gate_server_t&) = delete;

    // Binds the listener and starts the daemon. 0, or -1 with *why.
    [[nodiscard]] int start(std::string* why);
    // Runs until SIGTERM or SIGINT; then stops the daemon in order.
    void run();

private:
    static void on_request(evhttp_request* req, void* arg);
    static void on_reply(void* arg, const icap_reply_t& head, std::string_view data);
    static void on_daemon_state(void* arg, bool up);
    static void on_tick(int fd, short what, void* arg);
    static void on_signal(int fd, short what, void* arg);

    int bind_listener(std::string* why);
    void check(evhttp_request* req, gate_form_t form, std::string_view target);
    void serve_page(evhttp_request* req, std::string_view token);
    void serve_health(evhttp_request* req);
    void serve_metrics(evhttp_request* req);
    void reply(gate_slot_t* slot, const icap_reply_t& head, std::string_view data);
    // Answers a check whose request is at the daemon and frees its slot.
    void finish_pass(gate_slot_t* slot, std::string_view category);
    void finish_page(gate_slot_t* slot, const gate_page_t& page);
    void finish_policy(gate_slot_t* slot, gate_cause_t cause);
    void finish(gate_slot_t* slot, gate_outcome_t outcome);
    // Answers a check that never reached the daemon.
    // start_us < 0: the caller counts the answer.
    void answer_policy(evhttp_request* req, gate_cause_t cause, long start_us);
    void answer_text(evhttp_request* req, int code, const char* reason, const std::string& text);
    void arm_tick();

    gate_options_t options_;
    gate_daemon_conf_t conf_;
    event_base* base_ = nullptr;
    evhttp* http_ = nullptr;
    event* tick_ = nullptr;
    event* sigterm_ = nullptr;
    event* sigint_ = nullptr;
    bool tick_armed_ = false;
    std::unique_ptr<gate_daemon_t> daemon_;
    gate_flight_t flight_;
    gate_pages_t pages_;
    gate_metrics_t metrics_;
    std::vector<gate_header_t> headers_;  // reused for every check
    gate_mapped_t mapped_;                // reused for every check
};

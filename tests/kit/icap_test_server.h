// A scriptable ICAP server for tests: listens on 127.0.0.1, frames every
// request, records it byte for byte and answers from a script, in plain text or
// over TLS. One thread serves every connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "tests/kit/icap_frame.h"

typedef struct ssl_ctx_st SSL_CTX;

// What the server does with one complete request.
struct icap_action_t {
    enum kind_t {
        SEND,          // write bytes, keep the connection
        SILENT,        // answer nothing, hold the connection
        CLOSE_BEFORE,  // close without answering
        CLOSE_AFTER,   // write bytes, then close
        RESET,         // write bytes (may be none), then reset (SO_LINGER 0, close)
    };
    kind_t kind = SEND;
    std::string bytes;
    size_t piece = 0;  // write in pieces of this many bytes; 0: all at once
    int delay_ms = 0;  // pause before each piece after the first

    static icap_action_t send(std::string bytes, size_t piece = 0, int delay_ms = 0);
    static icap_action_t silent();
    static icap_action_t close_before();
    static icap_action_t close_after(std::string bytes);
    static icap_action_t reset(std::string bytes = {});
};

// Over TLS, CLOSE_BEFORE and CLOSE_AFTER send close_notify before the close;
// RESET does not.

// One framed request as it arrived.
struct icap_recorded_t {
    int conn = 0;            // connection number, 1 for the first accepted
    size_t index = 0;        // arrival order over all requests, from 0
    bool options = false;    // an OPTIONS request
    bool malformed = false;  // framing gave up; bytes holds what was buffered
    std::string bytes;
};

class icap_test_server_t {
public:
    using callback_t = std::function<std::optional<icap_action_t>(const icap_recorded_t&)>;

    icap_test_server_t();
    ~icap_test_server_t();
    icap_test_server_t(const icap_test_server_t&) = delete;
    icap_test_server_t& operator=(const icap_test_server_t&) = delete;

    // Binds 127.0.0.1:port ([::1]:port with ipv6; 0: a free one) and starts the thread. 0 or -1.
    int start(int port = 0, bool ipv6 = false);
    // Like start, but every connection speaks TLS (1.2 or 1.3) with the certificate
    // chain and key of these PEM files; sessions may be resumed (tickets and the
    // server cache, as OpenSSL does by default). -1 also when the files do not load.
    int start_tls(const std::string& cert_file, const std::string& key_file, int port = 0, bool ipv6 = false);
    // Joins the thread and closes every descriptor.
    void stop();
    int port() const { return port_; }

    // The script. A callback's answer wins; then OPTIONS get their own answer;
    // then an override for the n-th non-OPTIONS request (from 0); then the default.
    void set_default(icap_action_t action);
    void set_options(icap_action_t action);
    void set_action(size_t reqmod_index, icap_action_t action);
    void set_callback(callback_t callback);

    std::vector<icap_recorded_t> requests() const;
    // Requests other than OPTIONS, in arrival order.
    std::vector<icap_recorded_t> reqmods() const;
    // Waits until n requests (OPTIONS counted only when with_options) arrived.
    bool wait_for(size_t n, int timeout_ms, bool with_options = false) const;
    int connections_accepted() const { return accepted_.load(); }
    // Connections that are open at the moment.
    int connections_open() const { return open_.load(); }
    // TLS handshakes completed, how many of them resumed a session, how many failed.
    int tls_handshakes() const { return tls_done_.load(); }
    int tls_resumed() const { return tls_resumed_.load(); }
    int tls_failed() const { return tls_failed_.load(); }
    // The server name (SNI) the client sent in the last completed handshake; empty when none.
    std::string tls_server_name() const;

private:
    struct conn_t;
    void run();
    void accept_all();
    void serve_input(conn_t* c);
    void start_action(conn_t* c, const icap_recorded_t& rec);
    void write_due(conn_t* c, long now_ms);
    void read_input(conn_t* c);
    bool tls_handshake(conn_t* c);
    ssize_t conn_send(conn_t* c, const char* data, size_t n);
    void close_conn(conn_t* c, bool reset);
    icap_action_t choose(const icap_recorded_t& rec);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    SSL_CTX* tls_ = nullptr;  // null: plain text
    std::atomic<int> tls_done_{0};
    std::atomic<int> tls_resumed_{0};
    std::atomic<int> tls_failed_{0};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<icap_recorded_t> recorded_;
    size_t reqmod_count_ = 0;
    icap_action_t default_;
    icap_action_t options_;
    std::map<size_t, icap_action_t> overrides_;
    callback_t callback_;
    std::vector<std::unique_ptr<conn_t>> conns_;
    std::string tls_server_name_;
};

// A scriptable ICAP server for tests, served by one poll thread; over TLS the
// same loop drives non-blocking OpenSSL server connections.
#include "tests/kit/icap_test_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

long now_ms()
{
    using namespace std::chrono;
    return (long)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- Actions ----

icap_action_t icap_action_t::send(std::string bytes, size_t piece, int delay_ms)
{
    icap_action_t a;
    a.kind = SEND;
    a.bytes = std::move(bytes);
    a.piece = piece;
    a.delay_ms = delay_ms;
    return a;
}

icap_action_t icap_action_t::silent()
{
    icap_action_t a;
    a.kind = SILENT;
    return a;
}

icap_action_t icap_action_t::close_before()
{
    icap_action_t a;
    a.kind = CLOSE_BEFORE;
    return a;
}

icap_action_t icap_action_t::close_after(std::string bytes)
{
    icap_action_t a;
    a.kind = CLOSE_AFTER;
    a.bytes = std::move(bytes);
    return a;
}

icap_action_t icap_action_t::reset(std::string bytes)
{
    icap_action_t a;
    a.kind = RESET;
    a.bytes = std::move(bytes);
    return a;
}

// ---- The server ----

struct icap_test_server_t::conn_t {
    enum end_t { KEEP, CLOSE, RESET };
    struct piece_t {
        std::string bytes;
        int delay_ms = 0;  // pause after the previous piece
        end_t end = KEEP;  // what follows once this piece is written
    };
    int fd = -1;
    int number = 0;
    SSL* ssl = nullptr;  // TLS only
    bool handshaking = false;
    bool want_write = false;  // the last TLS call waits for room to write
    bool tls_broken = false;  // a fatal TLS error, or closed by stop(): no close_notify
    std::string in;
    std::deque<piece_t> out;
    size_t out_off = 0;    // bytes of out.front() already written
    long front_due = 0;    // when out.front() may be written
    bool closing = false;  // an answer ends the connection: ignore further input
    bool dead = false;
};

icap_test_server_t::icap_test_server_t()
{
    default_ = icap_action_t::send(icap_reply_204());
    options_ = icap_action_t::send(icap_reply_options());
}

icap_test_server_t::~icap_test_server_t() { stop(); }

int icap_test_server_t::start_tls(const std::string& cert_file, const std::string& key_file, int port, bool ipv6)
{
    if (running_ || tls_ != nullptr) {
        return -1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    static const unsigned char sid_ctx[] = "icap-test-server";
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 || SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof(sid_ctx) - 1) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return -1;
    }
    // Pieces are written as they come, from buffers that stay put until written.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    tls_ = ctx;
    if (start(port, ipv6) != 0) {
        SSL_CTX_free(tls_);
        tls_ = nullptr;
        return -1;
    }
    return 0;
}

int icap_test_server_t::start(int port, bool ipv6)
{
    if (running_) {
        return -1;
    }
    listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len = 0;
    if (ipv6) {
        auto* a6 = reinterpret_cast<struct sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons((uint16_t)port);
        len = sizeof(*a6);
    } else {
        auto* a4 = reinterpret_cast<struct sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4->sin_port = htons((uint16_t)port);
        len = sizeof(*a4);
    }
    if (bind(listen_fd_, (struct sockaddr*)&a, len) != 0 || listen(listen_fd_, 128) != 0 ||
        getsockname(listen_fd_, (struct sockaddr*)&a, &len) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_port
                       : reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return 0;
}

void icap_test_server_t::stop()
{
    if (running_.exchange(false)) {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (auto& c : conns_) {
        // No close_notify from here: SIGPIPE is blocked in the server's thread only.
        c->tls_broken = true;
        close_conn(c.get(), false);
    }
    conns_.clear();
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    if (tls_ != nullptr) {
        SSL_CTX_free(tls_);
        tls_ = nullptr;
    }
}

std::string icap_test_server_t::tls_server_name() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return tls_server_name_;
}

void icap_test_server_t::set_default(icap_action_t action)
{
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(action);
}

void icap_test_server_t::set_options(icap_action_t action)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_ = std::move(action);
}

void icap_test_server_t::set_action(size_t reqmod_index, icap_action_t action)
{
    std::lock_guard<std::mutex> lock(mu_);
    overrides_[reqmod_index] = std::move(action);
}

void icap_test_server_t::set_callback(callback_t callback)
{
    std::lock_guard<std::mutex> lock(mu_);
    callback_ = std::move(callback);
}

std::vector<icap_recorded_t> icap_test_server_t::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
}

std::vector<icap_recorded_t> icap_test_server_t::reqmods() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<icap_recorded_t> out;
    for (const icap_recorded_t& r : recorded_) {
        if (!r.options) {
            out.push_back(r);
        }
    }
    return out;
}

bool icap_test_server_t::wait_for(size_t n, int timeout_ms, bool with_options) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return (with_options ? recorded_.size() : reqmod_count_) >= n; });
}

void icap_test_server_t::close_conn(conn_t* c, bool reset)
{
    if (c->fd < 0) {
        return;
    }
    if (reset) {
        struct linger lg = {1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    if (c->ssl != nullptr) {
        // One try at close_notify: a peer that cannot take it now gets the FIN alone.
        if (!reset && !c->handshaking && !c->tls_broken) {
            (void)SSL_shutdown(c->ssl);
        }
        SSL_free(c->ssl);
        c->ssl = nullptr;
        ERR_clear_error();
    }
    close(c->fd);
    c->fd = -1;
    c->dead = true;
    open_--;
}

void icap_test_server_t::accept_all()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        auto c = std::make_unique<conn_t>();
        c->fd = fd;
        c->number = ++accepted_;
        open_++;
        if (tls_ != nullptr) {
            c->ssl = SSL_new(tls_);
            if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
                tls_failed_++;
                c->tls_broken = true;
                close_conn(c.get(), false);
                continue;
            }
            SSL_set_accept_state(c->ssl);
            c->handshaking = true;
        }
        conns_.push_back(std::move(c));
    }
}

icap_action_t icap_test_server_t::choose(const icap_recorded_t& rec)
{
    std::unique_lock<std::mutex> lock(mu_);
    callback_t cb = callback_;
    lock.unlock();
    // The callback runs unlocked so it may look at the recorded requests.
    if (cb) {
        std::optional<icap_action_t> a = cb(rec);
        if (a) {
            return *a;
        }
    }
    lock.lock();
    if (rec.options) {
        return options_;
    }
    auto it = overrides_.find(reqmod_count_ - 1);
    return it != overrides_.end() ? it->second : default_;
}

void icap_test_server_t::start_action(conn_t* c, const icap_recorded_t& rec)
{
    icap_action_t a = choose(rec);
    if (a.kind == icap_action_t::SILENT) {
        return;
    }
    conn_t::end_t end = a.kind == icap_action_t::SEND    ? conn_t::KEEP
                        : a.kind == icap_action_t::RESET ? conn_t::RESET
                                                         : conn_t::CLOSE;
    if (a.kind == icap_action_t::CLOSE_BEFORE) {
        a.bytes.clear();
    }
    bool was_empty = c->out.empty();
    size_t piece = a.piece == 0 ? a.bytes.size() : a.piece;
    size_t at = 0;
    do {
        conn_t::piece_t p;
        p.bytes = a.bytes.substr(at, piece);
        p.delay_ms = at == 0 ? 0 : a.delay_ms;
        at += p.bytes.size();
        p.end = at >= a.bytes.size() ? end : conn_t::KEEP;
        c->out.push_back(std::move(p));
    } while (at < a.bytes.size());
    if (was_empty) {
        c->front_due = now_ms();
        c->out_off = 0;
    }
    if (end != conn_t::KEEP) {
        c->closing = true;
    }
}

void icap_test_server_t::serve_input(conn_t* c)
{
    while (!c->closing && !c->in.empty()) {
        long n = icap_frame_request(c->in);
        if (n == 0) {
            return;
        }
        icap_recorded_t rec;
        rec.conn = c->number;
        rec.malformed = n < 0;
        size_t take = n < 0 ? c->in.size() : (size_t)n;
        rec.bytes = c->in.substr(0, take);
        c->in.erase(0, take);
        rec.options = rec.bytes.compare(0, 8, "OPTIONS ") == 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rec.index = recorded_.size();
            recorded_.push_back(rec);
            if (!rec.options) {
                reqmod_count_++;
            }
        }
        cv_.notify_all();
        start_action(c, rec);
    }
}

void icap_test_server_t::write_due(conn_t* c, long now)
{
    while (c->fd >= 0 && !c->out.empty() && c->front_due <= now) {
        conn_t::piece_t& p = c->out.front();
        if (c->out_off < p.bytes.size()) {
            ssize_t n = conn_send(c, p.bytes.data() + c->out_off, p.bytes.size() - c->out_off);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    close_conn(c, false);
                }
                return;
            }
            c->out_off += (size_t)n;
            if (c->out_off < p.bytes.size()) {
                return;
            }
        }
        conn_t::end_t end = p.end;
        c->out.pop_front();
        c->out_off = 0;
        if (end != conn_t::KEEP) {
            close_conn(c, end == conn_t::RESET);
            return;
        }
        if (!c->out.empty()) {
            c->front_due = now + c->out.front().delay_ms;
        }
    }
}

ssize_t icap_test_server_t::conn_send(conn_t* c, const char* data, size_t n)
{
    if (c->ssl == nullptr) {
        return ::send(c->fd, data, n, MSG_NOSIGNAL);
    }
    ERR_clear_error();
    int r = SSL_write(c->ssl, data, n > INT32_MAX ? INT32_MAX : (int)n);
    if (r > 0) {
        return r;
    }
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        c->want_write = e == SSL_ERROR_WANT_WRITE;
        errno = EAGAIN;
        return -1;
    }
    c->tls_broken = true;
    errno = EPIPE;
    return -1;
}

bool icap_test_server_t::tls_handshake(conn_t* c)
{
    ERR_clear_error();
    int r = SSL_do_handshake(c->ssl);
    if (r == 1) {
        c->handshaking = false;
        // Counted before any request of the connection is recorded, so a test that
        // waited for a request sees its handshake too.
        tls_done_++;
        if (SSL_session_reused(c->ssl)) {
            tls_resumed_++;
        }
        const char* name = SSL_get_servername(c->ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(mu_);
        tls_server_name_ = name != nullptr ? name : "";
        return true;
    }
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c->want_write = e == SSL_ERROR_WANT_WRITE;
        return false;
    }
    tls_failed_++;
    c->tls_broken = true;
    close_conn(c, false);
    return false;
}

void icap_test_server_t::read_input(conn_t* c)
{
    char buf[65536];
    if (c->ssl == nullptr) {
        ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
        if (n > 0) {
            if (!c->closing) {
                c->in.append(buf, (size_t)n);
                serve_input(c);
            }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close_conn(c, false);
        }
        return;
    }
    // Records are read until the socket runs dry: poll cannot see what OpenSSL holds.
    bool ended = false;
    for (;;) {
        ERR_clear_error();
        int n = SSL_read(c->ssl, buf, (int)sizeof(buf));
        if (n > 0) {
            if (!c->closing) {
                c->in.append(buf, (size_t)n);
            }
            continue;
        }
        int e = SSL_get_error(c->ssl, n);
        if (e == SSL_ERROR_WANT_WRITE) {
            c->want_write = true;
        } else if (e != SSL_ERROR_WANT_READ) {
            ended = true;
            c->tls_broken = e != SSL_ERROR_ZERO_RETURN;
        }
        break;
    }
    serve_input(c);
    if (ended) {
        // What was answered at once goes out before the close, as in plain text.
        write_due(c, now_ms());
        close_conn(c, false);
    }
}

void icap_test_server_t::run()
{
    if (tls_ != nullptr) {
        // OpenSSL writes with write(2): a peer gone must not kill the test.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    }
    std::vector<struct pollfd> fds;
    while (running_) {
        long now = now_ms();
        int timeout = 100;
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto& c : conns_) {
            short ev = POLLIN;
            if (c->want_write) {
                ev |= POLLOUT;
            }
            if (!c->out.empty()) {
                long wait = c->front_due - now;
                if (wait <= 0) {
                    ev |= POLLOUT;
                } else if (wait < timeout) {
                    timeout = (int)wait;
                }
            }
            fds.push_back({c->fd, ev, 0});
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            accept_all();
        }
        now = now_ms();
        // conns_ may have grown in accept_all; only the polled ones are looked at.
        for (size_t i = 2; i < fds.size(); i++) {
            conn_t* c = conns_[i - 2].get();
            bool ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (c->ssl != nullptr) {
                // A TLS call may wait on either direction: retry on any event.
                ready = fds[i].revents != 0 || c->want_write;
                c->want_write = false;
            }
            if (c->fd >= 0 && c->handshaking && ready) {
                ready = tls_handshake(c);  // finished: read what came with it
            }
            if (c->fd >= 0 && !c->handshaking && ready) {
                read_input(c);
            }
            if (c->fd >= 0 && !c->handshaking) {
                write_due(c, now);
            }
        }
        std::erase_if(conns_, [](const std::unique_ptr<conn_t>& c) { return c->dead; });
    }
}

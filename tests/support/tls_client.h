// A TLS client for checking test peers on their own: a non-blocking socket, every
// wait bounded by poll, the certificate verified as the daemon verifies it (a name
// with SNI, an address against the certificate's addresses). Header-only; links OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback.h"

// A TLS client on a non-blocking socket, every wait bounded by poll.
class tls_client_t {
    using steady = std::chrono::steady_clock;
    static constexpr int kWaitMs = 10000;

public:
    // Connects and shakes hands, checking the certificate for name against ca_file
    // (empty: the system's anchors); offers session when given.
    tls_client_t(int port, const std::string& ca_file, const char* name, SSL_SESSION* session = nullptr)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!ca_file.empty()) {
            SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
        }
        fd_ = loopback_connect(port);
        if (fd_ < 0) {
            error_ = "connect failed";
            return;
        }
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        in_addr ip{};
        if (inet_pton(AF_INET, name, &ip) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name);
        } else {
            SSL_set_tlsext_host_name(ssl_, name);
            SSL_set1_host(ssl_, name);
        }
        if (session != nullptr) {
            SSL_set_session(ssl_, session);
        }
        auto deadline = steady::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            ERR_clear_error();
            int r = SSL_connect(ssl_);
            if (r == 1) {
                connected_ = true;
                return;
            }
            if (!wait(SSL_get_error(ssl_, r), deadline)) {
                long verify = SSL_get_verify_result(ssl_);
                error_ = verify != X509_V_OK
                             ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                             : "handshake failed";
                return;
            }
        }
    }
    ~tls_client_t()
    {
        // Freed without close_notify, OpenSSL would mark the session unresumable.
        if (connected_ && !ended_) {
            SSL_shutdown(ssl_);
        }
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool connected() const { return connected_; }
    // Why the connect or the handshake failed ("certificate verify failed: ..."); empty when connected.
    const std::string& error() const { return error_; }
    bool resumed() const { return SSL_session_reused(ssl_) == 1; }
    // The session to offer next time (the caller frees it).
    SSL_SESSION* session() const { return SSL_get1_session(ssl_); }
    bool send_all(const std::string& s)
    {
        auto deadline = steady::now() + std::chrono::milliseconds(kWaitMs);
        for (size_t at = 0; at < s.size();) {
            ERR_clear_error();
            int r = SSL_write(ssl_, s.data() + at, (int)(s.size() - at));
            if (r > 0) {
                at += (size_t)r;
            } else if (!wait(SSL_get_error(ssl_, r), deadline)) {
                return false;
            }
        }
        return true;
    }
    // Reads until n bytes, the end of the stream or the timeout, as the plain
    // client does: 0 for the end (close_notify or FIN), EAGAIN for the timeout,
    // ECONNRESET for a reset.
    int recv_upto(std::string* out, size_t n, int timeout_ms)
    {
        return recv_until(
            out, [n](const std::string& got) { return got.size() >= n; }, timeout_ms);
    }
    // Reads until done(*out), with the same results as recv_upto.
    int recv_until(std::string* out, const std::function<bool(const std::string&)>& done, int timeout_ms)
    {
        auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
        while (!done(*out)) {
            char buf[4096];
            ERR_clear_error();
            int r = SSL_read(ssl_, buf, sizeof(buf));
            if (r > 0) {
                out->append(buf, (size_t)r);
                continue;
            }
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_ZERO_RETURN) {
                ended_ = true;
                return 0;
            }
            if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_SSL) {
                ended_ = true;
                return errno == ECONNRESET ? ECONNRESET : 0;
            }
            if (!wait(e, deadline)) {
                return EAGAIN;
            }
        }
        return EAGAIN;
    }

private:
    // Waits for what OpenSSL asked; false on an error or when the deadline passed.
    bool wait(int ssl_error, steady::time_point deadline)
    {
        if (ssl_error != SSL_ERROR_WANT_READ && ssl_error != SSL_ERROR_WANT_WRITE) {
            return false;
        }
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        struct pollfd p = {fd_, (short)(ssl_error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        return left > 0 && poll(&p, 1, left) > 0;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;  // the server closed: no close_notify to a gone peer
    std::string error_;
};

// A blocking TLS client for checking a test peer's TLS port on its own: the
// certificate is verified as the daemon verifies it. Header-only; links OpenSSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/cicap.h"

namespace tls_client {

// Sends request over TLS to 127.0.0.1:port and reads one reply (until it is
// complete, the peer closes, or nothing arrives for idle_ms). The peer must show
// a certificate chained to ca_file and naming name (a host name or an IP
// address). "" with the reason in *err when the connect or the handshake fails.
inline std::string exchange(int port, const std::string& ca_file, const std::string& name, const std::string& request,
                            std::string* err, int idle_ms = 10000)
{
    std::string reply;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    int fd = -1;
    sockaddr_in a{};
    in_addr ip{};
    if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
        *err = "cannot load " + ca_file;
        goto done;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    if (ssl == nullptr) {
        *err = "SSL_new";
        goto done;
    }
    // An address is checked against the certificate's IP entries, a name against its DNS entries.
    if (inet_pton(AF_INET, name.c_str(), &ip) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
    } else {
        SSL_set1_host(ssl, name.c_str());
        SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        *err = "connect failed";
        goto done;
    }
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        long verify = SSL_get_verify_result(ssl);
        *err = verify != X509_V_OK ? std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify)
                                   : "handshake failed";
        goto done;
    }
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
        *err = "write failed";
        goto done;
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (cicap::reply_complete(reply) || (SSL_pending(ssl) == 0 && poll(&p, 1, idle_ms) <= 0)) {
            break;
        }
        char buf[8192];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
done:
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
    if (ctx != nullptr) {
        SSL_CTX_free(ctx);
    }
    if (fd >= 0) {
        close(fd);
    }
    return reply;
}

}  // namespace tls_client

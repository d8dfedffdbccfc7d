// ICAP over TLS (tls.cpp): OpenSSL 3, loaded when the first TLS connection is
// opened, so a configuration without a TLS server never maps the library.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

#include "core/records.h"

constexpr size_t TLS_ERROR_MAX = 256;  // a reason text, with its NUL

// TLS state for fd, connected (or connecting) to TLS server s: the checked name and
// SNI set, s's kept session offered. Sets up s's context on first use. Null with the
// reason in err when the library, the trust anchors or the state cannot be had.
icap_tls_t* icap_tls_open(icap_server_t* s, int fd, char* err, size_t errlen);
// Loads s's tls_cert and tls_key as a connect would and checks that they match. false
// with the reason in err (never the key's bytes) when they cannot be used.
bool icap_tls_client_check(const icap_server_t* s, char* err, size_t errlen);
// Frees a connection's TLS state without writing (the socket is closed after it).
void icap_tls_close(icap_tls_t* t);
// Frees s's context and kept session (s is being freed).
void icap_tls_server_free(icap_server_t* s);

// Where a handshake stands after one step.
enum tls_step_t {
    TLS_DONE,        // the peer is verified: requests may go out
    TLS_WANT_READ,   // wait until the socket is readable
    TLS_WANT_WRITE,  // wait until the socket is writable
    TLS_FAILED,      // err holds the library's reason
};
// One step of the handshake. On TLS_DONE the certificate's expiry is in
// s->cert_expiry.
tls_step_t icap_tls_handshake(icap_tls_t* t, char* err, size_t errlen);
// Like recv and send: bytes moved, 0 at the end of the stream (read), or -1 with
// errno (EAGAIN: wait; *want_write set when the wait is for room to write).
ssize_t icap_tls_read(icap_tls_t* t, void* buf, size_t n, bool* want_write);
ssize_t icap_tls_write(icap_tls_t* t, const void* buf, size_t n, bool* want_write);
// Whether read bytes wait inside the TLS state (the socket will not say so).
bool icap_tls_pending(icap_tls_t* t);
// The reason of the last failed read or write, for its trace line.
const char* icap_tls_last_error(icap_tls_t* t);

// What a verified peer showed, for the checker and the status file.
struct icap_tls_peer_t {
    char subject[256];
    char issuer[256];
    time_t not_after;  // 0 when it cannot be read
    bool resumed;      // the handshake resumed a kept session
};
// Whether the server asked for a client certificate in the handshake so far, and
// whether the line's tls_cert went out (sent false when none is configured).
bool icap_tls_client_cert(icap_tls_t* t, bool* sent);
// The peer certificate of a finished handshake. false when there is none.
bool icap_tls_peer(icap_tls_t* t, icap_tls_peer_t* out);

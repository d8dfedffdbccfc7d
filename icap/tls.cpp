// ICAP over TLS with OpenSSL 3. The library is mapped with dlopen when the first TLS
// connection opens: linking it would cost every daemon about 1.7 MB of resident
// memory, TLS servers or not.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include "config/config.h"
#include "icap/tls.h"
#include "trace/trace.h"

// Every library function used, called through the table below.
#define TLS_FUNCS(X)                          \
    X(TLS_client_method)                      \
    X(SSL_CTX_new)                            \
    X(SSL_CTX_free)                           \
    X(SSL_CTX_ctrl)                           \
    X(SSL_CTX_set_options)                    \
    X(SSL_CTX_set_verify)                     \
    X(SSL_CTX_load_verify_locations)          \
    X(SSL_CTX_set_default_verify_paths)       \
    X(SSL_CTX_sess_set_new_cb)                \
    X(SSL_CTX_set_cert_cb)                    \
    X(SSL_CTX_set_default_passwd_cb)          \
    X(SSL_CTX_set_default_passwd_cb_userdata) \
    X(SSL_CTX_use_certificate_chain_file)     \
    X(SSL_CTX_use_PrivateKey_file)            \
    X(SSL_CTX_check_private_key)              \
    X(SSL_get_certificate)                    \
    X(SSL_new)                                \
    X(SSL_free)                               \
    X(SSL_ctrl)                               \
    X(SSL_set_bio)                            \
    X(SSL_set_connect_state)                  \
    X(SSL_set1_host)                          \
    X(SSL_get0_param)                         \
    X(SSL_set_session)                        \
    X(SSL_set_ex_data)                        \
    X(SSL_get_ex_data)                        \
    X(SSL_connect)                            \
    X(SSL_read)                               \
    X(SSL_write)                              \
    X(SSL_has_pending)                        \
    X(SSL_get_error)                          \
    X(SSL_get_verify_result)                  \
    X(SSL_session_reused)                     \
    X(SSL_get1_peer_certificate)              \
    X(SSL_set_quiet_shutdown)                 \
    X(SSL_shutdown)                           \
    X(SSL_SESSION_free)                       \
    X(X509_VERIFY_PARAM_set1_ip_asc)          \
    X(X509_verify_cert_error_string)          \
    X(X509_free)                              \
    X(X509_get0_notAfter)                     \
    X(X509_get_subject_name)                  \
    X(X509_get_issuer_name)                   \
    X(X509_NAME_oneline)                      \
    X(ASN1_TIME_to_tm)                        \
    X(ERR_get_error)                          \
    X(ERR_clear_error)                        \
    X(ERR_reason_error_string)                \
    X(BIO_meth_new)                           \
    X(BIO_meth_set_write)                     \
    X(BIO_meth_set_read)                      \
    X(BIO_meth_set_ctrl)                      \
    X(BIO_get_new_index)                      \
    X(BIO_new)                                \
    X(BIO_free)                               \
    X(BIO_set_data)                           \
    X(BIO_get_data)                           \
    X(BIO_set_init)                           \
    X(BIO_set_flags)                          \
    X(BIO_clear_flags)                        \
    X(BIO_test_flags)

struct tls_lib_t {
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is a declarator here, not an expression
#define TLS_MEMBER(name) decltype(&::name) name;
    TLS_FUNCS(TLS_MEMBER)
#undef TLS_MEMBER
};

static tls_lib_t L;
static bool g_tls_loaded;
static BIO_METHOD* g_tls_bio;  // sockets written with MSG_NOSIGNAL (a reset peer must not raise SIGPIPE)

struct icap_tls_ctx_t {
    SSL_CTX* ctx;
    SSL_SESSION* session;  // the last session the server gave: offered by each new connection
};

struct icap_tls_t {
    SSL* ssl;
    icap_server_t* server;
    bool cert_requested;        // the server asked for a client certificate
    bool cert_sent;             // and one was offered
    char error[TLS_ERROR_MAX];  // the reason of the last failed read or write
};

// The socket under a connection: reads and writes never raise SIGPIPE, and an end of
// stream is kept so the library tells it from a pause.
static int tls_bio_write(BIO* b, const char* buf, int n)
{
    L.BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t r = send(static_cast<int>(reinterpret_cast<intptr_t>(L.BIO_get_data(b))), buf, (size_t)n, MSG_NOSIGNAL);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        L.BIO_set_flags(b, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    }
    return (int)r;
}

static int tls_bio_read(BIO* b, char* buf, int n)
{
    L.BIO_clear_flags(b, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t r = recv(static_cast<int>(reinterpret_cast<intptr_t>(L.BIO_get_data(b))), buf, (size_t)n, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        L.BIO_set_flags(b, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    } else if (r == 0) {
        L.BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    }
    return (int)r;
}

static long tls_bio_ctrl(BIO* b, int cmd, long, void*)
{
    if (cmd == BIO_CTRL_FLUSH) {
        return 1;
    }
    return cmd == BIO_CTRL_EOF ? L.BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 : 0;
}

// Maps the library and finds every function once. false with the reason in err.
static bool tls_load(char* err, size_t errlen)
{
    if (g_tls_loaded) {
        return true;
    }
    void* h = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        snprintf(err, errlen, "cannot load libssl.so.3: %s", dlerror());
        return false;
    }
#define TLS_FIND(name)                                            \
    L.name = reinterpret_cast<decltype(L.name)>(dlsym(h, #name)); \
    if (L.name == nullptr) {                                      \
        snprintf(err, errlen, "libssl.so.3 has no %s", #name);    \
        return false;                                             \
    }
    TLS_FUNCS(TLS_FIND)
#undef TLS_FIND
    g_tls_bio = L.BIO_meth_new(BIO_TYPE_SOURCE_SINK | L.BIO_get_new_index(), "zeb-zudid socket");
    if (g_tls_bio == nullptr || L.BIO_meth_set_write(g_tls_bio, tls_bio_write) != 1 ||
        L.BIO_meth_set_read(g_tls_bio, tls_bio_read) != 1 || L.BIO_meth_set_ctrl(g_tls_bio, tls_bio_ctrl) != 1) {
        snprintf(err, errlen, "cannot make the socket BIO");
        return false;
    }
    g_tls_loaded = true;
    return true;
}

// The library's words for the newest queued error, or fallback when none is queued.
static void tls_reason(char* err, size_t errlen, const char* fallback)
{
    unsigned long e = L.ERR_get_error();
    unsigned long last = e;
    while (e != 0) {  // the first queued is the cause; later ones only wrap it
        e = L.ERR_get_error();
    }
    const char* words = last != 0 ? L.ERR_reason_error_string(last) : nullptr;
    snprintf(err, errlen, "%s", words != nullptr ? words : fallback);
}

// A new session from the server: kept for the next connection to it, unless the
// server asked for a client certificate.
static int tls_new_session(SSL* ssl, SSL_SESSION* session)
{
    auto* t = static_cast<icap_tls_t*>(L.SSL_get_ex_data(ssl, 0));
    // Servers that verify clients but set no session context (c-icap) fail a
    // resumption with an internal error: their sessions are not kept.
    if (t == nullptr || t->server->tls == nullptr || t->cert_requested) {
        return 0;
    }
    icap_tls_ctx_t* c = t->server->tls;
    if (c->session != nullptr) {
        L.SSL_SESSION_free(c->session);
    }
    c->session = session;
    return 1;  // the reference is ours now
}

void icap_tls_server_free(icap_server_t* s)
{
    if (s->tls == nullptr) {
        return;
    }
    if (s->tls->session != nullptr) {
        L.SSL_SESSION_free(s->tls->session);
    }
    L.SSL_CTX_free(s->tls->ctx);
    free(s->tls);
    s->tls = nullptr;
}

// Keys are read without a passphrase: an encrypted one is refused, never asked for
// on a terminal. Marks *asked so the refusal can say why.
static int tls_no_passphrase(char*, int, int, void* asked)
{
    if (asked != nullptr) {
        *static_cast<bool*>(asked) = true;
    }
    return -1;
}

// The server asked for a client certificate: noted for the checker's probe.
static int tls_cert_requested(SSL* ssl, void*)
{
    auto* t = static_cast<icap_tls_t*>(L.SSL_get_ex_data(ssl, 0));
    if (t != nullptr) {
        t->cert_requested = true;
        t->cert_sent = L.SSL_get_certificate(ssl) != nullptr;
    }
    return 1;
}

// Whether path opens for reading; else the reason, with the word and path, in err.
static bool tls_readable(const char* word, const char* path, char* err, size_t errlen)
{
    FILE* f = fopen(path, "r");
    if (f != nullptr && (fgetc(f) != EOF || !ferror(f))) {  // a folder opens, and fails its first read
        fclose(f);
        return true;
    }
    int saved = errno;
    if (f != nullptr) {
        fclose(f);
    }
    snprintf(err, errlen, "%s %s: cannot be read (%s)", word, path, strerror(saved));
    return false;
}

// Why a PEM file did not load, from the first queued error (the ones after it only
// wrap it); fallback when the file holds nothing of the kind. Returns that error
// and empties the queue.
static unsigned long tls_file_reason(char* why, size_t whylen, const char* fallback)
{
    unsigned long e = L.ERR_get_error();
    int reason = ERR_GET_REASON(e);
    bool nothing =
        e == 0 || reason == ERR_R_UNSUPPORTED || (ERR_GET_LIB(e) == ERR_LIB_PEM && reason == PEM_R_NO_START_LINE);
    const char* words = nothing ? nullptr : L.ERR_reason_error_string(e);
    snprintf(why, whylen, "%s", words != nullptr ? words : fallback);
    L.ERR_clear_error();
    return e;
}

// s's client certificate chain and key into ctx, checked to match. Only the
// library's reason is reported, never what the key file holds. false with err.
static bool tls_client_cert(SSL_CTX* ctx, const icap_server_t* s, char* err, size_t errlen)
{
    if (s->tls_cert == nullptr || s->tls_key == nullptr) {
        return true;
    }
    char why[TLS_ERROR_MAX];
    L.ERR_clear_error();  // the trust store may have queued errors that did not matter
    if (!tls_readable("tls_cert", s->tls_cert, err, errlen) || !tls_readable("tls_key", s->tls_key, err, errlen)) {
        return false;
    }
    if (L.SSL_CTX_use_certificate_chain_file(ctx, s->tls_cert) != 1) {
        tls_file_reason(why, sizeof(why), "holds no PEM certificate");
        snprintf(err, errlen, "tls_cert %s: %s", s->tls_cert, why);
        return false;
    }
    bool asked = false;
    L.SSL_CTX_set_default_passwd_cb(ctx, tls_no_passphrase);
    L.SSL_CTX_set_default_passwd_cb_userdata(ctx, &asked);
    int loaded = L.SSL_CTX_use_PrivateKey_file(ctx, s->tls_key, SSL_FILETYPE_PEM);
    L.SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (loaded != 1) {
        unsigned long e = tls_file_reason(why, sizeof(why), "holds no PEM private key");
        bool mismatch = ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH;
        if (asked) {
            snprintf(err, errlen, "tls_key %s: the key is encrypted; passphrases are not supported", s->tls_key);
        } else if (mismatch) {
            snprintf(err, errlen, "tls_key %s does not match tls_cert %s", s->tls_key, s->tls_cert);
        } else {
            snprintf(err, errlen, "tls_key %s: %s", s->tls_key, why);
        }
        return false;
    }
    if (L.SSL_CTX_check_private_key(ctx) != 1) {
        L.ERR_clear_error();
        snprintf(err, errlen, "tls_key %s does not match tls_cert %s", s->tls_key, s->tls_cert);
        return false;
    }
    return true;
}

bool icap_tls_client_check(const icap_server_t* s, char* err, size_t errlen)
{
    if (!tls_load(err, errlen)) {
        return false;
    }
    L.ERR_clear_error();
    SSL_CTX* ctx = L.SSL_CTX_new(L.TLS_client_method());
    if (ctx == nullptr) {
        tls_reason(err, errlen, "cannot make a TLS context");
        return false;
    }
    bool ok = tls_client_cert(ctx, s, err, errlen);
    L.SSL_CTX_free(ctx);
    L.ERR_clear_error();
    return ok;
}

// s's context: its trust anchors and whether the peer is checked. false with err.
static bool tls_server_setup(icap_server_t* s, char* err, size_t errlen)
{
    if (s->tls != nullptr) {
        return true;
    }
    if (!tls_load(err, errlen)) {
        return false;
    }
    g_server_free_hook = icap_tls_server_free;
    L.ERR_clear_error();
    SSL_CTX* ctx = L.SSL_CTX_new(L.TLS_client_method());
    if (ctx == nullptr) {
        tls_reason(err, errlen, "cannot make a TLS context");
        return false;
    }
    L.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    L.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    // Servers close kept connections without close_notify; that is an end, not an attack.
    // Renegotiation is refused, so a write never has to wait for a read.
    L.SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // A record's header and body in one read, not two.
    L.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    L.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE,
                   nullptr);
    L.SSL_CTX_sess_set_new_cb(ctx, tls_new_session);
    bool verify = !(s->tls_flags & SV_TLS_NO_VERIFY);
    L.SSL_CTX_set_verify(ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    int loaded = s->tls_ca != nullptr ? L.SSL_CTX_load_verify_locations(ctx, s->tls_ca, nullptr)
                                      : L.SSL_CTX_set_default_verify_paths(ctx);
    if (verify && loaded != 1) {
        char why[TLS_ERROR_MAX];
        tls_reason(why, sizeof(why), "cannot be read");
        snprintf(err, errlen, "tls_ca %s: %s", s->tls_ca != nullptr ? s->tls_ca : "(system store)", why);
        L.SSL_CTX_free(ctx);
        return false;
    }
    L.SSL_CTX_set_cert_cb(ctx, tls_cert_requested, nullptr);
    if (!tls_client_cert(ctx, s, err, errlen)) {
        L.SSL_CTX_free(ctx);
        return false;
    }
    s->tls = static_cast<icap_tls_ctx_t*>(calloc(1, sizeof(icap_tls_ctx_t)));
    if (s->tls == nullptr) {
        L.SSL_CTX_free(ctx);
        snprintf(err, errlen, "out of memory");
        return false;
    }
    s->tls->ctx = ctx;
    return true;
}

// The name checked in the certificate: tls_name, else the line's host. A name also
// goes out as SNI, checked or not (a server may choose its certificate by it); an
// address is checked against the certificate's addresses and sent as no SNI.
static bool tls_set_name(icap_server_t* s, SSL* ssl)
{
    bool verify = !(s->tls_flags & SV_TLS_NO_VERIFY);
    const char* name = s->tls_name != nullptr ? s->tls_name : s->host;
    unsigned char addr[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, name, addr) == 1 || inet_pton(AF_INET6, name, addr) == 1) {
        return !verify || L.X509_VERIFY_PARAM_set1_ip_asc(L.SSL_get0_param(ssl), name) == 1;
    }
    return L.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name)) == 1 &&
           (!verify || L.SSL_set1_host(ssl, name) == 1);
}

icap_tls_t* icap_tls_open(icap_server_t* s, int fd, char* err, size_t errlen)
{
    if (!tls_server_setup(s, err, errlen)) {
        return nullptr;
    }
    auto* t = static_cast<icap_tls_t*>(calloc(1, sizeof(icap_tls_t)));
    BIO* bio = L.BIO_new(g_tls_bio);
    SSL* ssl = L.SSL_new(s->tls->ctx);
    if (t == nullptr || bio == nullptr || ssl == nullptr || !tls_set_name(s, ssl)) {
        tls_reason(err, errlen, "cannot make the TLS state");
        free(t);
        if (ssl != nullptr) {
            L.SSL_free(ssl);
        }
        if (bio != nullptr) {
            L.BIO_free(bio);
        }
        return nullptr;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the descriptor rides in the BIO's data pointer, never dereferenced
    L.BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    L.BIO_set_init(bio, 1);
    L.SSL_set_bio(ssl, bio, bio);
    L.SSL_set_connect_state(ssl);
    L.SSL_set_ex_data(ssl, 0, t);
    if (s->tls->session != nullptr) {
        L.SSL_set_session(ssl, s->tls->session);
    }
    t->ssl = ssl;
    t->server = s;
    return t;
}

void icap_tls_close(icap_tls_t* t)
{
    if (t == nullptr) {
        return;
    }
    // Marked shut down without a write, so the server's session stays resumable.
    L.SSL_set_quiet_shutdown(t->ssl, 1);
    L.SSL_shutdown(t->ssl);
    L.SSL_free(t->ssl);
    free(t);
}

// The expiry of a certificate as a time, 0 when it cannot be read.
static time_t tls_not_after(X509* cert)
{
    struct tm tm;
    const ASN1_TIME* at = L.X509_get0_notAfter(cert);
    if (at == nullptr || L.ASN1_TIME_to_tm(at, &tm) != 1) {
        return 0;
    }
    return timegm(&tm);
}

// A failure after the server asked for a client certificate that was not sent says so:
// the library's words (an alert) do not.
static void tls_unsent_hint(const icap_tls_t* t, char* err, size_t errlen)
{
    if (t->cert_requested && !t->cert_sent) {
        size_t used = strnlen(err, errlen);
        snprintf(err + used, errlen - used, " (the server asked for a client certificate; none is configured)");
    }
}

tls_step_t icap_tls_handshake(icap_tls_t* t, char* err, size_t errlen)
{
    L.ERR_clear_error();
    errno = 0;
    int r = L.SSL_connect(t->ssl);
    int e = r == 1 ? SSL_ERROR_NONE : L.SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_NONE || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Look-ups of the trust store may queue errors that did not matter: reads
        // and writes rely on an empty queue.
        L.ERR_clear_error();
    }
    if (r == 1) {
        X509* cert = L.SSL_get1_peer_certificate(t->ssl);
        if (cert != nullptr) {
            t->server->cert_expiry = tls_not_after(cert);
            L.X509_free(cert);
        }
        return TLS_DONE;
    }
    if (e == SSL_ERROR_WANT_READ) {
        return TLS_WANT_READ;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        return TLS_WANT_WRITE;
    }
    if (e == SSL_ERROR_SYSCALL && errno != 0) {
        int saved = errno;
        L.ERR_clear_error();
        snprintf(err, errlen, "%s", strerror(saved));
        tls_unsent_hint(t, err, errlen);
        return TLS_FAILED;
    }
    tls_reason(err, errlen, "connection closed during the handshake");
    long verified = L.SSL_get_verify_result(t->ssl);
    if (verified != X509_V_OK) {
        size_t used = strnlen(err, errlen);
        snprintf(err + used, errlen - used, ": %s", L.X509_verify_cert_error_string(verified));
    }
    tls_unsent_hint(t, err, errlen);
    return TLS_FAILED;
}

// After a read or write of r bytes failed: -1 with errno (EAGAIN to wait), or 0 at
// the end of the stream.
static ssize_t tls_io_failed(icap_tls_t* t, int r, bool* want_write)
{
    int saved = errno;
    int e = L.SSL_get_error(t->ssl, r);
    if (e != SSL_ERROR_SSL) {
        L.ERR_clear_error();
    }
    switch (e) {
    case SSL_ERROR_ZERO_RETURN: return 0;
    case SSL_ERROR_WANT_READ: errno = EAGAIN; return -1;
    case SSL_ERROR_WANT_WRITE:
        *want_write = true;
        errno = EAGAIN;
        return -1;
    case SSL_ERROR_SYSCALL:
        if (saved == 0) {
            return 0;
        }
        snprintf(t->error, sizeof(t->error), "%s", strerror(saved));
        tls_unsent_hint(t, t->error, sizeof(t->error));
        errno = saved;
        return -1;
    default:
        tls_reason(t->error, sizeof(t->error), "TLS failure");
        tls_unsent_hint(t, t->error, sizeof(t->error));
        errno = EPROTO;
        return -1;
    }
}

// The error queue is emptied by every failure path, so the calls below need not
// clear it first (which costs a thread-local look-up each).
ssize_t icap_tls_read(icap_tls_t* t, void* buf, size_t n, bool* want_write)
{
    errno = 0;
    int r = L.SSL_read(t->ssl, buf, n > INT_MAX ? INT_MAX : (int)n);
    return r > 0 ? r : tls_io_failed(t, r, want_write);
}

ssize_t icap_tls_write(icap_tls_t* t, const void* buf, size_t n, bool* want_write)
{
    errno = 0;
    int r = L.SSL_write(t->ssl, buf, n > INT_MAX ? INT_MAX : (int)n);
    if (r > 0) {
        return r;
    }
    ssize_t got = tls_io_failed(t, r, want_write);
    if (got == 0) {  // a write cannot meet the end politely: the peer is gone
        errno = EPIPE;
        return -1;
    }
    return got;
}

bool icap_tls_pending(icap_tls_t* t) { return L.SSL_has_pending(t->ssl) == 1; }

const char* icap_tls_last_error(icap_tls_t* t) { return t->error; }

bool icap_tls_peer(icap_tls_t* t, icap_tls_peer_t* out)
{
    X509* cert = L.SSL_get1_peer_certificate(t->ssl);
    if (cert == nullptr) {
        return false;
    }
    L.X509_NAME_oneline(L.X509_get_subject_name(cert), out->subject, sizeof(out->subject));
    L.X509_NAME_oneline(L.X509_get_issuer_name(cert), out->issuer, sizeof(out->issuer));
    out->not_after = tls_not_after(cert);
    out->resumed = L.SSL_session_reused(t->ssl) == 1;
    L.X509_free(cert);
    return true;
}

bool icap_tls_client_cert(icap_tls_t* t, bool* sent)
{
    *sent = t->cert_sent;
    return t->cert_requested;
}

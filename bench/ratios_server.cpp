// The zero-cost ICAP server: one process, one epoll loop, a buffer per connection;
// in TLS mode an OpenSSL server connection on each.
#include "ratios_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <new>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t ZC_CONN_BUF = 16384;
constexpr int ZC_EVENTS = 512;

const char zc_reply_204[] = "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n";
// The test server's OPTIONS answer, plus Max-Connections: without it the daemon
// keeps to 200 connections a server, and 1024 or 4000 could never be open.
const char zc_reply_options[] =
    "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nOptions-TTL: 60\r\nMax-Connections: 65535\r\n"
    "Encapsulated: null-body=0\r\n\r\n";

struct zc_conn_t {
    size_t len = 0;   // bytes in buf not yet framed
    size_t held = 0;  // 204s held back while the server waits for connections
    uint64_t serial = 0;
    SSL* ssl = nullptr;        // TLS mode only
    bool handshaking = false;  // no request before the handshake is done
    bool want_out = false;     // the handshake waits for room to write (EPOLLOUT)
    char buf[ZC_CONN_BUF];

    zc_conn_t() = default;
    zc_conn_t(const zc_conn_t&) = delete;
    zc_conn_t& operator=(const zc_conn_t&) = delete;
    ~zc_conn_t() { SSL_free(ssl); }
};

// A 204 that goes out at due_ns, if its connection (known by serial) still lives.
struct zc_due_t {
    int64_t due_ns;
    int fd;
    uint64_t serial;
};

struct zc_loop_t {
    int ep = -1;
    int listen_fd = -1;
    SSL_CTX* tls = nullptr;  // null: plain text
    zc_shared_t* shared = nullptr;
    zc_options_t opts;
    std::string options;
    std::vector<std::unique_ptr<zc_conn_t>> conns;  // by descriptor
    std::string out;
    long hold_since_ms = -1;
    uint64_t next_serial = 1;
    std::deque<zc_due_t> due;  // one delay for all: in due order
};

long zc_now_ms()
{
    using namespace std::chrono;
    return (long)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t zc_now_ns()
{
    using namespace std::chrono;
    return (int64_t)duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Stamps the arrival of a tagged request [req, req + n).
void zc_stamp(const zc_loop_t* l, std::string_view req)
{
    zc_arrivals_t* a = l->opts.arrivals;
    size_t at = req.find(ZC_TAG);
    if (a == nullptr || at == std::string_view::npos) {
        return;
    }
    const char* p = req.data() + at + sizeof(ZC_TAG) - 1;
    const char* end = req.data() + req.size();
    if (end - p < ZC_TAG_DIGITS) {
        return;
    }
    size_t id = 0;
    auto [stop, ec] = std::from_chars(p, p + ZC_TAG_DIGITS, id);
    if (ec == std::errc() && stop == p + ZC_TAG_DIGITS && id < a->cap) {
        a->at[id].store(zc_now_ns(), std::memory_order_relaxed);
    }
}

void zc_close(zc_loop_t* l, int fd)
{
    epoll_ctl(l->ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    l->conns[(size_t)fd].reset();
    if (l->tls != nullptr) {
        ERR_clear_error();  // the next connection's calls start from an empty queue
    }
    l->shared->open.fetch_sub(1, std::memory_order_relaxed);
}

void zc_accept(zc_loop_t* l)
{
    for (;;) {
        int fd = accept4(l->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if ((size_t)fd >= l->conns.size()) {
            l->conns.resize((size_t)fd + 1024);
        }
        l->conns[(size_t)fd] = std::make_unique<zc_conn_t>();
        zc_conn_t* c = l->conns[(size_t)fd].get();
        c->serial = l->next_serial++;
        if (l->tls != nullptr) {
            c->ssl = SSL_new(l->tls);
            if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
                l->conns[(size_t)fd].reset();
                close(fd);
                l->shared->bad.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            SSL_set_accept_state(c->ssl);
            c->handshaking = true;
        }
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev);
        l->shared->open.fetch_add(1, std::memory_order_relaxed);
    }
}

// Length of the request at the start of data: 0 when more is needed, -1 when it
// is not one this server answers (a body, no null-body offset, an unknown method).
long zc_frame(std::string_view data, bool* is_options)
{
    size_t head_end = data.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return data.size() >= ZC_CONN_BUF ? -1 : 0;
    }
    std::string_view head = data.substr(0, head_end + 4);
    *is_options = head.starts_with("OPTIONS ");
    if (!*is_options && !head.starts_with("REQMOD ")) {
        return -1;
    }
    if (head.find("req-body=") != std::string_view::npos) {
        return -1;
    }
    size_t at = head.find("null-body=");
    if (at == std::string_view::npos) {
        return *is_options ? (long)head.size() : -1;
    }
    long offset = 0;
    const char* p = head.data() + at + 10;
    auto [end, ec] = std::from_chars(p, head.data() + head.size(), offset);
    if (ec != std::errc() || end == p || offset < 0 || offset > (long)ZC_CONN_BUF) {
        return -1;
    }
    size_t total = head.size() + (size_t)offset;
    return total <= data.size() ? (long)total : 0;
}

// Writes all of [data, data + n) at once; false on a short write.
bool zc_write(int fd, zc_conn_t* c, const char* data, size_t n)
{
    if (c->ssl == nullptr) {
        return write(fd, data, n) == (ssize_t)n;
    }
    return SSL_write(c->ssl, data, (int)n) == (int)n;
}

// Answers every complete request in buf with one write; false when the connection must go.
bool zc_answer(zc_loop_t* l, int fd, zc_conn_t* c)
{
    l->out.clear();
    size_t at = 0;
    bool holding = l->shared->hold.load(std::memory_order_relaxed) > 0;
    for (;;) {
        bool is_options = false;
        long len = zc_frame(std::string_view(c->buf + at, c->len - at), &is_options);
        if (len < 0) {
            l->shared->bad.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (len == 0) {
            break;
        }
        std::string_view req(c->buf + at, (size_t)len);
        at += (size_t)len;
        if (is_options) {
            l->shared->options.fetch_add(1, std::memory_order_relaxed);
            l->out.append(l->options);
        } else {
            l->shared->reqmods.fetch_add(1, std::memory_order_relaxed);
            zc_stamp(l, req);
            if (holding) {
                c->held++;
            } else if (l->opts.delay_ms > 0) {
                l->due.push_back({zc_now_ns() + (int64_t)l->opts.delay_ms * 1000000, fd, c->serial});
            } else {
                l->out.append(zc_reply_204, sizeof(zc_reply_204) - 1);
            }
        }
    }
    if (at > 0 && at < c->len) {
        memmove(c->buf, c->buf + at, c->len - at);
    }
    c->len -= at;
    // Replies are tiny and answered one request at a time: a short write means a
    // client that stopped reading, which this benchmark treats as a fault.
    if (!l->out.empty() && !zc_write(fd, c, l->out.data(), l->out.size())) {
        l->shared->bad.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// Waits for the socket to be readable, or also writable while a handshake needs it.
void zc_want_out(zc_loop_t* l, int fd, zc_conn_t* c, bool out)
{
    if (c->want_out != out) {
        c->want_out = out;
        struct epoll_event ev = {};
        ev.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(l->ep, EPOLL_CTL_MOD, fd, &ev);
    }
}

// One step of a TLS connection: the handshake, then every record the socket holds
// (epoll cannot see what OpenSSL has buffered). False when the connection must go.
bool zc_serve_tls(zc_loop_t* l, int fd, zc_conn_t* c)
{
    if (c->handshaking) {
        int r = SSL_do_handshake(c->ssl);
        if (r != 1) {
            int e = SSL_get_error(c->ssl, r);
            zc_want_out(l, fd, c, e == SSL_ERROR_WANT_WRITE);
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
        c->handshaking = false;
        zc_want_out(l, fd, c, false);
        l->shared->handshakes.fetch_add(1, std::memory_order_relaxed);
        if (SSL_session_reused(c->ssl)) {
            l->shared->resumed.fetch_add(1, std::memory_order_relaxed);
        }
    }
    for (;;) {
        int n = SSL_read(c->ssl, c->buf + c->len, (int)(ZC_CONN_BUF - c->len));
        if (n <= 0) {
            return SSL_get_error(c->ssl, n) == SSL_ERROR_WANT_READ;
        }
        c->len += (size_t)n;
        if (!zc_answer(l, fd, c)) {
            return false;
        }
    }
}

// Reads what came and answers it; false when the connection must go.
bool zc_serve(zc_loop_t* l, int fd, zc_conn_t* c)
{
    if (c->ssl != nullptr) {
        return zc_serve_tls(l, fd, c);
    }
    ssize_t n = read(fd, c->buf + c->len, ZC_CONN_BUF - c->len);
    if (n <= 0) {
        return n < 0 && errno == EAGAIN;
    }
    c->len += (size_t)n;
    return zc_answer(l, fd, c);
}

// Sends every held 204 once enough connections are open (or the wait ran out).
void zc_release(zc_loop_t* l)
{
    int hold = l->shared->hold.load(std::memory_order_relaxed);
    if (hold <= 0) {
        l->hold_since_ms = -1;
        return;
    }
    long now = zc_now_ms();
    if (l->hold_since_ms < 0) {
        l->hold_since_ms = now;
    }
    if (l->shared->open.load(std::memory_order_relaxed) < hold && now - l->hold_since_ms < ZC_HOLD_LIMIT_MS) {
        return;
    }
    l->shared->hold.store(0, std::memory_order_relaxed);
    l->hold_since_ms = -1;
    for (size_t fd = 0; fd < l->conns.size(); fd++) {
        zc_conn_t* c = l->conns[fd].get();
        if (c == nullptr || c->held == 0) {
            continue;
        }
        l->out.clear();
        for (; c->held > 0; c->held--) {
            l->out.append(zc_reply_204, sizeof(zc_reply_204) - 1);
        }
        if (!zc_write((int)fd, c, l->out.data(), l->out.size())) {
            l->shared->bad.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// Sends the delayed 204s that are due; returns the ms until the next one, or -1.
int zc_send_due(zc_loop_t* l)
{
    int64_t now = zc_now_ns();
    while (!l->due.empty() && l->due.front().due_ns <= now) {
        zc_due_t d = l->due.front();
        l->due.pop_front();
        zc_conn_t* c = (size_t)d.fd < l->conns.size() ? l->conns[(size_t)d.fd].get() : nullptr;
        if (c == nullptr || c->serial != d.serial) {
            continue;  // the client closed it meanwhile
        }
        if (!zc_write(d.fd, c, zc_reply_204, sizeof(zc_reply_204) - 1)) {
            l->shared->bad.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (l->due.empty()) {
        return -1;
    }
    return (int)((l->due.front().due_ns - now + 999999) / 1000000);
}

[[noreturn]] void zc_child(int listen_fd, SSL_CTX* tls, zc_shared_t* shared, const zc_options_t& opts)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    zc_loop_t l;
    l.listen_fd = listen_fd;
    l.tls = tls;
    l.shared = shared;
    l.opts = opts;
    l.options = zc_reply_options;
    l.ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd;
    if (l.ep < 0 || epoll_ctl(l.ep, EPOLL_CTL_ADD, listen_fd, &ev) != 0) {
        _exit(1);
    }
    struct epoll_event evs[ZC_EVENTS];
    for (;;) {
        bool holding = shared->hold.load(std::memory_order_relaxed) > 0 || l.hold_since_ms >= 0;
        int wait_ms = holding ? 10 : 200;
        int due_ms = zc_send_due(&l);
        if (due_ms >= 0 && due_ms < wait_ms) {
            wait_ms = due_ms;
        }
        int n = epoll_wait(l.ep, evs, ZC_EVENTS, wait_ms);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == listen_fd) {
                zc_accept(&l);
                continue;
            }
            zc_conn_t* c = l.conns[(size_t)fd].get();
            if (c != nullptr && !zc_serve(&l, fd, c)) {
                zc_close(&l, fd);
            }
        }
        if (holding) {
            zc_release(&l);
        }
    }
}

}  // namespace

int zc_arrivals_map(zc_arrivals_t* a, size_t cap)
{
    if (cap == 0) {
        return -1;
    }
    size_t bytes = cap * sizeof(std::atomic<int64_t>);
    void* page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return -1;
    }
    a->at = new (page) std::atomic<int64_t>[cap]();
    a->cap = cap;
    return 0;
}

void zc_arrivals_clear(zc_arrivals_t* a)
{
    for (size_t i = 0; i < a->cap; i++) {
        a->at[i].store(0, std::memory_order_relaxed);
    }
}

void zc_arrivals_unmap(zc_arrivals_t* a)
{
    if (a->at != nullptr) {
        munmap(a->at, a->cap * sizeof(std::atomic<int64_t>));
        a->at = nullptr;
        a->cap = 0;
    }
}

// The TLS context of a server with these files; null when they do not load.
static SSL_CTX* zc_tls_context(const zc_options_t& o)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, o.tls_cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

int zc_server_start(zc_server_t* s, const zc_options_t& o)
{
    // made before the fork, so files that do not load fail here, not in the child
    SSL_CTX* tls = nullptr;
    if (!o.tls_cert.empty() && (tls = zc_tls_context(o)) == nullptr) {
        return -1;
    }
    void* page = mmap(nullptr, sizeof(zc_shared_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        SSL_CTX_free(tls);
        return -1;
    }
    zc_shared_t* shared = new (page) zc_shared_t();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(a);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 65535) != 0 ||
        getsockname(fd, (struct sockaddr*)&a, &alen) != 0) {
        goto err;
    }
    {
        pid_t pid = fork();
        if (pid < 0) {
            goto err;
        }
        if (pid == 0) {
            zc_child(fd, tls, shared, o);
        }
        close(fd);
        SSL_CTX_free(tls);
        s->pid = pid;
        s->port = ntohs(a.sin_port);
        s->shared = shared;
        return 0;
    }
err:
    if (fd >= 0) {
        close(fd);
    }
    SSL_CTX_free(tls);
    munmap(page, sizeof(zc_shared_t));
    return -1;
}

void zc_server_stop(zc_server_t* s)
{
    if (s->pid > 0) {
        kill(s->pid, SIGKILL);
        while (waitpid(s->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        s->pid = -1;
    }
    if (s->shared != nullptr) {
        munmap(s->shared, sizeof(zc_shared_t));
        s->shared = nullptr;
    }
}

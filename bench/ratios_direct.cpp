// The direct client: persistent connections, an epoll loop, no daemon in between;
// optionally OpenSSL client connections over them.
#include "ratios_direct.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using steady = std::chrono::steady_clock;

constexpr int DIRECT_WAIT_MS = 10000;
constexpr size_t DIRECT_BUF = 1024;

struct direct_slot_t {
    int fd = -1;
    SSL* ssl = nullptr;  // TLS runs only
    size_t leg = 0;
    long id = -1;
    steady::time_point t0;
    size_t len = 0;
    char buf[DIRECT_BUF];
};

struct direct_loop_t {
    const std::vector<std::string>* legs = nullptr;
    std::vector<direct_slot_t> slots;
    long next_id = 0;
    long total = 0;
    long warmup = 0;
    long done = 0;
    steady::time_point t_start;
    ratio_cpu_t cpu_start;
    ratio_figures_t* out = nullptr;
};

bool direct_send(direct_loop_t* l, direct_slot_t* s)
{
    const std::string& bytes = (*l->legs)[s->leg];
    bool whole = s->ssl != nullptr ? SSL_write(s->ssl, bytes.data(), (int)bytes.size()) == (int)bytes.size()
                                   : write(s->fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    if (!whole) {
        l->out->error = "direct client: short write to the server";
        return false;
    }
    return true;
}

bool direct_start(direct_loop_t* l, direct_slot_t* s)
{
    if (l->next_id >= l->total) {
        return true;
    }
    s->id = l->next_id++;
    s->leg = 0;
    s->t0 = steady::now();
    return direct_send(l, s);
}

// Shakes hands on the blocking fd (each wait bounded by its socket timeouts);
// null when it fails.
SSL* direct_handshake(SSL_CTX* ctx, const direct_tls_t& tls, int fd)
{
    struct timeval tv = {DIRECT_WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    SSL* ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_set_tlsext_host_name(ssl, tls.name.c_str()) != 1 ||
        SSL_set1_host(ssl, tls.name.c_str()) != 1 || SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    return ssl;
}

// A connection to 127.0.0.1:port, non-blocking, over TLS when ctx is given (*ssl
// set). -1 when it cannot be had.
int direct_connect(int port, SSL_CTX* ctx, const direct_tls_t* tls, SSL** ssl)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0 ||
        (ctx != nullptr && (*ssl = direct_handshake(ctx, *tls, fd)) == nullptr) ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Like read: bytes, 0 at the end (or a TLS failure), -1 with errno EAGAIN.
ssize_t direct_read(direct_slot_t* s, char* buf, size_t n)
{
    if (s->ssl == nullptr) {
        return read(s->fd, buf, n);
    }
    int r = SSL_read(s->ssl, buf, (int)n);
    if (r > 0) {
        return r;
    }
    if (SSL_get_error(s->ssl, r) == SSL_ERROR_WANT_READ) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

// One readable connection: a complete reply finishes a leg, the last leg a request.
bool direct_serve(direct_loop_t* l, direct_slot_t* s)
{
    // One record at a time is enough: replies are single records and OpenSSL reads
    // no further ahead, so the rest stays visible to epoll.
    ssize_t n = direct_read(s, s->buf + s->len, DIRECT_BUF - s->len);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN) {
            return true;
        }
        l->out->error = "direct client: the server closed a connection";
        return false;
    }
    s->len += (size_t)n;
    std::string_view got(s->buf, s->len);
    size_t end = got.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (s->len == DIRECT_BUF) {
            l->out->error = "direct client: reply without an end";
            return false;
        }
        return true;
    }
    if (!got.starts_with("ICAP/1.0 204 ") || end + 4 != s->len) {
        l->out->error = "direct client: unexpected reply: " + std::string(got.substr(0, got.find('\r')));
        return false;
    }
    s->len = 0;
    if (++s->leg < l->legs->size()) {
        return direct_send(l, s);
    }
    steady::time_point now = steady::now();
    if (s->id >= l->warmup) {
        l->out->latency_us.push_back(std::chrono::duration<double, std::micro>(now - s->t0).count());
    }
    if (++l->done == l->warmup) {
        l->t_start = now;
        l->cpu_start = ratio_cpu(0);
    }
    return direct_start(l, s);
}

bool direct_loop(direct_loop_t* l, int ep)
{
    std::vector<struct epoll_event> evs(l->slots.size() < 1024 ? l->slots.size() : 1024);
    while (l->done < l->total) {
        int n = epoll_wait(ep, evs.data(), (int)evs.size(), DIRECT_WAIT_MS);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            l->out->error = "direct client: no reply in time";
            return false;
        }
        for (int i = 0; i < n; i++) {
            if (!direct_serve(l, &l->slots[evs[i].data.u32])) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

ratio_cpu_t ratio_cpu(int pid)
{
    ratio_cpu_t c;
    std::string base = pid == 0 ? std::string("/proc/thread-self") : "/proc/" + std::to_string(pid);
    // utime and stime are fields 14 and 15, counted after the ")" that ends the name.
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t at = text.rfind(')');
    if (at != std::string::npos && at + 2 <= text.size()) {
        std::string_view rest = std::string_view(text).substr(at + 2);
        long ticks[2] = {0, 0};
        for (int field = 3; field <= 15 && !rest.empty(); field++) {
            size_t sp = rest.find(' ');
            long v = 0;
            std::from_chars(rest.data(), rest.data() + (sp == std::string_view::npos ? rest.size() : sp), v);
            if (field >= 14) {
                ticks[field - 14] = v;
            }
            rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        }
        double tick_ns = 1e9 / (double)sysconf(_SC_CLK_TCK);
        c.user_ns = (double)ticks[0] * tick_ns;
        c.sys_ns = (double)ticks[1] * tick_ns;
        c.ns = c.user_ns + c.sys_ns;
    }
    std::ifstream sched(base + "/schedstat");
    double ns = -1;
    if (sched >> ns) {
        c.ns = ns;
    }
    return c;
}

void ratio_cpu_since(const ratio_cpu_t& a, const ratio_cpu_t& b, ratio_figures_t* out)
{
    out->cpu_ns = b.ns - a.ns;
    out->user_ns = b.user_ns - a.user_ns;
    out->sys_ns = b.sys_ns - a.sys_ns;
}

bool direct_run(int port, const std::vector<std::string>& legs, int in_flight, int warmup, int n, ratio_figures_t* out,
                const direct_tls_t* tls)
{
    *out = ratio_figures_t();
    out->latency_us.reserve((size_t)n);
    direct_loop_t l;
    l.legs = &legs;
    l.total = (long)warmup + n;
    l.warmup = warmup;
    l.out = out;
    l.slots.resize((size_t)in_flight);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    bool ok = ep >= 0;
    SSL_CTX* ctx = nullptr;
    if (ok && tls != nullptr) {
        ctx = SSL_CTX_new(TLS_client_method());
        ok = ctx != nullptr && SSL_CTX_load_verify_locations(ctx, tls->ca_file.c_str(), nullptr) == 1;
        if (ctx != nullptr) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        }
    }
    for (size_t i = 0; ok && i < l.slots.size(); i++) {
        l.slots[i].fd = direct_connect(port, ctx, tls, &l.slots[i].ssl);
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u32 = (uint32_t)i;
        ok = l.slots[i].fd >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, l.slots[i].fd, &ev) == 0;
    }
    if (!ok) {
        out->error = tls != nullptr ? "direct client: cannot connect over TLS" : "direct client: cannot connect";
    }
    if (warmup == 0) {
        l.t_start = steady::now();
        l.cpu_start = ratio_cpu(0);
    }
    for (size_t i = 0; ok && i < l.slots.size(); i++) {
        ok = direct_start(&l, &l.slots[i]);
    }
    ok = ok && direct_loop(&l, ep);
    if (ok) {
        ratio_cpu_since(l.cpu_start, ratio_cpu(0), out);
        out->seconds = std::chrono::duration<double>(steady::now() - l.t_start).count();
    }
    for (direct_slot_t& s : l.slots) {
        SSL_free(s.ssl);
        if (s.fd >= 0) {
            close(s.fd);
        }
    }
    SSL_CTX_free(ctx);
    if (ep >= 0) {
        close(ep);
    }
    return ok;
}

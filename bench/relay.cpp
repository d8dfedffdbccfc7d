// zeb-zudid-relay: the least a client behind the parent pipe can do. It speaks the
// daemon's parent protocol (confirmation, request messages, reply records) and,
// for every message, sends the captured REQMOD bytes of the ratios' direct client
// over persistent connections and answers the 204 with a bare record. It parses
// nothing, rewrites nothing and keeps no figures: run in the daemon's place by
// `zeb-zudid-ratios --relay`, it measures what the pipe hop alone costs, so the
// daemon's own part of the gap to the direct client can be told from the hop's.
//
// Usage: zeb-zudid-relay CONFIG (ignored), with ZZ_RELAY_LEGS naming a file of
// the port on its first line, then each leg as "LENGTH\n" and its bytes.
// ZZ_RELAY_SPIN=N adds N rounds of an empty loop to every reply, ZZ_RELAY_SPIN_IN=N
// to every message taken from the parent: user time that stands in for a client's
// own work, to see what each fraction of a microsecond of it costs, and where,
// against the direct client.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/wire.h"

namespace {

constexpr size_t RELAY_REPLY_BUF = 1024;
constexpr int RELAY_EVENTS = 1024;

struct relay_conn_t {
    int fd = -1;
    size_t leg = 0;
    int32_t id = 0;
    size_t len = 0;
    char buf[RELAY_REPLY_BUF];
};

struct relay_t {
    int port = 0;
    std::vector<std::string> legs;
    int ep = -1;
    std::vector<relay_conn_t*> idle;
    std::string in;    // bytes from the parent not yet taken
    size_t in_at = 0;  // start of the first message not yet taken
    std::string out;   // reply records not yet written
    bool out_watched = false;
    long spin = 0;     // empty-loop rounds per reply (ZZ_RELAY_SPIN)
    long spin_in = 0;  // and per message taken (ZZ_RELAY_SPIN_IN)
};

char g_stdout_tag;  // the parent's end for replies in the ready list; null is its end for requests

[[noreturn]] void relay_die(const char* what)
{
    fprintf(stderr, "zeb-zudid-relay: %s: %s\n", what, strerror(errno));
    exit(1);
}

// Stands in for a client's own work: rounds of an empty loop the optimiser keeps.
void relay_spin(long rounds)
{
    for (long i = 0; i < rounds; i++) {
        __asm__ volatile("" ::: "memory");
    }
}

// A count from the environment, 0 when unset.
long relay_env_count(const char* name)
{
    const char* text = getenv(name);
    return text != nullptr ? strtol(text, nullptr, 10) : 0;
}

// The port and legs from the file named by ZZ_RELAY_LEGS.
bool relay_load(relay_t* r)
{
    const char* path = getenv("ZZ_RELAY_LEGS");
    if (path == nullptr) {
        return false;
    }
    std::ifstream f(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), {});
    size_t at = 0;
    auto number = [&](long* v) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            return false;
        }
        *v = strtol(text.c_str() + at, nullptr, 10);
        at = nl + 1;
        return true;
    };
    long port = 0;
    if (!number(&port)) {
        return false;
    }
    r->port = (int)port;
    for (long n = 0; at < text.size() && number(&n) && n > 0 && at + (size_t)n <= text.size(); at += (size_t)n) {
        r->legs.push_back(text.substr(at, (size_t)n));
    }
    return r->port > 0 && !r->legs.empty();
}

void relay_send(relay_conn_t* c, const std::string& bytes)
{
    if (send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != (ssize_t)bytes.size()) {
        relay_die("short write to the server");
    }
}

relay_conn_t* relay_connection(relay_t* r)
{
    if (!r->idle.empty()) {
        relay_conn_t* c = r->idle.back();
        r->idle.pop_back();
        return c;
    }
    auto* c = new relay_conn_t;
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)r->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr*)&a, sizeof(a)) != 0 || fcntl(c->fd, F_SETFL, O_NONBLOCK) != 0) {
        relay_die("connect");
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(r->ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
        relay_die("epoll_ctl");
    }
    return c;
}

// Every whole message held from the parent goes out as the first leg.
void relay_take_messages(relay_t* r)
{
    while (r->in.size() - r->in_at >= sizeof(int32_t)) {
        int32_t length;
        memcpy(&length, r->in.data() + r->in_at, sizeof(length));
        if (length < ICAP_REQUEST_HEAD_SIZE) {
            errno = EPROTO;
            relay_die("bad message length");
        }
        if (r->in.size() - r->in_at < (size_t)length) {
            break;
        }
        relay_spin(r->spin_in);
        relay_conn_t* c = relay_connection(r);
        memcpy(&c->id, r->in.data() + r->in_at + offsetof(icap_request_head_t, id), sizeof(c->id));
        c->leg = 0;
        relay_send(c, r->legs[0]);
        r->in_at += (size_t)length;
    }
    r->in.erase(0, r->in_at);
    r->in_at = 0;
}

// Returns false at the parent's end of input.
bool relay_read_parent(relay_t* r)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(0, buf, sizeof(buf));
        if (n == 0) {
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN) {
                break;
            }
            relay_die("read from the parent");
        }
        r->in.append(buf, (size_t)n);
        if ((size_t)n < sizeof(buf)) {
            break;
        }
    }
    relay_take_messages(r);
    return true;
}

// A readable connection: a whole 204 ends a leg; the last leg queues the record.
void relay_serve(relay_t* r, relay_conn_t* c)
{
    ssize_t n = read(c->fd, c->buf + c->len, RELAY_REPLY_BUF - c->len);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN) {
            return;
        }
        relay_die("the server closed a connection");
    }
    c->len += (size_t)n;
    if (std::string_view(c->buf, c->len).find("\r\n\r\n") == std::string_view::npos) {
        return;
    }
    c->len = 0;
    if (++c->leg < r->legs.size()) {
        relay_send(c, r->legs[c->leg]);
        return;
    }
    relay_spin(r->spin);
    icap_reply_t rep = {};
    rep.length = ICAP_REPLY_SIZE;
    rep.id = c->id;
    rep.result = ICAP_RESULT_REQUEST;
    rep.icap_status = 204;
    rep.service = 16;
    r->out.append(reinterpret_cast<const char*>(&rep), sizeof(rep));
    r->idle.push_back(c);
}

// Writes what the pipe takes; the rest waits for room (a parent still writing its
// batch reads no replies meanwhile, so a blocking write could wait for ever).
void relay_flush(relay_t* r)
{
    size_t at = 0;
    while (at < r->out.size()) {
        ssize_t n = write(1, r->out.data() + at, r->out.size() - at);
        if (n < 0 && errno == EAGAIN) {
            break;
        }
        if (n <= 0) {
            relay_die("write to the parent");
        }
        at += (size_t)n;
    }
    r->out.erase(0, at);
    bool want = !r->out.empty();
    if (want != r->out_watched) {
        struct epoll_event ev = {};
        ev.events = EPOLLOUT;
        ev.data.ptr = &g_stdout_tag;
        if (epoll_ctl(r->ep, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, 1, &ev) != 0) {
            relay_die("epoll_ctl");
        }
        r->out_watched = want;
    }
}

}  // namespace

int main()
{
    relay_t r;
    if (!relay_load(&r)) {
        const char why[] = "ZZ_RELAY_LEGS names no port and legs";
        int32_t len = (int32_t)strlen(why);
        (void)!write(1, &len, sizeof(len));
        (void)!write(1, why, (size_t)len);
        return 1;
    }
    r.spin = relay_env_count("ZZ_RELAY_SPIN");
    r.spin_in = relay_env_count("ZZ_RELAY_SPIN_IN");
    r.ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the parent
    if (r.ep < 0 || fcntl(0, F_SETFL, O_NONBLOCK) != 0 || epoll_ctl(r.ep, EPOLL_CTL_ADD, 0, &ev) != 0) {
        relay_die("epoll");
    }
    int32_t ok = 0;
    if (write(1, &ok, sizeof(ok)) != (ssize_t)sizeof(ok) || fcntl(1, F_SETFL, O_NONBLOCK) != 0) {
        relay_die("confirm");
    }
    struct epoll_event evs[RELAY_EVENTS];
    for (;;) {
        int n = epoll_wait(r.ep, evs, RELAY_EVENTS, -1);
        if (n < 0 && errno != EINTR) {
            relay_die("epoll_wait");
        }
        for (int i = 0; i < n; i++) {
            if (evs[i].data.ptr == nullptr) {
                if (!relay_read_parent(&r)) {
                    return 0;
                }
            } else if (evs[i].data.ptr != &g_stdout_tag) {
                relay_serve(&r, static_cast<relay_conn_t*>(evs[i].data.ptr));
            }
        }
        relay_flush(&r);
    }
}

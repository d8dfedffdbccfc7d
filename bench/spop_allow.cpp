// zeb-zudid-spop-allow: an SPOE agent that answers every NOTIFY at once with
// verdict allow, on the gate's SPOP codec. The benchmark's measure of what the
// SPOE mechanism itself costs HAProxy, with no check behind it.
//
//     zeb-zudid-spop-allow [--port N]     prints "port N", runs until SIGTERM
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

#include "gate/spop_frame.h"

namespace {

constexpr size_t kMaxFrame = 16380;  // HAProxy's default (tune.bufsize - 4)

struct conn_t {
    int fd = -1;
    bool hello = false;
    bool closing = false;   // close once out is written
    bool want_out = false;  // EPOLLOUT asked for
    size_t max_frame = kMaxFrame;
    std::string in, out;
};

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Answers every whole frame of c->in into c->out. False when the connection must go now.
bool serve_frames(conn_t* c)
{
    size_t at = 0;
    while (!c->closing) {
        spop_frame_t f;
        int status = 0;
        long n =
            spop_frame_parse(c->in.data() + at, c->in.size() - at, c->hello ? c->max_frame : kMaxFrame, &f, &status);
        if (n == SPOP_AGAIN) {
            break;
        }
        if (n < 0) {
            spop_write_agent_disconnect(&c->out, status, spop_status_text(status), c->max_frame);
            c->closing = true;
            break;
        }
        at += (size_t)n;
        if (f.type == SPOP_HAPROXY_HELLO) {
            spop_hello_t h;
            if (spop_hello_parse(f.payload, &h, &status) != 0) {
                spop_write_agent_disconnect(&c->out, status, spop_status_text(status), c->max_frame);
                c->closing = true;
                break;
            }
            c->max_frame = h.max_frame_size < kMaxFrame ? (size_t)h.max_frame_size : kMaxFrame;
            c->hello = true;
            if (!spop_write_agent_hello(&c->out, (uint32_t)c->max_frame)) {
                return false;
            }
            c->closing = h.healthcheck;
        } else if (f.type == SPOP_NOTIFY && c->hello) {
            size_t start = spop_frame_begin(&c->out, SPOP_ACK, f.stream_id, f.frame_id);
            spop_put_set_var(&c->out, "verdict");
            spop_put_str(&c->out, "allow");
            if (!spop_frame_end(&c->out, start, c->max_frame)) {
                return false;
            }
        } else if (f.type == SPOP_HAPROXY_DISCONNECT) {
            spop_write_agent_disconnect(&c->out, SPOP_ST_NORMAL, spop_status_text(SPOP_ST_NORMAL), c->max_frame);
            c->closing = true;
        }
    }
    c->in.erase(0, at);
    return true;
}

// Writes what it can of c->out. False on a write error.
bool flush(conn_t* c)
{
    while (!c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        c->out.erase(0, (size_t)n);
    }
    return true;
}

int listen_on(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 128) != 0) {
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    if (argc == 3 && strcmp(argv[1], "--port") == 0) {
        std::from_chars(argv[2], argv[2] + strlen(argv[2]), port);
    } else if (argc != 1) {
        fprintf(stderr, "usage: zeb-zudid-spop-allow [--port N]\n");
        return 2;
    }
    int lfd = listen_on(port);
    if (lfd < 0) {
        fprintf(stderr, "zeb-zudid-spop-allow: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        return 1;
    }
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(lfd, (sockaddr*)&a, &len);
    printf("port %d\n", ntohs(a.sin_port));
    fflush(stdout);
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);

    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::unordered_map<int, std::unique_ptr<conn_t>> conns;
    epoll_event events[64];
    char buf[65536];
    while (!g_stop) {
        int n = epoll_wait(ep, events, 64, 1000);
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int cfd;
                while ((cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    auto c = std::make_unique<conn_t>();
                    c->fd = cfd;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = cfd;
                    epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
                    conns[cfd] = std::move(c);
                }
                continue;
            }
            auto it = conns.find(fd);
            if (it == conns.end()) {
                continue;
            }
            conn_t* c = it->second.get();
            bool keep = true;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r > 0) {
                    c->in.append(buf, (size_t)r);
                    keep = serve_frames(c);
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    keep = false;
                }
            }
            keep = keep && flush(c);
            if (keep && c->closing && c->out.empty()) {
                keep = false;
            }
            if (keep && c->want_out == c->out.empty()) {
                // Wait for room only while something is left to write.
                c->want_out = !c->out.empty();
                epoll_event cev{};
                cev.events = EPOLLIN | (c->want_out ? (uint32_t)EPOLLOUT : 0U);
                cev.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
            } else if (!keep) {
                close(fd);
                conns.erase(it);
            }
        }
    }
    return 0;
}

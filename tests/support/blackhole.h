// Test helper: a listening port on 127.0.0.1 whose accept queue is full, so that
// connects to it neither complete nor fail.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class blackhole_t {
public:
    blackhole_t()
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        // Backlog 0: the fillers below take the only place; later SYNs are dropped.
        if (bind(listen_fd_, (struct sockaddr*)&a, len) != 0 || listen(listen_fd_, 0) != 0 ||
            getsockname(listen_fd_, (struct sockaddr*)&a, &len) != 0) {
            return;
        }
        port_ = ntohs(a.sin_port);
        for (int& fd : fillers_) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            (void)connect(fd, (struct sockaddr*)&a, sizeof(a));
        }
    }
    ~blackhole_t()
    {
        for (int fd : fillers_) {
            close(fd);
        }
        close(listen_fd_);
    }
    blackhole_t(const blackhole_t&) = delete;
    blackhole_t& operator=(const blackhole_t&) = delete;
    // 0 when the port could not be set up.
    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    int fillers_[2] = {-1, -1};
};

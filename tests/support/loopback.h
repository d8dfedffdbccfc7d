// A blocking TCP connection to a test peer on 127.0.0.1, for the helpers and tests
// that talk to servers and the gate over loopback.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The connected descriptor (close-on-exec), or -1 with *err (when given) holding
// the failing call's errno; *err is 0 on success.
inline int loopback_connect(int port, int* err = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int e = 0;
    if (fd >= 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            e = errno;
            close(fd);
            fd = -1;
        }
    } else {
        e = errno;
    }
    if (err != nullptr) {
        *err = e;
    }
    return fd;
}

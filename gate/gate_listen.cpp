// zeb-zudid-gate: listening sockets.
#include "gate/gate_listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

int gate_listen(const std::string& host, int port, const std::string& unix_path, std::string* where, std::string* why)
{
    int fd = -1;
    if (unix_path.empty()) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        socklen_t len = sizeof(a);
        if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
            bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 1024) != 0 ||
            getsockname(fd, (sockaddr*)&a, &len) != 0) {
            *why = "cannot listen on " + host + ":" + std::to_string(port) + ": " + strerror(errno);
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        *where = host + ":" + std::to_string(ntohs(a.sin_port));
        return fd;
    }
    struct stat st;
    if (lstat(unix_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(unix_path.c_str());
    }
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (unix_path.size() >= sizeof(a.sun_path)) {
        *why = "socket path too long: " + unix_path;
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    memcpy(a.sun_path, unix_path.data(), unix_path.size());
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 1024) != 0) {
        *why = "cannot listen on " + unix_path + ": " + strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    *where = "unix:" + unix_path;
    return fd;
}

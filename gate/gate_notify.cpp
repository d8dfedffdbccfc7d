// zeb-zudid-gate's word to a service manager: $NOTIFY_SOCKET and its datagrams.
#include "gate/gate_notify.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int gate_notify_open(gate_notify_t* n, std::string* why)
{
    *n = gate_notify_t{};
    const char* env = getenv("NOTIFY_SOCKET");
    if (env == nullptr) {
        return 0;
    }
    std::string name = env;
    unsetenv("NOTIFY_SOCKET");
    // A path keeps room for its NUL; an abstract name has none and may fill sun_path.
    bool abstract = !name.empty() && name[0] == '@';
    size_t room = sizeof(n->addr.sun_path) - (abstract ? 0 : 1);
    if (name.size() < 2 || (name[0] != '/' && !abstract) || name.size() > room) {
        *why = "NOTIFY_SOCKET \"" + name + "\" is no AF_UNIX socket address; the service manager is not told";
        return -1;
    }
    n->addr.sun_family = AF_UNIX;
    memcpy(n->addr.sun_path, name.data(), name.size());
    if (abstract) {
        n->addr.sun_path[0] = '\0';
    }
    n->len = (socklen_t)(offsetof(sockaddr_un, sun_path) + name.size());
    return 0;
}

int gate_notify_send(const gate_notify_t& n, std::string_view state)
{
    if (n.len == 0) {
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, (const sockaddr*)&n.addr, n.len);
    int saved = errno;
    close(fd);
    errno = saved;
    return sent == (ssize_t)state.size() ? 0 : -1;
}

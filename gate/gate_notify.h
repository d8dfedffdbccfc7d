// zeb-zudid-gate's word to a service manager (systemd's Type=notify): state lines
// such as READY=1, STATUS=... and STOPPING=1, one datagram per message, sent to
// the AF_UNIX socket named by $NOTIFY_SOCKET ('@' first: the abstract namespace).
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

// Where the manager listens. len 0: no manager asked, nothing is sent.
struct gate_notify_t {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// Takes $NOTIFY_SOCKET into *n and removes it from the environment, so the
// daemon (and every restart of it) cannot speak for the gate. 0 when it is
// unset or usable; -1 with *why when it names no AF_UNIX address (empty, too
// long, neither a path nor '@'), and *n is then left without one.
[[nodiscard]] int gate_notify_open(gate_notify_t* n, std::string* why);
// Sends state ("READY=1", or lines joined by '\n') as one datagram. 0 when sent
// or when no manager asked; -1 with errno set when the send failed.
[[nodiscard]] int gate_notify_send(const gate_notify_t& n, std::string_view state);

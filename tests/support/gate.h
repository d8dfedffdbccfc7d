// zeb-zudid-gate as a test peer: the real binary started with its output in a
// file (the port is read from its "listening on" line), and a small blocking
// HTTP/1.1 client that talks to it (or to a proxy in front of it) the way a
// proxy would. Header-only.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/cicap.h"

namespace gate {

// One HTTP response as read from the wire.
struct response_t {
    int status = 0;  // 0: no (whole) response
    std::string head;
    std::string body;
    // Value of the first header called name (case ignored), "" when absent.
    std::string header(const std::string& name) const
    {
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
            at += 2;
            if (head.size() - at > name.size() && strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0 &&
                head[at + name.size()] == ':') {
                size_t start = head.find_first_not_of(' ', at + name.size() + 1);
                return head.substr(start, head.find("\r\n", start) - start);
            }
        }
        return "";
    }
    bool has_header(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
};

inline int connect_unix(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Data of a whole chunked body; false while it is incomplete.
inline bool dechunk(const std::string& chunked, std::string* data)
{
    data->clear();
    size_t at = 0;
    for (;;) {
        size_t eol = chunked.find("\r\n", at);
        if (eol == std::string::npos) {
            return false;
        }
        size_t size = 0;
        std::from_chars(chunked.data() + at, chunked.data() + eol, size, 16);
        if (size == 0) {
            return true;
        }
        if (chunked.size() < eol + 2 + size + 2) {
            return false;
        }
        data->append(chunked, eol + 2, size);
        at = eol + 2 + size + 2;
    }
}

// Whether buf starts with a whole response; *r and *used (its length) set when it does.
inline bool whole_response(const std::string& buf, bool eof, bool head_only, response_t* r, size_t* used)
{
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return false;
    }
    response_t probe;
    probe.head = buf.substr(0, head_end + 2);
    size_t body_at = head_end + 4;
    std::string cl = probe.header("Content-Length");
    bool chunked = strcasecmp(probe.header("Transfer-Encoding").c_str(), "chunked") == 0;
    size_t want = 0;
    bool known = head_only;
    if (!cl.empty()) {
        std::from_chars(cl.data(), cl.data() + cl.size(), want);
        known = true;
    }
    if (known && buf.size() >= body_at + (head_only ? 0 : want)) {
        probe.body = head_only ? "" : buf.substr(body_at, want);
        *used = body_at + (head_only ? 0 : want);
    } else if (chunked && dechunk(buf.substr(body_at), &probe.body)) {
        *used = buf.size();  // chunked answers are never pipelined here
    } else if (!known && !chunked && eof) {
        probe.body = buf.substr(body_at);
        *used = buf.size();
    } else {
        return false;
    }
    std::from_chars(probe.head.data() + 9, probe.head.data() + probe.head.size(), probe.status);
    *r = probe;
    return true;
}

// Reads one response (Content-Length, chunked, or up to the close) within
// timeout_ms, taking no byte of the next one off the socket. *closed tells
// whether the peer closed the connection.
inline response_t read_response(int fd, int timeout_ms = 15000, bool* closed = nullptr, bool head_only = false)
{
    response_t r;
    long end = cicap::now_ms() + timeout_ms;
    bool eof = false;
    size_t seen = 0;
    std::vector<char> tmp(1 << 20);
    for (;;) {
        int left = static_cast<int>(end - cicap::now_ms());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) {
            break;
        }
        // Peek, so that a pipelined next response stays for the next call.
        ssize_t n = recv(fd, tmp.data(), tmp.size(), MSG_PEEK);
        if (n < 0) {
            eof = true;
            n = 0;
        }
        eof = eof || n == 0;
        std::string buf(tmp.data(), static_cast<size_t>(n));
        size_t used = 0;
        if (whole_response(buf, eof, head_only, &r, &used)) {
            if (used > 0 && recv(fd, tmp.data(), used, MSG_WAITALL) != static_cast<ssize_t>(used)) {
                r = response_t{};
            }
            break;
        }
        if (eof) {
            break;
        }
        if (static_cast<size_t>(n) == seen) {
            usleep(1000);  // the bytes we peeked at are all there is yet
        }
        seen = static_cast<size_t>(n);
    }
    if (closed != nullptr) {
        char c;
        pollfd p{fd, POLLIN, 0};
        *closed = eof || (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK) <= 0);
    }
    return r;
}

// One request on a new connection.
inline response_t round_trip(int port, const std::string& request, int timeout_ms = 15000)
{
    int fd = loopback_connect(port);
    if (fd < 0) {
        return {};
    }
    response_t r;
    if (send_all(fd, request)) {
        r = read_response(fd, timeout_ms);
    }
    close(fd);
    return r;
}

// A GET with the given extra header lines (each ending in CRLF).
inline std::string get_request(const std::string& target, const std::string& headers = "Host: www.example.com\r\n")
{
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

// The gate, spawned in a process group of its own, its output appended to log_path.
class process_t {
public:
    ~process_t() { stop(); }

    // Starts the gate with args and extra environment; waits for its
    // "listening on" line. "" on success, otherwise why, with its output.
    std::string start(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& log_path, int timeout_ms = 20000)
    {
        log_ = log_path;
        std::vector<std::string> argv = {ZZ_BINARY_DIR "/zeb-zudid-gate"};
        unlink(log_path.c_str());  // an earlier run's "listening on" line must not be read
        argv.insert(argv.end(), args.begin(), args.end());
        for (const std::string& e : env) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        pid_ = cicap::spawn(argv, log_path);
        if (pid_ < 0) {
            return "cannot fork";
        }
        long end = cicap::now_ms() + timeout_ms;
        for (;;) {
            std::string out = cicap::read_file(log_path);
            size_t at = out.find("listening on ");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                size_t colon = out.find(':', at);
                std::string where = out.substr(at + 13, out.find('\n', at) - at - 13);
                if (where.rfind("unix:", 0) != 0) {
                    std::from_chars(out.data() + colon + 1, out.data() + out.size(), port_);
                }
                return "";
            }
            if (cicap::reap(pid_, 0)) {
                pid_ = -1;
                return "the gate exited at start-up:\n" + out;
            }
            if (cicap::now_ms() >= end) {
                stop();
                return "the gate did not listen:\n" + out;
            }
            usleep(20000);
        }
    }

    // SIGTERM, then SIGKILL to the group. True when it ended by itself in time.
    bool stop(int timeout_ms = 10000)
    {
        if (pid_ <= 0) {
            return true;
        }
        bool graceful = cicap::stop_process(pid_, timeout_ms);
        pid_ = -1;
        return graceful;
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string log() const { return cicap::read_file(log_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};

// The pid in the gate's /healthz text ("pid: N") while it answers 200, or -1.
inline pid_t daemon_pid(int port)
{
    response_t r = round_trip(port, get_request("/healthz"));
    size_t at = r.body.find("pid: ");
    pid_t pid = -1;
    if (r.status == 200 && at != std::string::npos) {
        std::from_chars(r.body.data() + at + 5, r.body.data() + r.body.size(), pid);
    }
    return pid;
}

// A sample of the gate's /metrics, e.g. "zeb_zudid_gate_retries_total"; -1 when absent.
inline long metric(int port, const std::string& sample)
{
    response_t r = round_trip(port, get_request("/metrics"));
    size_t at = r.body.find("\n" + sample + " ");
    long v = -1;
    if (at != std::string::npos) {
        at += sample.size() + 2;
        std::from_chars(r.body.data() + at, r.body.data() + r.body.size(), v);
    }
    return v;
}

}  // namespace gate

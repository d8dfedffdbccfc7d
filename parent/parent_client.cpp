// The parent's side of the daemon's pipes.
#include "parent/parent_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "parent/spawn.h"

// Read by spawn, which passes these entries on to the child except where extra_env replaces them.
extern char** environ;

namespace {

using steady = std::chrono::steady_clock;

// Steady time does not jump when the system clock is set. A negative timeout counts as 0, so the
// deadline is already reached.
steady::time_point deadline_after(int timeout_ms)
{
    return steady::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

// Whole milliseconds, rounded down: 0.4 ms left gives 0 and counts as expired.
int ms_left(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() < 0 ? 0 : (int)left.count();
}

// Cuts src to size - 1 bytes and ends it with a NUL. size must be at least 1, or the subtraction
// wraps round.
void copy_text(char* dst, size_t size, const std::string& src)
{
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void append_int(std::string* out, const char* name, int32_t value)
{
    char line[64];
    snprintf(line, sizeof(line), "  %-16s %d\n", name, value);
    out->append(line);
}

// Escaped text over indented lines, broken after each line feed.
void append_block(std::string* out, const char* name, const std::string& text)
{
    char line[64];
    snprintf(line, sizeof(line), "%s (%zu bytes):\n", name, text.size());
    out->append(line);
    if (text.empty()) {
        return;
    }
    out->append("    ");
    for (size_t i = 0; i < text.size(); i++) {
        out->append(parent_escape(std::string_view(&text[i], 1)));
        // No break follows a final line feed, which would leave an empty indented line.
        if (text[i] == '\n' && i + 1 < text.size()) {
            out->append("\n    ");
        }
    }
    out->append("\n");
}

}  // namespace

std::string parent_escape(std::string_view text)
{
    std::string out;
    // Taken as unsigned so that bytes from 0x80 up fall outside the printable range and print as
    // two hex digits; byte 0xe9 gives \xe9.
    for (unsigned char c : text) {
        switch (c) {
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        case '\t': out.append("\\t"); break;
        case '\\': out.append("\\\\"); break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out.push_back((char)c);
            } else {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\x%02x", c);
                out.append(hex);
            }
        }
    }
    return out;
}

// Lays out the message that read_stdin takes apart: head, HTTP text, NUL, then the body in chunked
// form. head.length counts all of it, the head included.
std::string parent_build_request(const parent_request_t& request)
{
    std::string body;
    if (!request.body.empty()) {
        char size_line[32];
        // Five hex digits, more when the size needs them. The body hello becomes 00005, CRLF,
        // hello, CRLF, 0 and two CRLFs: 19 bytes, and body_length is 19, not 5.
        snprintf(size_line, sizeof(size_line), "%05zx\r\n", request.body.size());
        body.append(size_line).append(request.body).append("\r\n0\r\n\r\n");
    }
    icap_request_head_t head;
    // The struct is sent as raw bytes, so padding and the unused ends of the name fields must be
    // zero too.
    memset(&head, 0, sizeof(head));
    size_t total = sizeof(head) + request.http_text.size() + 1 + body.size();
    head.length = (int32_t)total;
    head.id = request.id;
    head.client_addr = request.client_addr;
    // Counted from the end of the head, with the text's NUL included, so it points at the first
    // byte of the body.
    head.body_offset = (int32_t)(request.http_text.size() + 1);
    copy_text(head.username, sizeof(head.username), request.username);
    copy_text(head.dom, sizeof(head.dom), request.dom);
    head.body_length = (int32_t)body.size();
    head.kind = request.kind;

    std::string out((const char*)&head, sizeof(head));
    out.append(request.http_text);
    out.push_back('\0');
    out.append(body);
    return out;
}

// Takes dotted IPv4 only. The result is in network byte order, and *addr is left alone when the
// text is not valid.
bool parent_parse_addr(const char* text, uint32_t* addr)
{
    struct in_addr in;
    if (inet_pton(AF_INET, text, &in) != 1) {
        return false;
    }
    *addr = in.s_addr;
    return true;
}

std::string parent_format_reply(const parent_reply_t& reply)
{
    const icap_reply_t& h = reply.head;
    std::string out = "reply\n";
    append_int(&out, "length", h.length);
    append_int(&out, "id", h.id);
    append_int(&out, "result", h.result);
    append_int(&out, "icap_status", h.icap_status);
    append_int(&out, "http_status", h.http_status);
    append_int(&out, "message_length", h.message_length);
    append_int(&out, "category_length", h.category_length);
    append_int(&out, "http_connection", h.http_connection);
    append_int(&out, "service", h.service);
    append_int(&out, "https_c_sv", h.https_c_sv);
    append_int(&out, "https_c_port", h.https_c_port);
    append_int(&out, "host_length", h.host_length);
    append_block(&out, "message", reply.message);
    append_block(&out, "category", reply.category);
    append_block(&out, "host", reply.host);
    return out;
}

// One table row: the numbers in fixed columns, then the message up to its first CR or LF, escaped
// so that odd bytes cannot break the row.
std::string parent_format_reply_row(const parent_reply_t& reply)
{
    const icap_reply_t& h = reply.head;
    std::string_view first(reply.message);
    size_t end = first.find_first_of("\r\n");
    if (end != std::string_view::npos) {
        first = first.substr(0, end);
    }
    char line[160];
    snprintf(line, sizeof(line), "%-10u %6d %6d %6d %4d %8d  ", (unsigned)h.id, h.result, h.icap_status, h.http_status,
             h.service, h.message_length);
    return std::string(line) + parent_escape(first);
}

// Follows the shell's rule for a wait status: exit 3 gives 3, and death by SIGKILL, signal 9,
// gives 137. Any other status gives -1.
int parent_exit_code(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

parent_client_t::~parent_client_t()
{
    close_stdin();
    close_stdout();
    // A child not yet collected by wait_exit is killed and then waited for, so it does not remain
    // as a zombie. The wait is repeated when a signal interrupts it.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

int parent_client_t::spawn(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env)
{
    // One child at a time: the earlier one must have been collected by wait_exit, which resets
    // pid_.
    if (pid_ > 0) {
        return PARENT_IO;
    }
    // Everything the child needs is built before fork: no allocation after it.
    std::vector<char*> argv;
    // The arrays only borrow the strings' memory, so path, args and extra_env must stay unchanged
    // until parent_spawn returns.
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; e++) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& x : extra_env) {
            size_t eq = x.find('=');
            // Compares the name together with its equals sign, so PATH= replaces PATH but not
            // PATH_X. An entry without an equals sign replaces nothing and is still added.
            if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1)) {
                replaced = true;
            }
        }
        if (!replaced) {
            envp.push_back(*e);
        }
    }
    for (const std::string& x : extra_env) {
        envp.push_back(const_cast<char*>(x.c_str()));
    }
    envp.push_back(nullptr);

    // A daemon that dies must not take the parent with it.
    ::signal(SIGPIPE, SIG_IGN);
    parent_child_t child;
    std::string why;
    if (parent_spawn(path.c_str(), argv.data(), envp.data(), false, &child, &why) != 0) {
        return PARENT_IO;
    }
    pid_ = child.pid;
    in_fd_ = child.in_fd;
    out_fd_ = child.out_fd;
    // Bytes left over from an earlier child must not be read as this one's confirmation.
    rbuf_.clear();
    return PARENT_OK;
}

// Adds the result of one successful read to rbuf_. It reads before it polls, so a timeout of 0
// still picks up bytes already waiting. The time limit holds only while out_fd_ is non-blocking.
int parent_client_t::fill(int timeout_ms)
{
    if (out_fd_ < 0) {
        return PARENT_IO;
    }
    steady::time_point deadline = deadline_after(timeout_ms);
    for (;;) {
        char buf[65536];
        ssize_t n = read(out_fd_, buf, sizeof(buf));
        if (n > 0) {
            rbuf_.append(buf, (size_t)n);
            return PARENT_OK;
        }
        if (n == 0) {
            return PARENT_EOF;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return PARENT_IO;
        }
        int left = ms_left(deadline);
        if (left == 0) {
            return PARENT_TIMEOUT;
        }
        struct pollfd p = {out_fd_, POLLIN, 0};
        // What poll reports is not looked at: data, hang-up or error all show in the next read.
        if (poll(&p, 1, left) < 0 && errno != EINTR) {
            return PARENT_IO;
        }
    }
}

int parent_client_t::read_exact(std::string* out, size_t n, int timeout_ms)
{
    steady::time_point deadline = deadline_after(timeout_ms);
    while (rbuf_.size() < n) {
        // Each round gets only the time still left, so many small pieces cannot stretch the total
        // beyond timeout_ms.
        int rc = fill(ms_left(deadline));
        if (rc != PARENT_OK) {
            return rc;
        }
    }
    // Reached only with n bytes present. On a timeout or an error rbuf_ keeps what came, so a
    // later call can go on.
    out->append(rbuf_, 0, n);
    rbuf_.erase(0, n);
    return PARENT_OK;
}

// The end of the stream is the success case here. On a timeout or an error out still receives what
// had arrived.
int parent_client_t::read_to_eof(std::string* out, int timeout_ms)
{
    steady::time_point deadline = deadline_after(timeout_ms);
    int rc;
    do {
        rc = fill(ms_left(deadline));
    } while (rc == PARENT_OK);
    out->append(rbuf_);
    rbuf_.clear();
    return rc == PARENT_EOF ? PARENT_OK : rc;
}

// Reads what process_send_confirm writes. Length 0 is PARENT_OK, while a text means the daemon
// would not start and gives PARENT_REFUSED with the reason in text.
int parent_client_t::read_confirm(std::string* text, int timeout_ms)
{
    steady::time_point deadline = deadline_after(timeout_ms);
    std::string raw;
    int rc = read_exact(&raw, 4, timeout_ms);
    if (rc != PARENT_OK) {
        return rc;
    }
    int32_t n;
    memcpy(&n, raw.data(), 4);
    text->clear();
    if (n == 0) {
        return PARENT_OK;
    }
    // Rejects a length that cannot be a sensible message before it is used as a size to wait for.
    if (n < 0 || n > 65536) {
        return PARENT_BAD;
    }
    rc = read_exact(text, (size_t)n, ms_left(deadline));
    return rc == PARENT_OK ? PARENT_REFUSED : rc;
}

// Takes one reply off the stream. Nothing leaves rbuf_ until the whole reply is there, so after a
// timeout the call can simply be repeated.
int parent_client_t::read_reply(parent_reply_t* out, int timeout_ms)
{
    steady::time_point deadline = deadline_after(timeout_ms);
    while (rbuf_.size() < ICAP_REPLY_SIZE) {
        int rc = fill(ms_left(deadline));
        if (rc != PARENT_OK) {
            return rc;
        }
    }
    memcpy(&out->head, rbuf_.data(), ICAP_REPLY_SIZE);
    out->message.clear();
    out->category.clear();
    out->host.clear();
    const icap_reply_t& h = out->head;
    // Added in 64 bits, since three large 32-bit lengths could overflow. A message of 20, no
    // category and a host of 9 need h.length to be ICAP_REPLY_SIZE + 29.
    int64_t sum = (int64_t)ICAP_REPLY_SIZE + h.message_length + h.category_length + h.host_length;
    if (h.message_length < 0 || h.category_length < 0 || h.host_length < 0 || sum != h.length) {
        rbuf_.erase(0, ICAP_REPLY_SIZE);
        return PARENT_BAD;
    }
    // The check above proves that h.length is not negative and covers the three parts, so the cast
    // and the assigns below stay within the buffer.
    while (rbuf_.size() < (size_t)h.length) {
        int rc = fill(ms_left(deadline));
        if (rc != PARENT_OK) {
            return rc;
        }
    }
    size_t at = ICAP_REPLY_SIZE;
    out->message.assign(rbuf_, at, (size_t)h.message_length);
    at += (size_t)h.message_length;
    out->category.assign(rbuf_, at, (size_t)h.category_length);
    at += (size_t)h.category_length;
    out->host.assign(rbuf_, at, (size_t)h.host_length);
    rbuf_.erase(0, (size_t)h.length);
    return PARENT_OK;
}

// After PARENT_TIMEOUT part of the bytes may already be in the pipe, so sending the same message
// again would break the framing. If the daemon has gone, the write fails with PARENT_IO, because
// spawn ignores SIGPIPE.
int parent_client_t::send(std::string_view bytes, int timeout_ms)
{
    if (in_fd_ < 0) {
        return PARENT_IO;
    }
    steady::time_point deadline = deadline_after(timeout_ms);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return PARENT_IO;
        }
        int left = ms_left(deadline);
        if (left == 0) {
            return PARENT_TIMEOUT;
        }
        struct pollfd p = {in_fd_, POLLOUT, 0};
        if (poll(&p, 1, left) < 0 && errno != EINTR) {
            return PARENT_IO;
        }
    }
    return PARENT_OK;
}

// The daemon reads this as the end of its input and finishes normally. The -1 makes a second call,
// such as the destructor's, do nothing.
void parent_client_t::close_stdin()
{
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

void parent_client_t::close_stdout()
{
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

// Asks without blocking about every 2 ms until the deadline. The first check comes before the time
// test, so a timeout of 0 still collects a child that has ended.
int parent_client_t::wait_exit(int* status, int timeout_ms)
{
    if (pid_ <= 0) {
        return PARENT_IO;
    }
    steady::time_point deadline = deadline_after(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Once collected, the pid may be given to another process, so it is forgotten before
            // signal or the destructor could use it.
            pid_ = -1;
            *status = st;
            return PARENT_OK;
        }
        if (r < 0 && errno != EINTR) {
            return PARENT_IO;
        }
        if (ms_left(deadline) == 0) {
            return PARENT_TIMEOUT;
        }
        usleep(2000);
    }
}

void parent_client_t::signal(int sig)
{
    // The test matters because kill with pid -1 would signal every process the caller may signal.
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

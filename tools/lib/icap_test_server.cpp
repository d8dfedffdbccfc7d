// A scriptable ICAP server for tests, served by one poll thread.
#include "icap_test_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A head that never ends is given up at this size.
constexpr size_t MAX_HEAD = 1 << 20;
// Chunk sizes above this are taken as garbage.
constexpr uint64_t MAX_CHUNK = (uint64_t)1 << 32;

// Reads the steady clock, so due times do not jump when the system time is set. The value has no
// meaning as a date; it is good for differences and comparisons with other now_ms() values.
long now_ms()
{
    using namespace std::chrono;
    return (long)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Compares without regard to letter case. The size test comes first, so strncasecmp stays inside
// both views, which need not end in a NUL.
bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Where the encapsulated sections start: the body entry is the last one.
struct encap_t {
    // Stays false when the head has no Encapsulated header. icap_frame_request then takes the head
    // alone as the whole message instead of treating it as malformed.
    bool present = false;
    bool bad = false;
    std::string body_name;  // req-body, res-body, null-body, opt-body
    long body_offset = 0;
};

// Walks the comma-separated name=offset list and overwrites the result with each entry, so the
// last one remains. "req-hdr=0, req-body=120" ends with body_name "req-body" and body_offset 120.
// An entry without "=" or with a bad number sets bad and stops the walk.
encap_t parse_encapsulated(std::string_view head)
{
    encap_t e;
    std::optional<std::string> value = icap_header(head, "Encapsulated");
    if (!value) {
        return e;
    }
    e.present = true;
    std::string_view rest(*value);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        // Without a comma, rest becomes empty and the loop ends after this item.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            e.bad = true;
            return e;
        }
        std::string_view num = trim(item.substr(eq + 1));
        long offset = 0;
        auto r = std::from_chars(num.data(), num.data() + num.size(), offset);
        // The whole text must be a number, so "12x" is refused. from_chars accepts a minus sign,
        // hence the separate test for negative offsets.
        if (r.ec != std::errc() || r.ptr != num.data() + num.size() || offset < 0) {
            e.bad = true;
            return e;
        }
        e.body_name = std::string(trim(item.substr(0, eq)));
        e.body_offset = offset;
    }
    return e;
}

// Length of the chunked body at the start of data, 0 when incomplete, -1 when malformed.
long frame_chunked(std::string_view data, std::string* joined)
{
    // Start of the next unread line. For "5\r\nhello\r\n0\r\n\r\n" it goes from 0 to 3 after the
    // size line, to 10 after the chunk, to 13 after the zero line and to 15 after the empty line,
    // which is the length returned.
    size_t at = 0;
    for (;;) {
        size_t eol = data.find("\r\n", at);
        if (eol == std::string_view::npos) {
            return 0;
        }
        std::string_view line = data.substr(at, eol - at);
        uint64_t size = 0;
        size_t digits = 0;
        // Stops at the first character that is no hex digit, so a chunk extension after the size
        // is passed over.
        for (char c : line) {
            int v;
            if (c >= '0' && c <= '9')
                v = c - '0';
            else if (c >= 'a' && c <= 'f')
                v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v = c - 'A' + 10;
            else
                break;
            // Tested before the multiplication: size is at most 2^32 here and so stays below 2^37
            // afterwards. Neither this step nor size + 2 further down can wrap.
            if (size > MAX_CHUNK) {
                return -1;
            }
            size = size * 16 + (uint64_t)v;
            digits++;
        }
        if (digits == 0) {
            return -1;
        }
        at = eol + 2;
        if (size == 0) {
            // Trailer lines up to the empty one.
            for (;;) {
                size_t end = data.find("\r\n", at);
                if (end == std::string_view::npos) {
                    return 0;
                }
                bool empty = end == at;
                at = end + 2;
                if (empty) {
                    return (long)at;
                }
            }
        }
        // The chunk counts once its data and the two bytes of its line end are there. at is at
        // most data.size(), so the subtraction cannot go below zero.
        if (data.size() - at < size + 2) {
            return 0;
        }
        if (data.substr(at + size, 2) != "\r\n") {
            return -1;
        }
        // Appends while scanning, so the caller's string already holds the earlier chunks when a
        // later one proves incomplete or malformed.
        if (joined != nullptr) {
            joined->append(data.substr(at, size));
        }
        at += size + 2;
    }
}

}  // namespace

// ---- Framing and canned replies ----

std::optional<std::string> icap_header(std::string_view head, std::string_view name)
{
    // Starting at the first line end skips the request or status line, so a colon in it is not
    // taken for a header.
    size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        at += 2;
        size_t end = head.find("\r\n", at);
        std::string_view line = head.substr(at, end == std::string_view::npos ? head.size() - at : end - at);
        if (line.empty()) {
            break;
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequal(trim(line.substr(0, colon)), name)) {
            // The first header of that name wins. The value is a copy that outlives head, and an
            // empty value differs from nullopt, which means there is no such header.
            return std::string(trim(line.substr(colon + 1)));
        }
        at = end;
    }
    return std::nullopt;
}

// Gives the length of the first whole message in data, 0 when more bytes are needed and -1 when it
// is malformed. A 100-byte ICAP head with "req-hdr=0, req-body=40" and a 15-byte chunked body
// gives 100 + 40 + 15 = 155. serve_input relies on these three outcomes.
long icap_frame_request(std::string_view data)
{
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        // The size limit applies while the blank line is still missing; it keeps a peer that sends
        // no blank line from growing the buffer without end.
        return data.size() > MAX_HEAD ? -1 : 0;
    }
    size_t head_len = end + 4;
    encap_t e = parse_encapsulated(data.substr(0, head_len));
    if (e.bad) {
        return -1;
    }
    if (!e.present) {
        return (long)head_len;
    }
    // Offsets in Encapsulated count from the end of the ICAP head, not from the start of the
    // message.
    size_t body_at = head_len + (size_t)e.body_offset;
    if (data.size() < body_at) {
        return 0;
    }
    if (e.body_name != "req-body" && e.body_name != "res-body") {
        return (long)body_at;
    }
    long chunked = frame_chunked(data.substr(body_at), nullptr);
    // Passes 0 and -1 on unchanged; adding body_at to them would turn "incomplete" or "malformed"
    // into a length.
    return chunked <= 0 ? chunked : (long)body_at + chunked;
}

// Returns false only when the ICAP head has no end. With a missing or bad Encapsulated header it
// still returns true, with just icap_head filled.
bool icap_split(std::string_view data, icap_parts_t* parts)
{
    *parts = icap_parts_t();
    size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return false;
    }
    size_t head_len = end + 4;
    parts->icap_head = std::string(data.substr(0, head_len));
    encap_t e = parse_encapsulated(parts->icap_head);
    if (!e.present || e.bad) {
        return true;
    }
    std::string_view rest = data.substr(head_len);
    // The offset is cut to the bytes present, since this function, unlike icap_frame_request, does
    // not check that the message is whole; substr would throw on an offset past the end.
    size_t off = (size_t)e.body_offset < rest.size() ? (size_t)e.body_offset : rest.size();
    parts->http_head = std::string(rest.substr(0, off));
    if (e.body_name == "req-body" || e.body_name == "res-body") {
        parts->has_body = true;
        // The body is kept in its chunked form. icap_dechunk gives the plain bytes, and
        // icap_reply_200_request sends it back as it is.
        parts->body = std::string(rest.substr(off));
    }
    return true;
}

// True only for a complete body with its closing zero chunk. On false, data may hold the chunks
// joined so far.
bool icap_dechunk(std::string_view chunked, std::string* data)
{
    data->clear();
    return frame_chunked(chunked, data) > 0;
}

// Wraps body in a single chunk plus the closing one: "hello" becomes "5\r\nhello\r\n0\r\n\r\n".
std::string icap_chunk(std::string_view body)
{
    char line[32];
    snprintf(line, sizeof(line), "%zx\r\n", body.size());
    std::string out(line);
    out.append(body).append("\r\n0\r\n\r\n");
    return out;
}

std::string icap_reply_204() { return "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n"; }

std::string icap_reply_200_response(std::string_view http_head, std::string_view body)
{
    char line[96];
    // http_head must bring its own blank line, because its size is announced as the offset where
    // the body starts.
    snprintf(line, sizeof(line), "Encapsulated: res-hdr=0, %s=%zu\r\n\r\n", body.empty() ? "null-body" : "res-body",
             http_head.size());
    std::string out = "ICAP/1.0 200 OK\r\n";
    out.append(line).append(http_head);
    // An empty body is announced as null-body and gets no chunks, as a chunk of size 0 is the end
    // mark itself.
    if (!body.empty()) {
        out.append(icap_chunk(body));
    }
    return out;
}

// Hands the HTTP request inside a REQMOD message back unmodified. The offset is computed afresh
// from the split head, and the body is already chunked, so icap_chunk must not be applied to it
// again.
std::string icap_reply_200_request(std::string_view request)
{
    icap_parts_t parts;
    icap_split(request, &parts);
    char line[96];
    snprintf(line, sizeof(line), "Encapsulated: req-hdr=0, %s=%zu\r\n\r\n", parts.has_body ? "req-body" : "null-body",
             parts.http_head.size());
    std::string out = "ICAP/1.0 200 OK\r\n";
    out.append(line).append(parts.http_head).append(parts.body);
    return out;
}

std::string icap_reply_status(int status, std::string_view text)
{
    char line[64];
    snprintf(line, sizeof(line), "ICAP/1.0 %d ", status);
    std::string out(line);
    out.append(text).append("\r\nEncapsulated: null-body=0\r\n\r\n");
    return out;
}

std::string icap_reply_block()
{
    std::string body = "<html><body><h1>Access denied</h1></body></html>\n";
    char head[160];
    // Content-Length is the size before chunking, 49 bytes here, while the chunk line that
    // icap_reply_200_response adds says 31 in hex.
    snprintf(head, sizeof(head), "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n",
             body.size());
    return icap_reply_200_response(head, body);
}

std::string icap_reply_options()
{
    return "ICAP/1.0 200 OK\r\nMethods: REQMOD\r\nOptions-TTL: 60\r\nEncapsulated: null-body=0\r\n\r\n";
}

// Finds a loopback port on which a connect is refused: the kernel picks a free one for port 0, and
// the socket is closed without ever listening. This holds until some other socket takes the port.
// Returns -1 on failure.
int icap_refused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    int port = -1;
    if (bind(fd, (struct sockaddr*)&a, sizeof(a)) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

// ---- Actions ----

icap_action_t icap_action_t::send(std::string bytes, size_t piece, int delay_ms)
{
    icap_action_t a;
    a.kind = SEND;
    a.bytes = std::move(bytes);
    a.piece = piece;
    a.delay_ms = delay_ms;
    return a;
}

// The request is recorded but nothing is queued, so the client waits on an open connection.
icap_action_t icap_action_t::silent()
{
    icap_action_t a;
    a.kind = SILENT;
    return a;
}

icap_action_t icap_action_t::close_before()
{
    icap_action_t a;
    a.kind = CLOSE_BEFORE;
    return a;
}

icap_action_t icap_action_t::close_after(std::string bytes)
{
    icap_action_t a;
    a.kind = CLOSE_AFTER;
    a.bytes = std::move(bytes);
    return a;
}

icap_action_t icap_action_t::reset(std::string bytes)
{
    icap_action_t a;
    a.kind = RESET;
    a.bytes = std::move(bytes);
    return a;
}

// ---- The server ----

struct icap_test_server_t::conn_t {
    enum end_t { KEEP, CLOSE, RESET };
    struct piece_t {
        std::string bytes;
        int delay_ms = 0;  // pause after the previous piece
        end_t end = KEEP;  // what follows once this piece is written
    };
    int fd = -1;
    int number = 0;
    // Bytes received but not yet cut into messages by serve_input.
    std::string in;
    std::deque<piece_t> out;
    size_t out_off = 0;    // bytes of out.front() already written
    long front_due = 0;    // when out.front() may be written
    bool closing = false;  // an answer ends the connection: ignore further input
    bool dead = false;
};

icap_test_server_t::icap_test_server_t()
{
    // Until a test sets something else, OPTIONS gets the canned answer and the rest gets 204.
    default_ = icap_action_t::send(icap_reply_204());
    options_ = icap_action_t::send(icap_reply_options());
}

icap_test_server_t::~icap_test_server_t() { stop(); }

// Listens on the loopback address and starts the poll thread. Returns 0, or -1 when already
// running or when a system call fails. With port 0 the kernel chooses, and getsockname reads the
// choice back into port_.
int icap_test_server_t::start(int port, bool ipv6)
{
    if (running_) {
        return -1;
    }
    // Non-blocking, because accept_all accepts until there is nothing left and would otherwise
    // hang in its last accept4.
    listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_storage a;
    memset(&a, 0, sizeof(a));
    socklen_t len = 0;
    if (ipv6) {
        auto* a6 = reinterpret_cast<struct sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons((uint16_t)port);
        len = sizeof(*a6);
    } else {
        auto* a4 = reinterpret_cast<struct sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4->sin_port = htons((uint16_t)port);
        len = sizeof(*a4);
    }
    if (bind(listen_fd_, (struct sockaddr*)&a, len) != 0 || listen(listen_fd_, 128) != 0 ||
        getsockname(listen_fd_, (struct sockaddr*)&a, &len) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return -1;
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<struct sockaddr_in6*>(&a)->sin6_port
                       : reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
    // Set before the thread exists, since run() leaves its loop as soon as it sees false.
    running_ = true;
    thread_ = std::thread([this] { run(); });
    return 0;
}

// May be called again, as the destructor does: exchange lets one call join the thread, and the
// descriptors become -1 once closed.
void icap_test_server_t::stop()
{
    if (running_.exchange(false)) {
        // The flag is already false when this byte wakes poll, so the loop ends at once instead of
        // after its time-out. The join must come before conns_ is touched.
        char c = 0;
        (void)!write(wake_[1], &c, 1);
        thread_.join();
    }
    for (auto& c : conns_) {
        close_conn(c.get(), false);
    }
    conns_.clear();
    for (int* fd : {&listen_fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void icap_test_server_t::set_default(icap_action_t action)
{
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(action);
}

void icap_test_server_t::set_options(icap_action_t action)
{
    std::lock_guard<std::mutex> lock(mu_);
    options_ = std::move(action);
}

// The index counts from 0 over the non-OPTIONS messages of all connections, in the order they were
// recorded.
void icap_test_server_t::set_action(size_t reqmod_index, icap_action_t action)
{
    std::lock_guard<std::mutex> lock(mu_);
    overrides_[reqmod_index] = std::move(action);
}

void icap_test_server_t::set_callback(callback_t callback)
{
    std::lock_guard<std::mutex> lock(mu_);
    callback_ = std::move(callback);
}

std::vector<icap_recorded_t> icap_test_server_t::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return recorded_;
}

std::vector<icap_recorded_t> icap_test_server_t::reqmods() const
{
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<icap_recorded_t> out;
    for (const icap_recorded_t& r : recorded_) {
        if (!r.options) {
            out.push_back(r);
        }
    }
    return out;
}

// True once n messages are recorded, false on time-out. Messages are recorded before their answer
// is chosen, so true does not mean that a reply has been written.
bool icap_test_server_t::wait_for(size_t n, int timeout_ms, bool with_options) const
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return (with_options ? recorded_.size() : reqmod_count_) >= n; });
}

void icap_test_server_t::close_conn(conn_t* c, bool reset)
{
    if (c->fd < 0) {
        return;
    }
    if (reset) {
        // Linger on with zero seconds makes close send a TCP reset and drop unsent data, instead
        // of an orderly end.
        struct linger lg = {1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    close(c->fd);
    c->fd = -1;
    // The object stays in conns_ until run() erases it at the end of its round; erasing it here
    // would shift the indexes that run() pairs with its poll entries.
    c->dead = true;
    open_--;
}

void icap_test_server_t::accept_all()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        auto c = std::make_unique<conn_t>();
        c->fd = fd;
        c->number = ++accepted_;
        open_++;
        conns_.push_back(std::move(c));
    }
}

// Precedence: the callback's answer, then options_ for an OPTIONS request, then the override for
// this index, then the default.
icap_action_t icap_test_server_t::choose(const icap_recorded_t& rec)
{
    std::unique_lock<std::mutex> lock(mu_);
    callback_t cb = callback_;
    lock.unlock();
    // The callback runs unlocked so it may look at the recorded requests.
    if (cb) {
        std::optional<icap_action_t> a = cb(rec);
        if (a) {
            return *a;
        }
    }
    lock.lock();
    if (rec.options) {
        return options_;
    }
    // serve_input has already counted this message, so its own index is the count less one.
    auto it = overrides_.find(reqmod_count_ - 1);
    return it != overrides_.end() ? it->second : default_;
}

void icap_test_server_t::start_action(conn_t* c, const icap_recorded_t& rec)
{
    icap_action_t a = choose(rec);
    if (a.kind == icap_action_t::SILENT) {
        return;
    }
    conn_t::end_t end = a.kind == icap_action_t::SEND    ? conn_t::KEEP
                        : a.kind == icap_action_t::RESET ? conn_t::RESET
                                                         : conn_t::CLOSE;
    if (a.kind == icap_action_t::CLOSE_BEFORE) {
        a.bytes.clear();
    }
    // Answers to pipelined requests queue up behind each other. The front's due time and offset
    // belong to the earlier answer and must not be reset while it is still going out.
    bool was_empty = c->out.empty();
    size_t piece = a.piece == 0 ? a.bytes.size() : a.piece;
    size_t at = 0;
    // Ten bytes with piece 4 give pieces of 4, 4 and 2, and the last carries end. The body runs
    // once even for no bytes: CLOSE_BEFORE needs that empty piece to carry its close.
    do {
        conn_t::piece_t p;
        p.bytes = a.bytes.substr(at, piece);
        p.delay_ms = at == 0 ? 0 : a.delay_ms;
        at += p.bytes.size();
        p.end = at >= a.bytes.size() ? end : conn_t::KEEP;
        c->out.push_back(std::move(p));
    } while (at < a.bytes.size());
    if (was_empty) {
        c->front_due = now_ms();
        c->out_off = 0;
    }
    if (end != conn_t::KEEP) {
        c->closing = true;
    }
}

// Answers the whole messages in c->in, several when they arrived together, and leaves an
// incomplete rest for the next read. It stops once an answer is to end the connection.
void icap_test_server_t::serve_input(conn_t* c)
{
    while (!c->closing && !c->in.empty()) {
        long n = icap_frame_request(c->in);
        if (n == 0) {
            return;
        }
        icap_recorded_t rec;
        rec.conn = c->number;
        rec.malformed = n < 0;
        // Malformed input has no known end, so the whole buffer is taken as one record; it still
        // gets an answer.
        size_t take = n < 0 ? c->in.size() : (size_t)n;
        rec.bytes = c->in.substr(0, take);
        c->in.erase(0, take);
        rec.options = rec.bytes.compare(0, 8, "OPTIONS ") == 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            rec.index = recorded_.size();
            recorded_.push_back(rec);
            if (!rec.options) {
                reqmod_count_++;
            }
        }
        cv_.notify_all();
        // Called after mu_ is released, because choose() locks it again.
        start_action(c, rec);
    }
}

void icap_test_server_t::write_due(conn_t* c, long now)
{
    while (c->fd >= 0 && !c->out.empty() && c->front_due <= now) {
        conn_t::piece_t& p = c->out.front();
        if (c->out_off < p.bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would end the test process.
            ssize_t n = ::send(c->fd, p.bytes.data() + c->out_off, p.bytes.size() - c->out_off, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    close_conn(c, false);
                }
                return;
            }
            c->out_off += (size_t)n;
            if (c->out_off < p.bytes.size()) {
                // A short write keeps out_off and front_due, so run() asks for POLLOUT and the
                // rest follows from there.
                return;
            }
        }
        // Copied out first, since p refers to the element that pop_front destroys.
        conn_t::end_t end = p.end;
        c->out.pop_front();
        c->out_off = 0;
        if (end != conn_t::KEEP) {
            close_conn(c, end == conn_t::RESET);
            return;
        }
        if (!c->out.empty()) {
            // The pause starts when the previous piece is fully written: at 1000 with delay 50 the
            // next is due at 1050.
            c->front_due = now + c->out.front().delay_ms;
        }
    }
}

void icap_test_server_t::run()
{
    std::vector<struct pollfd> fds;
    while (running_) {
        long now = now_ms();
        int timeout = 100;
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto& c : conns_) {
            short ev = POLLIN;
            if (!c->out.empty()) {
                // POLLOUT is asked for only once the front piece is due. An idle socket is nearly
                // always writable, so asking sooner would make poll return at once, over and over.
                // Until then the time-out shrinks to the remaining wait.
                long wait = c->front_due - now;
                if (wait <= 0) {
                    ev |= POLLOUT;
                } else if (wait < timeout) {
                    timeout = (int)wait;
                }
            }
            fds.push_back({c->fd, ev, 0});
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            // running_ stays true here, so a later stop() still joins the thread.
            break;
        }
        if (fds[1].revents & POLLIN) {
            accept_all();
        }
        // Read again because poll may have slept, and a piece may have come due meanwhile.
        now = now_ms();
        // conns_ may have grown in accept_all; only the polled ones are looked at.
        for (size_t i = 2; i < fds.size(); i++) {
            conn_t* c = conns_[i - 2].get();
            if (c->fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[65536];
                ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
                if (n > 0) {
                    // Input on a closing connection is still read but thrown away; left unread, it
                    // would keep poll returning at once.
                    if (!c->closing) {
                        c->in.append(buf, (size_t)n);
                        serve_input(c);
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close_conn(c, false);
                }
            }
            if (c->fd >= 0) {
                write_due(c, now);
            }
        }
        std::erase_if(conns_, [](const std::unique_ptr<conn_t>& c) { return c->dead; });
    }
}

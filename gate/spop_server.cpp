// zeb-zudid-gate: SPOP connections, NOTIFY frames in, ACK frames out.
#include "gate/spop_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gate/gate_listen.h"

// One connection from HAProxy. Freed once closed and no check of it is out.
struct gate_spop_conn_t {
    int fd = -1;
    gate_io_t io;  // arg: the connection
    gate_spop_t* owner = nullptr;
    std::string in;   // received, not yet handled
    std::string out;  // frames not yet written, from out_pos on
    size_t out_pos = 0;
    uint32_t events = 0;
    size_t max_frame = 0;     // ours until the HELLO, then the smaller of both
    bool hello_done = false;  // idle connections are normal after it: no timeout then
    bool closing = false;     // the last frame is queued: write it, then stop
    bool draining = false;    // written and shut: reading what is left until the peer closes
    bool eof = false;
    bool closed = false;
    bool freed = false;  // on the list of connections to free
    long start_ms = 0;   // accepted, for the HELLO's time limit; then when closing began
    int pending = 0;     // checks at the server
    size_t index = 0;    // place in conns_
};

namespace {

// Our side's largest frame: HAProxy's own is its buffer size less 4 (16380 by default).
constexpr size_t FRAME_MAX = 65532;
constexpr size_t READ_CHUNK = 16384;
constexpr size_t OUT_HIGH = (size_t)256 * 1024;  // ACKs HAProxy has not read: stop reading NOTIFYs
constexpr long SWEEP_MS = 1000;
constexpr long CLOSE_MS = 2000;  // a closing connection's last frame and the peer's close
constexpr size_t CATEGORY_MAX = 256;
constexpr size_t LOCATION_MAX = 2048;
constexpr uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP;
constexpr int STATUS_NO_DECISION = 503;

bool same_prefix(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); i++) {
        char a = text[i], b = prefix[i];
        a = (a >= 'A' && a <= 'Z') ? (char)(a + 32) : a;
        if (a != b) {
            return false;
        }
    }
    return true;
}

const std::string* page_header(const gate_page_t& page, std::string_view name)
{
    for (const auto& h : page.headers) {
        if (gate_same_name(h.first, name)) {
            return &h.second;
        }
    }
    return nullptr;
}

// HAProxy writes the page with lf-string: 2.6 escapes control bytes, 3.2 stops at a NUL.
bool inline_safe(std::string_view body)
{
    for (unsigned char c : body) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

bool printable(std::string_view v, size_t max)
{
    if (v.empty() || v.size() > max) {
        return false;
    }
    for (unsigned char c : v) {
        if (c <= 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

std::string printable_text(std::string_view v, size_t max)
{
    std::string out;
    for (char c : v.substr(0, max)) {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

void put_var(std::string* out, std::string_view name, std::string_view value)
{
    spop_put_set_var(out, name);
    spop_put_str(out, value);
}

void put_status(std::string* out, int status)
{
    spop_put_set_var(out, "status");
    spop_put_int32(out, status);
}

}  // namespace

gate_spop_t::gate_spop_t(gate_loop_t* loop, const gate_options_t& options, gate_metrics_t* metrics,
                         gate_spop_host_t host)
    : loop_(loop), options_(options), metrics_(metrics), host_(host)
{
    listen_io_ = {on_accept, this};
    sweep_ = {on_sweep, this, -1};
}

gate_spop_t::~gate_spop_t()
{
    for (gate_spop_conn_t* c : conns_) {
        close(c->fd);
        delete c;
    }
    for (gate_spop_conn_t* c : dead_) {
        delete c;
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        if (!options_.spoe_unix.empty()) {
            unlink(options_.spoe_unix.c_str());
        }
    }
}

int gate_spop_t::start(std::string* why)
{
    std::string where;
    listen_fd_ = gate_listen(options_.spoe_host, options_.spoe_port, options_.spoe_unix, &where, why);
    if (listen_fd_ < 0) {
        return -1;
    }
    if (loop_->add(listen_fd_, EPOLLIN, &listen_io_) != 0) {
        *why = std::string("epoll: ") + strerror(errno);
        return -1;
    }
    printf("spoe listening on %s\n", where.c_str());
    fflush(stdout);
    return 0;
}

void gate_spop_t::on_accept(void* arg, uint32_t) { static_cast<gate_spop_t*>(arg)->accept_all(); }

void gate_spop_t::accept_all()
{
    for (int i = 0; i < 64; i++) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // HAProxy opens a few connections per process; a flood of them is no HAProxy.
        if (conns_.size() >= (size_t)options_.max_connections) {
            close(fd);
            continue;
        }
        gate_spop_conn_t* c = new gate_spop_conn_t;
        c->fd = fd;
        c->io = {on_conn, c};
        c->owner = this;
        c->max_frame = FRAME_MAX;
        c->start_ms = loop_->now_ms();
        c->events = READ_EVENTS;
        if (loop_->add(fd, c->events, &c->io) != 0) {
            close(fd);
            delete c;
            continue;
        }
        c->index = conns_.size();
        conns_.push_back(c);
        metrics_->spop_connections = (long)conns_.size();
        if (sweep_.due_ms < 0) {
            loop_->arm(&sweep_, loop_->now_ms() + SWEEP_MS);
        }
    }
}

void gate_spop_t::on_conn(void* arg, uint32_t events)
{
    gate_spop_conn_t* c = static_cast<gate_spop_conn_t*>(arg);
    c->owner->conn_event(c, events);
}

void gate_spop_t::set_events(gate_spop_conn_t* c, uint32_t events)
{
    if (c->fd >= 0) {
        loop_->watch(c->fd, &c->events, events, &c->io);
    }
}

void gate_spop_t::conn_event(gate_spop_conn_t* c, uint32_t events)
{
    if (c->closed) {
        return;
    }
    if (events & EPOLLERR) {
        close_conn(c);
        return;
    }
    if ((events & EPOLLOUT) && c->out_pos < c->out.size()) {
        write_out(c);
        if (c->closed) {
            return;
        }
    }
    if (c->draining) {
        drain(c);
        return;
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) && !c->eof && !c->closing && !read_more(c)) {
        return;
    }
    handle_input(c);
}

// Reads at most one whole frame's worth. False when the connection was closed.
bool gate_spop_t::read_more(gate_spop_conn_t* c)
{
    size_t cap = 4 + c->max_frame;
    while (c->in.size() < cap) {
        char buf[READ_CHUNK];
        size_t want = cap - c->in.size() < sizeof(buf) ? cap - c->in.size() : sizeof(buf);
        ssize_t n = recv(c->fd, buf, want, 0);
        if (n > 0) {
            c->in.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n == 0) {
            c->eof = true;  // the frames before the close are still handled
            return true;
        }
        close_conn(c);
        return false;
    }
    return true;
}

void gate_spop_t::handle_input(gate_spop_conn_t* c)
{
    size_t pos = 0;
    while (!c->closed && !c->closing) {
        if (c->out.size() - c->out_pos > OUT_HIGH) {
            set_events(c, EPOLLOUT);  // HAProxy is not reading its ACKs: wait for it
            break;
        }
        spop_frame_t f;
        int status = SPOP_ST_INVALID;
        long n = spop_frame_parse(c->in.data() + pos, c->in.size() - pos, c->max_frame, &f, &status);
        if (n == SPOP_AGAIN) {
            break;
        }
        if (n == SPOP_ERROR) {
            disconnect(c, status);
            break;
        }
        pos += (size_t)n;
        // f's views point into c->in: it is cut only after the loop.
        if (!handle_frame(c, f)) {
            break;
        }
    }
    c->in.erase(0, pos);
    if (c->eof && !c->closed && !c->closing) {
        close_conn(c);  // HAProxy left; its checks still out are dropped when answered
    }
}

bool gate_spop_t::handle_frame(gate_spop_conn_t* c, const spop_frame_t& f)
{
    if (!c->hello_done) {
        if (f.type != SPOP_HAPROXY_HELLO) {
            disconnect(c, SPOP_ST_INVALID);
            return false;
        }
        return handle_hello(c, f);
    }
    switch (f.type) {
    case SPOP_NOTIFY: return handle_notify(c, f);
    case SPOP_HAPROXY_DISCONNECT: disconnect(c, SPOP_ST_NORMAL); return false;
    case SPOP_HAPROXY_HELLO: disconnect(c, SPOP_ST_INVALID); return false;
    default: return true;  // unknown frames may be skipped
    }
}

bool gate_spop_t::handle_hello(gate_spop_conn_t* c, const spop_frame_t& f)
{
    spop_hello_t h;
    int status = SPOP_ST_INVALID;
    if (spop_hello_parse(f.payload, &h, &status) != 0) {
        disconnect(c, status);
        return false;
    }
    c->max_frame = h.max_frame_size < FRAME_MAX ? (size_t)h.max_frame_size : FRAME_MAX;
    c->hello_done = true;
    if (!spop_write_agent_hello(&c->out, (uint32_t)c->max_frame)) {
        disconnect(c, SPOP_ST_BAD_FRAME_SIZE);
        return false;
    }
    if (h.healthcheck) {
        // Answered, and closed without a DISCONNECT, as the document allows.
        c->closing = true;
        c->start_ms = loop_->now_ms();
    }
    write_out(c);
    return !c->closing;
}

bool gate_spop_t::handle_notify(gate_spop_conn_t* c, const spop_frame_t& f)
{
    spop_cursor_t cur{f.payload.data(), f.payload.data() + f.payload.size()};
    spop_cursor_t args, ours;
    std::string_view name;
    int nb = 0, r;
    bool found = false;
    while ((r = spop_message_next(&cur, &name, &nb, &args)) == 1) {
        if (!found && name == options_.spoe_message) {
            found = true;
            ours = args;
        }
    }
    if (r != 0) {
        disconnect(c, SPOP_ST_INVALID);
        return false;
    }
    if (found) {
        check(c, f, ours);
        return !c->closed;
    }
    // Another message: acknowledged at once, with nothing to set.
    size_t start = spop_frame_begin(&c->out, SPOP_ACK, f.stream_id, f.frame_id);
    if (!spop_frame_end(&c->out, start, c->max_frame)) {
        disconnect(c, SPOP_ST_TOO_BIG);
        return false;
    }
    write_out(c);
    return !c->closed;
}

// The arguments HAProxy sets from its own view of the request; by name, any order.
void gate_spop_t::check(gate_spop_conn_t* c, const spop_frame_t& f, spop_cursor_t args)
{
    gate_header_t fields[5];
    size_t count = 0;
    bool ssl = false;
    uint32_t client = 0;
    std::string_view name;
    spop_value_t v;
    while (spop_kv_next(&args, &name, &v) == 1) {
        const char* field = name == "method" ? ":method"
                            : name == "host" ? ":authority"
                            : name == "path" ? ":path"
                            : name == "user" ? ":user"
                                             : nullptr;
        if (field != nullptr && v.type == SPOP_T_STR && count < 4) {
            // A repeated argument stays repeated, and the mapping refuses it.
            fields[count++] = {field, v.bytes};
        } else if (name == "ssl" && v.type == SPOP_T_BOOL) {
            ssl = v.boolean;
        } else if (name == "src" && v.type == SPOP_T_IPV4) {
            memcpy(&client, v.bytes.data(), 4);  // network byte order, as the record keeps it
        } else if (name == "src") {
            client = 0;  // IPv6: the record has no place for it
        }
    }
    fields[count++] = {":scheme", ssl ? "https" : "http"};
    gate_check_t chk;
    chk.proxy = gate_proxy_spop();
    chk.headers = fields;
    chk.header_count = count;
    chk.peer = client;
    gate_spop_check_t* p = new gate_spop_check_t;
    p->conn = c;
    p->stream_id = f.stream_id;
    p->frame_id = f.frame_id;
    c->pending++;
    host_.check(host_.arg, p, chk);
}

void gate_spop_t::build_ack(const gate_spop_check_t& p, const gate_spop_result_t& r, size_t max_frame, std::string* out)
{
    size_t start = spop_frame_begin(out, SPOP_ACK, p.stream_id, p.frame_id);
    bool inline_page = false;
    std::string token;
    switch (r.kind) {
    case gate_spop_result_t::PASS: put_var(out, "verdict", "allow"); break;
    case gate_spop_result_t::POLICY:
        put_var(out, "verdict", r.allow ? "allow" : "nodecision");
        put_var(out, "cause", gate_cause_name(r.cause));
        if (!r.allow) {
            put_status(out, STATUS_NO_DECISION);
        }
        break;
    case gate_spop_result_t::REFUSED:
        put_var(out, "verdict", "nodecision");
        put_var(out, "cause", "bad_request");
        put_status(out, r.status);
        break;
    case gate_spop_result_t::PAGE: {
        const gate_page_t& page = *r.page;
        const std::string* location = page_header(page, "Location");
        if (page.status >= 300 && page.status < 400 && location != nullptr && printable(*location, LOCATION_MAX)) {
            put_var(out, "verdict", "redirect");
            put_status(out, page.status);
            put_var(out, "location", *location);
            break;
        }
        int status = gate_plain_status(page.status);
        const std::string* type = page_header(page, "Content-Type");
        inline_page = status == 403 && type != nullptr && same_prefix(*type, "text/html") &&
                      page.body.size() <= (size_t)options_.spoe_page_max && inline_safe(page.body);
        put_var(out, "verdict", "block");
        put_status(out, status);
        if (inline_page) {
            spop_put_set_var(out, "page");
            spop_put_bin(out, page.body);
        } else {
            token = host_.keep_page(host_.arg, page);
            if (!token.empty()) {
                put_var(out, "token", token);
            }
        }
        break;
    }
    }
    if ((r.kind == gate_spop_result_t::PASS || r.kind == gate_spop_result_t::PAGE) && !r.category.empty()) {
        put_var(out, "category", printable_text(r.category, CATEGORY_MAX));
    }
    if (spop_frame_end(out, start, max_frame)) {
        return;
    }
    if (inline_page) {
        // Over the negotiated size with the page in it: the page goes by its token instead.
        token = host_.keep_page(host_.arg, *r.page);
        start = spop_frame_begin(out, SPOP_ACK, p.stream_id, p.frame_id);
        put_var(out, "verdict", "block");
        put_status(out, 403);
        if (!token.empty()) {
            put_var(out, "token", token);
        }
        if (spop_frame_end(out, start, max_frame)) {
            return;
        }
    }
    // Only a tiny negotiated size gets here: the verdict alone.
    start = spop_frame_begin(out, SPOP_ACK, p.stream_id, p.frame_id);
    put_var(out, "verdict",
            r.kind == gate_spop_result_t::PASS || (r.kind == gate_spop_result_t::POLICY && r.allow) ? "allow"
                                                                                                    : "nodecision");
    if (!spop_frame_end(out, start, max_frame)) {
        start = spop_frame_begin(out, SPOP_ACK, p.stream_id, p.frame_id);
        (void)spop_frame_end(out, start, max_frame);
    }
}

void gate_spop_t::answer(gate_spop_check_t* p, const gate_spop_result_t& r)
{
    gate_spop_conn_t* c = p->conn;
    if (!c->closed && !c->closing) {
        build_ack(*p, r, c->max_frame, &c->out);
        write_out(c);
    }
    drop(p);
}

void gate_spop_t::drop(gate_spop_check_t* p)
{
    gate_spop_conn_t* c = p->conn;
    delete p;
    c->pending--;
    if (c->closed) {
        release(c);
    }
}

void gate_spop_t::disconnect(gate_spop_conn_t* c, int status)
{
    if (c->closing || c->closed) {
        return;
    }
    spop_write_agent_disconnect(&c->out, status, spop_status_text(status), SPOP_FRAME_MIN);
    gate_metrics_disconnect(metrics_, status);
    c->closing = true;
    c->start_ms = loop_->now_ms();
    write_out(c);
}

void gate_spop_t::write_out(gate_spop_conn_t* c)
{
    while (c->out_pos < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->out_pos, c->out.size() - c->out_pos, MSG_NOSIGNAL);
        if (n > 0) {
            c->out_pos += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            set_events(c, (c->closing || c->eof ? 0u : READ_EVENTS) | EPOLLOUT);
            return;
        }
        close_conn(c);
        return;
    }
    c->out.clear();
    c->out_pos = 0;
    if (c->closing) {
        // Shut, then read until HAProxy closes: closing with its bytes unread would
        // reset the connection and could lose the last frame.
        shutdown(c->fd, SHUT_WR);
        c->draining = true;
        if (c->eof) {
            close_conn(c);
            return;
        }
        set_events(c, READ_EVENTS);
        return;
    }
    bool paused = c->events == EPOLLOUT;
    set_events(c, c->eof ? 0u : READ_EVENTS);
    if (paused && !c->in.empty()) {
        handle_input(c);  // frames read before the pause
    }
}

void gate_spop_t::drain(gate_spop_conn_t* c)
{
    char buf[4096];
    ssize_t n;
    while ((n = recv(c->fd, buf, sizeof(buf), 0)) > 0) {
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close_conn(c);
    }
}

void gate_spop_t::close_conn(gate_spop_conn_t* c)
{
    if (c->closed) {
        return;
    }
    if (c->fd >= 0) {
        if (c->events != 0) {
            loop_->del(c->fd);
        }
        close(c->fd);
        c->fd = -1;
    }
    c->closed = true;
    conns_.back()->index = c->index;
    conns_[c->index] = conns_.back();
    conns_.pop_back();
    metrics_->spop_connections = (long)conns_.size();
    release(c);
}

void gate_spop_t::release(gate_spop_conn_t* c)
{
    if (c->pending > 0 || c->freed) {
        return;  // its last check frees it
    }
    c->freed = true;
    dead_.push_back(c);
    if (!reap_due_) {
        reap_due_ = true;
        loop_->at_pass_end(on_reap, this);
    }
}

void gate_spop_t::on_reap(void* arg)
{
    gate_spop_t* s = static_cast<gate_spop_t*>(arg);
    for (gate_spop_conn_t* c : s->dead_) {
        delete c;
    }
    s->dead_.clear();
    s->reap_due_ = false;
}

void gate_spop_t::on_sweep(void* arg)
{
    gate_spop_t* s = static_cast<gate_spop_t*>(arg);
    long now = s->loop_->now_ms();
    long hello_limit = (long)s->options_.head_timeout_s * 1000;
    for (size_t i = s->conns_.size(); i-- > 0;) {
        gate_spop_conn_t* c = s->conns_[i];
        if (c->closing && now - c->start_ms >= CLOSE_MS) {
            s->close_conn(c);
        } else if (!c->hello_done && !c->closing && now - c->start_ms >= hello_limit) {
            s->disconnect(c, SPOP_ST_TIMEOUT);
        }
    }
    if (!s->conns_.empty()) {
        s->loop_->arm(&s->sweep_, now + SWEEP_MS);
    }
}

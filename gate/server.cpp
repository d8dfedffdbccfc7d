// zeb-zudid-gate: client connections, checks in, request messages out,
// replies back as answers.
#include "gate/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gate/gate_answer.h"
#include "gate/gate_health.h"
#include "gate/gate_listen.h"
#include "gate/log.h"

namespace {

using header_list_t = std::vector<std::pair<std::string, std::string>>;

constexpr const char* CATEGORY_HEADER = "X-Zudid-Category";
constexpr const char* TOKEN_HEADER = "X-Zudid-Block";
constexpr size_t CATEGORY_MAX = 256;
constexpr int FIRST_START_MS = 60000;  // the daemon waits 30 s for a held configuration lock
constexpr int STOP_MS = 5000;
constexpr size_t LINGER_MAX = 1024;
constexpr long LINGER_MS = 2000;
constexpr const char* NO_PATH_TEXT =
    "zeb-zudid-gate: no such path; checks go to /auth/nginx, /auth/caddy or /auth/traefik "
    "(Envoy: under --path-prefix)\n";
constexpr size_t READ_CHUNK = 16384;
constexpr long SWEEP_MS = 1000;
constexpr uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP;

// Printable ASCII only: a value from the server goes into our own header.
std::string printable(std::string_view v, size_t max)
{
    std::string out;
    for (char c : v.substr(0, max)) {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

void copy_text(char* dst, size_t size, const std::string& src)
{
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// The request message: 96-byte head, HTTP text, NUL; no body.
void build_message(uint32_t id, int kind, const gate_mapped_t& m, std::string* out)
{
    icap_request_head_t h;
    memset(&h, 0, sizeof(h));
    h.length = (int32_t)(ICAP_REQUEST_HEAD_SIZE + m.http_text.size() + 1);
    h.id = id;
    h.client_addr = m.client_addr;
    h.body_offset = (int32_t)(m.http_text.size() + 1);
    copy_text(h.username, sizeof(h.username), m.username);
    copy_text(h.dom, sizeof(h.dom), m.dom);
    h.kind = kind;
    out->assign((const char*)&h, sizeof(h));
    out->append(m.http_text);
    out->push_back('\0');
}

}  // namespace

gate_server_t::gate_server_t(const gate_options_t& options, const gate_daemon_conf_t& conf)
    : options_(options),
      conf_(conf),
      flight_(options.max_in_flight > 0 ? options.max_in_flight : conf.max_event_num),
      pages_(options.page_store_bytes, options.page_ttl_ms),
      req_(std::make_unique<gate_http_request_t>())
{
    req_->keep = [](const void* arg, std::string_view name) {
        return gate_map_reads(*static_cast<const gate_options_t*>(arg), name);
    };
    req_->keep_arg = &options_;
    listen_io_ = {on_accept, this};
    tick_ = {on_tick, this, -1};
    sweep_ = {on_sweep, this, -1};
}

gate_server_t::~gate_server_t()
{
    daemon_.reset();
    // Connections whose client left while their check was out belong to their slot.
    while (gate_slot_t* slot = flight_.oldest()) {
        if (slot->form == GATE_FORM_SPOP) {
            spop_->drop(static_cast<gate_spop_check_t*>(slot->request));
        } else if (static_cast<gate_conn_t*>(slot->request)->gone) {
            delete static_cast<gate_conn_t*>(slot->request);
        }
        flight_.close(slot);
    }
    spop_.reset();
    for (gate_conn_t* c : conns_) {
        close(c->fd);
        delete c;
    }
    for (gate_conn_t* c : dead_) {
        delete c;
    }
    for (const linger_t& l : lingering_) {
        close(l.fd);
    }
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        if (!options_.listen_unix.empty()) {
            unlink(options_.listen_unix.c_str());
        }
    }
}

int gate_server_t::bind_listener(std::string* why)
{
    std::string where;
    int fd = gate_listen(options_.listen_host, options_.listen_port, options_.listen_unix, &where, why);
    if (fd < 0) {
        return -1;
    }
    listen_fd_ = fd;
    if (loop_.add(fd, EPOLLIN, &listen_io_) != 0) {
        *why = std::string("epoll: ") + strerror(errno);
        return -1;
    }
    printf("listening on %s\n", where.c_str());
    fflush(stdout);
    return 0;
}

int gate_server_t::start(std::string* why)
{
    if (loop_.init() != 0) {
        *why = std::string("cannot set up the event loop: ") + strerror(errno);
        return -1;
    }
    gate_daemon_events_t events{this, on_reply, on_daemon_state};
    daemon_ =
        std::make_unique<gate_daemon_t>(&loop_, options_.daemon, options_.config, options_.restart_max_ms, events);
    if (daemon_->start_first(FIRST_START_MS, why) != 0) {
        return -1;
    }
    if (bind_listener(why) != 0) {
        return -1;
    }
    if (options_.spoe_port < 0 && options_.spoe_unix.empty()) {
        return 0;
    }
    spop_ =
        std::make_unique<gate_spop_t>(&loop_, options_, &metrics_, gate_spop_host_t{this, on_spop_check, on_spop_page});
    return spop_->start(why);
}

void gate_server_t::run()
{
    loop_.run();
    gate_log("stopping");
    daemon_->stop(STOP_MS);
}

// ---- connections ----

void gate_server_t::on_accept(void* arg, uint32_t) { static_cast<gate_server_t*>(arg)->accept_all(); }

void gate_server_t::accept_all()
{
    for (int i = 0; i < 64; i++) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        int fd = accept4(listen_fd_, (sockaddr*)&peer, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;  // EAGAIN, or a client that left before we took it
        }
        if (conns_.size() >= (size_t)options_.max_connections) {
            refuse_conn(fd);
            continue;
        }
        gate_conn_t* c = new gate_conn_t;
        c->fd = fd;
        c->io = {on_conn, c};
        c->last_ms = loop_.now_ms();
        if (peer.ss_family == AF_INET) {
            c->peer = ((sockaddr_in*)&peer)->sin_addr.s_addr;
        } else {
            c->peer_local = peer.ss_family == AF_UNIX;
        }
        c->server = this;
        c->events = READ_EVENTS;
        if (loop_.add(fd, c->events, &c->io) != 0) {
            close(fd);
            delete c;
            continue;
        }
        c->index = conns_.size();
        conns_.push_back(c);
        if (sweep_.due_ms < 0) {
            loop_.arm(&sweep_, loop_.now_ms() + SWEEP_MS);
        }
    }
}

void gate_server_t::refuse_conn(int fd)
{
    static const char TEXT[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 40\r\nConnection: close\r\n\r\nzeb-zudid-gate: too many connections\n\n\n\n";
    char drain[4096];
    while (recv(fd, drain, sizeof(drain), 0) > 0) {
    }
    // A new connection's send buffer is empty: the answer goes at once or not at all.
    ssize_t sent = send(fd, TEXT, sizeof(TEXT) - 1, MSG_NOSIGNAL);
    if (sent <= 0 || lingering_.size() >= LINGER_MAX) {
        close(fd);
        return;
    }
    shutdown(fd, SHUT_WR);
    lingering_.push_back({fd, loop_.now_ms() + LINGER_MS});
    if (sweep_.due_ms < 0) {
        loop_.arm(&sweep_, loop_.now_ms() + SWEEP_MS);
    }
}

// Closes refused connections whose client has read the answer and left, or whose time is up.
void gate_server_t::linger_sweep(long now)
{
    for (size_t i = lingering_.size(); i-- > 0;) {
        char drain[4096];
        ssize_t n;
        while ((n = recv(lingering_[i].fd, drain, sizeof(drain), 0)) > 0) {
        }
        bool done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || now >= lingering_[i].until_ms;
        if (done) {
            close(lingering_[i].fd);
            lingering_[i] = lingering_.back();
            lingering_.pop_back();
        }
    }
}

void gate_server_t::on_conn(void* arg, uint32_t events)
{
    gate_conn_t* c = static_cast<gate_conn_t*>(arg);
    c->server->conn_event(c, events);
}

void gate_server_t::set_events(gate_conn_t* c, uint32_t events)
{
    if (c->fd >= 0) {
        loop_.watch(c->fd, &c->events, events, &c->io);
    }
}

void gate_server_t::close_conn(gate_conn_t* c)
{
    if (c->fd >= 0) {
        if (c->events != 0) {
            loop_.del(c->fd);
        }
        close(c->fd);
        c->fd = -1;
    }
    if (c->closed) {
        return;
    }
    c->closed = true;
    conns_.back()->index = c->index;
    conns_[c->index] = conns_.back();
    conns_.pop_back();
    if (c->state == gate_conn_t::WAITING) {
        c->gone = true;  // its slot frees it when the check is answered
        return;
    }
    dead_.push_back(c);
    if (!reap_due_) {
        reap_due_ = true;
        loop_.at_pass_end(on_reap, this);
    }
}

void gate_server_t::on_reap(void* arg)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    for (gate_conn_t* c : s->dead_) {
        delete c;
    }
    s->dead_.clear();
    s->reap_due_ = false;
}

// Reads what the client sent. False when the connection was closed.
bool gate_server_t::read_more(gate_conn_t* c)
{
    size_t cap = (size_t)options_.max_header_bytes + READ_CHUNK;
    while (c->in.size() < cap) {
        char buf[READ_CHUNK];
        size_t want = cap - c->in.size() < sizeof(buf) ? cap - c->in.size() : sizeof(buf);
        ssize_t n = recv(c->fd, buf, want, 0);
        if (n > 0) {
            c->in.append(buf, (size_t)n);
            c->last_ms = loop_.now_ms();
            if ((size_t)n < want) {
                return true;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        if (n == 0 && (c->state != gate_conn_t::READING || !c->in.empty())) {
            // A client that shut its side after its requests still gets the
            // answers; one that left altogether fails the write.
            c->eof = true;
            set_events(c, c->state == gate_conn_t::WRITING ? (uint32_t)EPOLLOUT : 0u);
            return true;
        }
        close_conn(c);  // the client left, or the connection broke
        return false;
    }
    // Full while a check is out: stop reading until it is answered.
    if (c->state != gate_conn_t::READING) {
        set_events(c, c->state == gate_conn_t::WRITING ? (uint32_t)EPOLLOUT : 0u);
    }
    return true;
}

void gate_server_t::conn_event(gate_conn_t* c, uint32_t events)
{
    if (c->closed) {
        return;
    }
    if (events & EPOLLERR) {
        close_conn(c);
        return;
    }
    if (c->state == gate_conn_t::WRITING && (events & EPOLLOUT)) {
        write_out(c);
        if (c->closed) {
            return;
        }
        if (c->state == gate_conn_t::READING && (!c->in.empty() || c->eof)) {
            handle_input(c);
            return;
        }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) && !c->eof && read_more(c) && c->state == gate_conn_t::READING) {
        handle_input(c);
    }
}

void gate_server_t::handle_input(gate_conn_t* c)
{
    while (!c->closed && c->state == gate_conn_t::READING && !c->in.empty()) {
        if (c->head_start_ms < 0) {
            c->head_start_ms = loop_.now_ms();
        }
        long n =
            gate_http_parse(c->in.data(), c->in.size(), (size_t)options_.max_header_bytes, req_.get(), &c->scanned);
        if (n == GATE_HTTP_AGAIN) {
            break;
        }
        c->head_start_ms = -1;
        c->scanned = 0;
        if (n < 0) {
            c->keep_alive = false;
            c->minor = 1;
            c->head_only = false;
            respond_text(c, n == GATE_HTTP_BAD ? 400 : 431,
                         n == GATE_HTTP_BAD ? "zeb-zudid-gate: bad request: not an HTTP/1.x request head\n"
                                            : "zeb-zudid-gate: request head too large\n");
            return;
        }
        const gate_http_request_t& req = *req_;
        c->minor = req.minor;
        c->keep_alive = req.keep_alive;
        c->head_only = req.method == "HEAD";
        if (req.body) {
            // Not read, so the bytes after the head are no next request: close after the answer.
            c->keep_alive = false;
            std::string_view path = req.target.substr(0, req.target.find('?'));
            if (path.substr(0, 8) == "/_block/") {
                // HAProxy sends a blocked POST here with its body: the page, then the body drained.
                c->linger = true;
                serve_page(c, req.method, path.substr(8));
                return;
            }
            respond_text(c, 413, "zeb-zudid-gate: request bodies are not checked\n");
            return;
        }
        dispatch(c, req);
        // The views of req point into c->in: drop the head only now.
        c->in.erase(0, (size_t)n);
    }
    // After the client shut its side, what is left is a head cut short, or nothing.
    if (c->eof && !c->closed && c->state == gate_conn_t::READING) {
        close_conn(c);
    }
}

void gate_server_t::dispatch(gate_conn_t* c, const gate_http_request_t& req)
{
    std::string_view target = req.target;
    std::string_view path = target.substr(0, target.find('?'));
    const std::string& prefix = options_.path_prefix;
    const gate_proxy_row_t* proxy = nullptr;
    if (!prefix.empty() && target.substr(0, prefix.size()) == prefix) {
        check(c, req, gate_proxy_prefixed());
    } else if (path == "/healthz") {
        serve_health(c);
    } else if (path == "/metrics") {
        serve_metrics(c);
    } else if (path.substr(0, 8) == "/_block/") {
        serve_page(c, req.method, path.substr(8));
    } else if ((proxy = gate_proxy_for_path(path)) != nullptr) {
        check(c, req, proxy);
    } else {
        // No path may guess which proxy asks: each believes different headers.
        respond_text(c, 404, NO_PATH_TEXT);
    }
}

void gate_server_t::respond(gate_conn_t* c, int status, std::string_view reason, const header_list_t& headers,
                            std::string_view body)
{
    if (c->gone) {
        // The client left while its check was out: nothing to write, free it.
        c->state = gate_conn_t::READING;
        dead_.push_back(c);
        if (!reap_due_) {
            reap_due_ = true;
            loop_.at_pass_end(on_reap, this);
        }
        return;
    }
    bool resume = c->state == gate_conn_t::WAITING;
    gate_http_response(&c->out, status, reason, headers, body, c->keep_alive, c->minor, c->head_only);
    c->state = gate_conn_t::WRITING;
    write_out(c);
    // An answer from the daemon: a pipelined next request may be waiting.
    if (resume && !c->closed && c->state == gate_conn_t::READING && (!c->in.empty() || c->eof)) {
        handle_input(c);
    }
}

void gate_server_t::respond_text(gate_conn_t* c, int status, const std::string& text)
{
    static const header_list_t TEXT = {{"Content-Type", "text/plain; charset=utf-8"}};
    respond(c, status, gate_http_reason(status), TEXT, text);
}

void gate_server_t::write_out(gate_conn_t* c)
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
            set_events(c, (c->eof ? 0u : READ_EVENTS) | EPOLLOUT);
            return;
        }
        close_conn(c);
        return;
    }
    c->out.clear();
    c->out_pos = 0;
    c->last_ms = loop_.now_ms();
    if (!c->keep_alive && c->linger && lingering_.size() < LINGER_MAX) {
        // The body's bytes still coming would reset the answer away on close: shut and drain.
        shutdown(c->fd, SHUT_WR);
        if (c->events != 0) {
            loop_.del(c->fd);
            c->events = 0;
        }
        lingering_.push_back({c->fd, loop_.now_ms() + LINGER_MS});
        c->fd = -1;
        if (sweep_.due_ms < 0) {
            loop_.arm(&sweep_, loop_.now_ms() + SWEEP_MS);
        }
    }
    if (!c->keep_alive) {
        close_conn(c);
        return;
    }
    c->state = gate_conn_t::READING;
    set_events(c, c->eof ? 0u : READ_EVENTS);
}

void gate_server_t::on_sweep(void* arg)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    long limit = (long)s->options_.client_timeout_s * 1000;
    long head_limit = (long)s->options_.head_timeout_s * 1000;
    long now = s->loop_.now_ms();
    // Backwards: close_conn moves the last connection into the freed place.
    for (size_t i = s->conns_.size(); i-- > 0;) {
        gate_conn_t* c = s->conns_[i];
        if (c->state == gate_conn_t::READING && c->head_start_ms >= 0 && now - c->head_start_ms >= head_limit) {
            // Silence is not the only way to hold a slot: a byte a second is another.
            c->keep_alive = false;
            c->minor = 1;
            c->head_only = false;
            c->head_start_ms = -1;
            s->respond_text(c, 408, "zeb-zudid-gate: request head not complete in time\n");
        } else if (c->state != gate_conn_t::WAITING && now - c->last_ms >= limit) {
            s->close_conn(c);
        }
    }
    s->linger_sweep(now);
    if (!s->conns_.empty() || !s->lingering_.empty()) {
        s->loop_.arm(&s->sweep_, now + SWEEP_MS);
    }
}

// ---- checks ----

void gate_server_t::check(gate_conn_t* c, const gate_http_request_t& req, const gate_proxy_row_t* proxy)
{
    long now_us = loop_.now_us();
    gate_check_t chk;
    chk.proxy = proxy;
    chk.method = req.method;
    chk.target = req.target;
    chk.headers = req.headers;
    chk.header_count = req.header_count;
    chk.peer = c->peer;
    chk.peer_local = c->peer_local;
    const char* why = "";
    gate_slot_t* slot = nullptr;
    gate_cause_t cause = GATE_CAUSE_ERROR;
    int mapped = open_check(chk, GATE_LISTENER_HTTP, &slot, &cause, &why);
    if (mapped == GATE_MAP_TOO_LONG) {
        respond_text(c, 414, "zeb-zudid-gate: URL too long\n");
        return;
    }
    if (mapped != GATE_MAP_OK) {
        respond_text(c, 400, std::string("zeb-zudid-gate: bad request: ") + why + "\n");
        return;
    }
    if (slot == nullptr) {
        answer_policy(c, cause, now_us);
        return;
    }
    slot->request = c;
    c->form = proxy->nginx_form ? GATE_FORM_NGINX : GATE_FORM_PLAIN;
    c->state = gate_conn_t::WAITING;
    send_check(slot);
}

int gate_server_t::open_check(const gate_check_t& given, gate_listener_t listener, gate_slot_t** slot,
                              gate_cause_t* cause, const char** why)
{
    long now_us = loop_.now_us();
    gate_check_t chk = given;
    chk.line_max = conf_.line_max > 0 ? (size_t)conf_.line_max : 0;
    *slot = nullptr;
    int mapped = gate_map_request(options_, chk, &mapped_, why);
    if (mapped != GATE_MAP_OK) {
        count(GATE_OUT_BAD_REQUEST, 0, listener);
        return mapped;
    }
    if (daemon_->state() != GATE_DAEMON_UP) {
        *cause = GATE_CAUSE_DOWN;
        return GATE_MAP_OK;
    }
    *slot = flight_.open(now_us / 1000, now_us / 1000 + options_.deadline_ms, now_us);
    if (*slot == nullptr) {
        *cause = GATE_CAUSE_OVERLOAD;
        return GATE_MAP_OK;
    }
    build_message((*slot)->id, options_.kind, mapped_, &(*slot)->message);
    metrics_.in_flight = flight_.in_flight();
    arm_tick();
    return GATE_MAP_OK;
}

void gate_server_t::send_check(gate_slot_t* slot)
{
    if (!daemon_->send(slot->message)) {
        finish_policy(slot, GATE_CAUSE_DOWN);
    }
}

void gate_server_t::on_spop_check(void* arg, gate_spop_check_t* p, const gate_check_t& chk)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    long now_us = s->loop_.now_us();
    const char* why = "";
    gate_slot_t* slot = nullptr;
    gate_cause_t cause = GATE_CAUSE_ERROR;
    gate_spop_result_t r;
    int mapped = s->open_check(chk, GATE_LISTENER_SPOP, &slot, &cause, &why);
    if (mapped != GATE_MAP_OK) {
        r.kind = gate_spop_result_t::REFUSED;
        r.status = mapped == GATE_MAP_TOO_LONG ? 414 : 400;
        s->spop_->answer(p, r);
        return;
    }
    if (slot == nullptr) {
        r.kind = gate_spop_result_t::POLICY;
        r.cause = cause;
        r.allow = s->policy(cause, now_us, true, GATE_LISTENER_SPOP);
        s->spop_->answer(p, r);
        return;
    }
    slot->request = p;
    slot->form = GATE_FORM_SPOP;
    s->send_check(slot);
}

std::string gate_server_t::on_spop_page(void* arg, const gate_page_t& page)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    std::string token = s->pages_.put(page, s->loop_.now_ms());
    if (!token.empty()) {
        s->arm_tick();  // the store expires pages on the tick
    }
    return token;
}

void gate_server_t::arm_tick()
{
    if (tick_.due_ms >= 0) {
        return;
    }
    long ms = options_.deadline_ms / 4 < 100 ? options_.deadline_ms / 4 : 100;
    loop_.arm(&tick_, loop_.now_ms() + (ms < 1 ? 1 : ms));
}

void gate_server_t::on_tick(void* arg)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    long now = s->loop_.now_ms();
    while (gate_slot_t* slot = s->flight_.expired(now)) {
        s->finish_policy(slot, GATE_CAUSE_DEADLINE);
    }
    s->pages_.expire(now);
    if (s->flight_.in_flight() > 0 || s->pages_.count() > 0) {
        s->arm_tick();
    }
}

void gate_server_t::on_reply(void* arg, const icap_reply_t& head, std::string_view data)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    gate_slot_t* slot = s->flight_.find((uint32_t)head.id);
    if (slot == nullptr) {
        s->metrics_.late_replies++;
        return;
    }
    s->reply(slot, head, data);
}

void gate_server_t::reply(gate_slot_t* slot, const icap_reply_t& head, std::string_view data)
{
    const gate_result_row_t* row = gate_result_row(head.result);
    switch (row->verdict) {
    case GATE_PASS: finish_pass(slot, data.substr(head.message_length, head.category_length)); return;
    case GATE_PAGE: {
        gate_page_t page;
        if (!gate_parse_page(data.substr(0, head.message_length), &page)) {
            finish_policy(slot, GATE_CAUSE_PAGE);
            return;
        }
        finish_page(slot, page, data.substr(head.message_length, head.category_length));
        return;
    }
    case GATE_RETRY:
        if (slot->tries == 0 && daemon_->state() == GATE_DAEMON_UP) {
            slot->tries++;
            metrics_.retries++;
            uint32_t id = flight_.renew(slot);
            memcpy(slot->message.data() + offsetof(icap_request_head_t, id), &id, sizeof(id));
            if (daemon_->send(slot->message)) {
                return;
            }
        }
        finish_policy(slot, GATE_CAUSE_ERROR);
        return;
    case GATE_POLICY:
        // The daemon refused the request for what the client sent: never let it through.
        finish_policy(slot, head.result == ICAP_RESULT_STATUS ? GATE_CAUSE_STATUS : GATE_CAUSE_ERROR,
                      head.result != ICAP_ERR_REQUEST);
        return;
    }
}

// Every answered check passes here: the metrics and the health window see the same answers.
void gate_server_t::count(gate_outcome_t outcome, double seconds, gate_listener_t listener)
{
    gate_metrics_answer(&metrics_, listener, outcome, seconds);
    gate_health_answer(&health_, loop_.now_ms(), outcome);
    if ((outcome == GATE_OUT_POLICY_DENY || outcome == GATE_OUT_POLICY_ALLOW) && !health_sync_due_) {
        health_sync_due_ = true;
        loop_.at_pass_end(on_health_sync, this);
    }
}

void gate_server_t::finish(gate_slot_t* slot, gate_outcome_t outcome)
{
    gate_listener_t listener = slot->form == GATE_FORM_SPOP ? GATE_LISTENER_SPOP : GATE_LISTENER_HTTP;
    count(outcome, (double)(loop_.now_us() - slot->start_us) / 1e6, listener);
    flight_.close(slot);
    metrics_.in_flight = flight_.in_flight();
}

void gate_server_t::finish_pass(gate_slot_t* slot, std::string_view category)
{
    if (slot->form == GATE_FORM_SPOP) {
        gate_spop_check_t* p = static_cast<gate_spop_check_t*>(slot->request);
        finish(slot, GATE_OUT_PASS);
        gate_spop_result_t r;
        r.category = category;
        spop_->answer(p, r);
        return;
    }
    gate_conn_t* c = static_cast<gate_conn_t*>(slot->request);
    finish(slot, GATE_OUT_PASS);
    if (category.empty()) {
        static const header_list_t NONE;
        respond(c, 200, "OK", NONE, "");
    } else {
        respond(c, 200, "OK", {{CATEGORY_HEADER, printable(category, CATEGORY_MAX)}}, "");
    }
}

void gate_server_t::finish_page(gate_slot_t* slot, const gate_page_t& page, std::string_view category)
{
    if (slot->form == GATE_FORM_SPOP) {
        gate_spop_check_t* p = static_cast<gate_spop_check_t*>(slot->request);
        finish(slot, GATE_OUT_BLOCK);
        gate_spop_result_t r;
        r.kind = gate_spop_result_t::PAGE;
        r.page = &page;
        r.category = category;
        spop_->answer(p, r);
        return;
    }
    gate_conn_t* c = static_cast<gate_conn_t*>(slot->request);
    finish(slot, GATE_OUT_BLOCK);
    if (c->form == GATE_FORM_PLAIN) {
        int status = gate_plain_status(page.status);
        std::string reason = status == page.status ? printable(page.reason, 64) : "Forbidden";
        respond(c, status, reason, page.headers, page.body);
        return;
    }
    // nginx sees only the status: 403, and the token to fetch the page by.
    std::string token = c->gone ? "" : pages_.put(page, loop_.now_ms());
    header_list_t headers;
    if (!token.empty()) {
        headers.emplace_back(TOKEN_HEADER, token);
        arm_tick();  // the store expires pages on the tick
    }
    respond(c, 403, "Forbidden", headers, "");
}

bool gate_server_t::policy(gate_cause_t cause, long start_us, bool may_allow, gate_listener_t listener)
{
    metrics_.causes[cause]++;
    bool allow = options_.on_error_allow && may_allow;
    gate_outcome_t outcome = allow ? GATE_OUT_POLICY_ALLOW : GATE_OUT_POLICY_DENY;
    if (start_us >= 0) {
        count(outcome, (double)(loop_.now_us() - start_us) / 1e6, listener);
    }
    return allow;
}

void gate_server_t::answer_policy(gate_conn_t* c, gate_cause_t cause, long start_us, bool may_allow)
{
    if (policy(cause, start_us, may_allow, GATE_LISTENER_HTTP)) {
        static const header_list_t NONE;
        respond(c, 200, "OK", NONE, "");
    } else {
        respond_text(c, 503, std::string("zeb-zudid-gate: no decision (") + gate_cause_name(cause) + ")\n");
    }
}

void gate_server_t::finish_policy(gate_slot_t* slot, gate_cause_t cause, bool may_allow)
{
    if (slot->form == GATE_FORM_SPOP) {
        gate_spop_check_t* p = static_cast<gate_spop_check_t*>(slot->request);
        finish(slot, options_.on_error_allow && may_allow ? GATE_OUT_POLICY_ALLOW : GATE_OUT_POLICY_DENY);
        gate_spop_result_t r;
        r.cause = cause;
        r.allow = policy(cause, -1, may_allow, GATE_LISTENER_SPOP);
        // Refused by the daemon for what the client sent: never the policy's allow.
        r.kind = may_allow ? gate_spop_result_t::POLICY : gate_spop_result_t::REFUSED;
        spop_->answer(p, r);
        return;
    }
    gate_conn_t* c = static_cast<gate_conn_t*>(slot->request);
    finish(slot, options_.on_error_allow && may_allow ? GATE_OUT_POLICY_ALLOW : GATE_OUT_POLICY_DENY);
    answer_policy(c, cause, -1, may_allow);
}

void gate_server_t::on_daemon_state(void* arg, bool up)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    s->metrics_.daemon_restarts = s->daemon_ != nullptr ? s->daemon_->restarts() : 0;
    if (up) {
        return;
    }
    // Its pipe is closed: no reply comes for what it held.
    while (gate_slot_t* slot = s->flight_.oldest()) {
        s->finish_policy(slot, GATE_CAUSE_DOWN);
    }
}

// ---- the gate's own pages ----

void gate_server_t::health_sync()
{
    for (int i = 0; i < GATE_CAUSE_COUNT; i++) {
        if (metrics_.causes[i] != health_causes_[i]) {
            gate_health_cause(&health_, loop_.now_ms(), (gate_cause_t)i, metrics_.causes[i] - health_causes_[i]);
            health_causes_[i] = metrics_.causes[i];
        }
    }
}

void gate_server_t::on_health_sync(void* arg)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    s->health_sync_due_ = false;
    s->health_sync();
}

void gate_server_t::serve_health(gate_conn_t* c)
{
    std::string text;
    health_sync();
    bool ok = gate_health(daemon_->state() == GATE_DAEMON_UP, conf_, options_.kind, health_, loop_.now_ms(), &text);
    if (daemon_->pid() > 0) {
        text += "pid: " + std::to_string(daemon_->pid()) + "\n";
    }
    respond_text(c, ok ? 200 : 503, text);
}

void gate_server_t::serve_metrics(gate_conn_t* c)
{
    metrics_.daemon_restarts = daemon_->restarts();
    bool up = daemon_->state() == GATE_DAEMON_UP;
    std::string health;
    health_sync();
    bool ok = gate_health(up, conf_, options_.kind, health_, loop_.now_ms(), &health);
    std::string text = gate_metrics_text(metrics_, pages_.count(), pages_.bytes(), up, ok);
    respond(c, 200, "OK", {{"Content-Type", "text/plain; version=0.0.4"}}, text);
}

void gate_server_t::serve_page(gate_conn_t* c, std::string_view method, std::string_view token)
{
    if (method != "GET" && method != "HEAD") {
        respond(c, 405, "Method Not Allowed", {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}},
                "zeb-zudid-gate: block pages are fetched with GET\n");
        return;
    }
    gate_page_t page;
    const gate_page_t* found = nullptr;
    if (gate_token_ok(token)) {
        // A HEAD (a proxy's probe, a link checker) must not use up the one showing.
        found = method == "HEAD" ? pages_.peek(token, loop_.now_ms())
                                 : (pages_.take(token, loop_.now_ms(), &page) ? &page : nullptr);
    }
    if (found == nullptr) {
        metrics_.pages_missing++;
        respond_text(c, 404, "zeb-zudid-gate: no block page for this token (expired or already shown)\n");
        return;
    }
    metrics_.pages_served += method == "GET" ? 1 : 0;
    respond(c, found->status, printable(found->reason, 64), found->headers, found->body);
}

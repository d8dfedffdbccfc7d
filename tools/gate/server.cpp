// zeb-zudid-gate: checks in, request messages out, replies back as answers.
#include "server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "gate_answer.h"
#include "gate_health.h"
#include "log.h"

namespace {

constexpr const char* CATEGORY_HEADER = "X-Zudid-Category";
constexpr const char* TOKEN_HEADER = "X-Zudid-Block";
constexpr size_t CATEGORY_MAX = 256;
constexpr int FIRST_START_MS = 60000;  // the daemon waits 30 s for a held configuration lock
constexpr int STOP_MS = 5000;

struct method_name_t {
    evhttp_cmd_type cmd;
    const char* name;
};
// Has to cover the same methods that start() passes to evhttp_set_allowed_methods: one allowed
// there but absent here would be reported as GET.
const method_name_t METHOD_NAMES[] = {
    {EVHTTP_REQ_GET, "GET"},         {EVHTTP_REQ_POST, "POST"},   {EVHTTP_REQ_HEAD, "HEAD"},
    {EVHTTP_REQ_PUT, "PUT"},         {EVHTTP_REQ_DELETE, "DELETE"}, {EVHTTP_REQ_OPTIONS, "OPTIONS"},
    {EVHTTP_REQ_TRACE, "TRACE"},     {EVHTTP_REQ_CONNECT, "CONNECT"}, {EVHTTP_REQ_PATCH, "PATCH"},
};

const char* method_name(evhttp_cmd_type cmd)
{
    for (const method_name_t& m : METHOD_NAMES) {
        if (m.cmd == cmd) {
            return m.name;
        }
    }
    return "GET";
}

// Printable ASCII only: a value from the server goes into our own header.
std::string printable(std::string_view v, size_t max)
{
    std::string out;
    for (char c : v.substr(0, max)) {
        out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    return out;
}

// Cuts src to size - 1 bytes and always terminates dst: with size 4, "abcdef" becomes "abc". size
// must be at least 1, because size - 1 would wrap at 0. Bytes after the NUL are left as they were.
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
    // The struct is sent as raw bytes, so unset fields, padding and the tails of the two text
    // fields must be zero and not old stack contents.
    memset(&h, 0, sizeof(h));
    // Both lengths count the closing NUL. With 100 bytes of HTTP text and the 96-byte head, length
    // is 197 and body_offset is 101; the offset counts from the start of the text, not of the
    // head.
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

void send_page(evhttp_request* req, int status, const gate_page_t& page)
{
    evkeyvalq* out = evhttp_request_get_output_headers(req);
    for (const auto& h : page.headers) {
        evhttp_add_header(out, h.first.c_str(), h.second.c_str());
    }
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, page.body.data(), page.body.size());
    // The page's own reason fits only its own status. If the caller had to replace the status, say
    // 200 by 403, the reason becomes "Forbidden" to match.
    std::string reason = status == page.status ? printable(page.reason, 64) : "Forbidden";
    evhttp_send_reply(req, status, reason.c_str(), body);
    // evhttp_send_reply moves the bytes out of body but does not take the buffer itself, so it is
    // freed here.
    evbuffer_free(body);
}

}  // namespace

// Only stores settings and sizes the tables; the loop, the sockets and the daemon come with
// start(). A max_in_flight of 0 or less means the daemon's own max_event_num is the limit on open
// checks.
gate_server_t::gate_server_t(const gate_options_t& options, const gate_daemon_conf_t& conf)
    : options_(options),
      conf_(conf),
      flight_(options.max_in_flight > 0 ? options.max_in_flight : conf.max_event_num),
      pages_(options.page_store_bytes, options.page_ttl_ms)
{
    headers_.reserve(64);
}

// Tears down in reverse order of dependence: the daemon, the HTTP server and the events all hang
// on base_, so the base goes last. The null checks matter because start() can fail at any step and
// leave the rest unset.
gate_server_t::~gate_server_t()
{
    daemon_.reset();
    if (http_ != nullptr) {
        evhttp_free(http_);
    }
    for (event* e : {tick_, sigterm_, sigint_}) {
        if (e != nullptr) {
            event_free(e);
        }
    }
    if (base_ != nullptr) {
        event_base_free(base_);
    }
    if (!options_.listen_unix.empty()) {
        unlink(options_.listen_unix.c_str());
    }
}

int gate_server_t::bind_listener(std::string* why)
{
    if (options_.listen_unix.empty()) {
        evhttp_bound_socket* bound =
            evhttp_bind_socket_with_handle(http_, options_.listen_host.c_str(), (ev_uint16_t)options_.listen_port);
        if (bound == nullptr) {
            *why = "cannot listen on " + options_.listen_host + ":" + std::to_string(options_.listen_port);
            return -1;
        }
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        // Asks the socket for its port instead of printing the option, so that with port 0 the
        // line shows the port the kernel chose.
        getsockname(evhttp_bound_socket_get_fd(bound), (sockaddr*)&a, &len);
        printf("listening on %s:%d\n", options_.listen_host.c_str(), ntohs(a.sin_port));
        // Stdout to a pipe or file is buffered; without the flush, a process waiting for this line
        // would not see it while the gate runs.
        fflush(stdout);
        return 0;
    }
    const std::string& path = options_.listen_unix;
    struct stat st;
    // A socket left by an earlier run is replaced; any other file is not ours.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        unlink(path.c_str());
    }
    // Non-blocking because the event loop accepts on it, and close-on-exec so that a program
    // executed by this process does not inherit the listening socket.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    copy_text(a.sun_path, sizeof(a.sun_path), path);
    // The chain stops at the first call that fails, and the message reads errno before close() can
    // change it.
    if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || listen(fd, 1024) != 0) {
        *why = "cannot listen on " + path + ": " + strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    // No callback is given because evhttp_bind_listener installs its own. LEV_OPT_CLOSE_ON_FREE
    // ties the descriptor to the listener, so evhttp_free in the destructor closes it too.
    evconnlistener* l = evconnlistener_new(base_, nullptr, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, -1, fd);
    if (l == nullptr || evhttp_bind_listener(http_, l) == nullptr) {
        *why = "cannot serve on " + path;
        return -1;
    }
    printf("listening on unix:%s\n", path.c_str());
    fflush(stdout);
    return 0;
}

// Brings the daemon up before the listener is bound, so no client can connect until start_first
// has succeeded. After -1, whatever was already created stays in the members for the destructor to
// free.
int gate_server_t::start(std::string* why)
{
    base_ = event_base_new();
    http_ = base_ != nullptr ? evhttp_new(base_) : nullptr;
    if (http_ == nullptr) {
        *why = "cannot set up the event loop";
        return -1;
    }
    evhttp_set_max_headers_size(http_, options_.max_header_bytes);
    // Zero is a real limit to evhttp; a negative value would be the one that means unlimited.
    evhttp_set_max_body_size(http_, 0);  // checks carry no body
    evhttp_set_timeout(http_, options_.client_timeout_s);
    // Without this, evhttp adds its own text/html type to a reply that has a body but no
    // Content-Type, and a block page would carry a header it did not come with.
    evhttp_set_default_content_type(http_, nullptr);
    // The default set of evhttp lacks OPTIONS, TRACE, CONNECT and PATCH and would refuse them
    // before on_request. Keep this list in step with METHOD_NAMES.
    evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                          EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE |
                                          EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    evhttp_set_gencb(http_, on_request, this);
    // Only created here, not added: arm_tick() starts it with the first check that gets a slot,
    // and on_tick() stops it when idle.
    tick_ = event_new(base_, -1, EV_PERSIST, on_tick, this);
    sigterm_ = evsignal_new(base_, SIGTERM, on_signal, this);
    sigint_ = evsignal_new(base_, SIGINT, on_signal, this);
    event_add(sigterm_, nullptr);
    event_add(sigint_, nullptr);

    std::string path = options_.daemon;
    gate_daemon_events_t events{this, on_reply, on_daemon_state};
    daemon_ = std::make_unique<gate_daemon_t>(base_, path, options_.config, options_.restart_max_ms, events);
    if (daemon_->start_first(FIRST_START_MS, why) != 0) {
        return -1;
    }
    return bind_listener(why);
}

// Requests are served inside the dispatch call, which returns once on_signal breaks the loop. The
// daemon is stopped only afterwards, with STOP_MS as its limit.
void gate_server_t::run()
{
    event_base_dispatch(base_);
    gate_log("stopping");
    daemon_->stop(STOP_MS);
}

void gate_server_t::on_signal(int, short, void* arg)
{
    event_base_loopbreak(static_cast<gate_server_t*>(arg)->base_);
}

// Starts the timer that enforces deadlines, unless it already runs. The period is a quarter of the
// deadline, held between 1 and 100 ms: 2000 gives 500, cut to 100; 200 gives 50. A check can
// therefore overrun its deadline by about one period.
void gate_server_t::arm_tick()
{
    if (tick_armed_) {
        return;
    }
    long ms = options_.deadline_ms / 4 < 100 ? options_.deadline_ms / 4 : 100;
    // Integer division gives 0 for a deadline under 4 ms, which is no usable period.
    ms = ms < 1 ? 1 : ms;
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    event_add(tick_, &tv);
    tick_armed_ = true;
}

void gate_server_t::on_tick(int, short, void* arg)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    long now = gate_now_ms();
    // The loop ends because finish_policy closes the slot it is given, so expired() does not meet
    // it again.
    while (gate_slot_t* slot = s->flight_.expired(now)) {
        s->finish_policy(slot, GATE_CAUSE_DEADLINE);
    }
    s->pages_.expire(now);
    // Stored pages also need the tick, to run out after their time. A page is stored while its
    // check still holds a slot, so the timer is already running then and finish_page need not arm
    // it.
    if (s->flight_.in_flight() == 0 && s->pages_.count() == 0) {
        event_del(s->tick_);
        s->tick_armed_ = false;
    }
}

void gate_server_t::on_request(evhttp_request* req, void* arg)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    std::string_view target(evhttp_request_get_uri(req));
    std::string_view path = target.substr(0, target.find('?'));
    const std::string& prefix = s->options_.path_prefix;
    // Tested first and against the whole target, query included, so a configured prefix wins over
    // the gate's own paths: with "/auth" as prefix, "/auth/nginx" is a plain check.
    if (!prefix.empty() && target.substr(0, prefix.size()) == prefix) {
        s->check(req, GATE_FORM_PLAIN, target);
    } else if (path == "/healthz") {
        s->serve_health(req);
    } else if (path == "/metrics") {
        s->serve_metrics(req);
    } else if (path.substr(0, 8) == "/_block/") {
        // The prefix is 8 characters long and path has lost its query, so "/_block/ab12?x=1" asks
        // for token "ab12".
        s->serve_page(req, path.substr(8));
    } else if (path == "/auth/nginx") {
        s->check(req, GATE_FORM_NGINX, target);
    } else {
        s->check(req, GATE_FORM_PLAIN, target);
    }
}

void gate_server_t::answer_text(evhttp_request* req, int code, const char* reason, const std::string& text)
{
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain; charset=utf-8");
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, text.data(), text.size());
    evhttp_send_reply(req, code, reason, body);
    evbuffer_free(body);
}

// Maps the request, takes a slot and sends the message, then returns without an answer. The answer
// comes later from on_reply, on_tick or on_daemon_state, whichever first finds the slot. Failures
// before a slot exists are answered here at once.
void gate_server_t::check(evhttp_request* req, gate_form_t form, std::string_view target)
{
    long now_us = gate_now_us();
    long now = now_us / 1000;
    // Keeps the vector's capacity for the next check. The entries are views into the header list
    // of req, so they may be used only until req is answered.
    headers_.clear();
    evkeyvalq* in = evhttp_request_get_input_headers(req);
    for (evkeyval* kv = in->tqh_first; kv != nullptr; kv = kv->next.tqe_next) {
        headers_.push_back({kv->key, kv->value});
    }
    gate_check_t c;
    c.method = method_name(evhttp_request_get_command(req));
    c.target = target;
    c.headers = headers_.data();
    c.header_count = headers_.size();
    const sockaddr* peer = evhttp_connection_get_addr(evhttp_request_get_connection(req));
    if (peer != nullptr && peer->sa_family == AF_INET) {
        c.peer = ((const sockaddr_in*)peer)->sin_addr.s_addr;
    } else {
        // An address that is neither IPv4 nor a Unix socket leaves peer at 0 and peer_local false.
        c.peer_local = peer == nullptr || peer->sa_family == AF_UNIX;
    }
    const char* why = "";
    // Comes before the daemon and slot tests, so a request that cannot be mapped gets 400 whatever
    // on_error_allow says.
    if (gate_map_request(options_, c, &mapped_, &why) != GATE_MAP_OK) {
        answer_text(req, 400, "Bad Request", std::string("zeb-zudid-gate: bad request: ") + why + "\n");
        gate_metrics_answer(&metrics_, GATE_OUT_BAD_REQUEST, (gate_now_us() - now_us) / 1e6);
        return;
    }
    if (daemon_->state() != GATE_DAEMON_UP) {
        answer_policy(req, GATE_CAUSE_DOWN, now_us);
        return;
    }
    // The slot keeps two clocks: the deadline in milliseconds for on_tick, and the start in
    // microseconds for the latency metric in finish().
    gate_slot_t* slot = flight_.open(now, now + options_.deadline_ms, now_us);
    if (slot == nullptr) {
        answer_policy(req, GATE_CAUSE_OVERLOAD, now_us);
        return;
    }
    slot->request = req;
    slot->form = form;
    // Built into the slot, not a local, because reply() may send the same message a second time.
    build_message(slot->id, options_.kind, mapped_, &slot->message);
    metrics_.in_flight = flight_.in_flight();
    arm_tick();
    if (!daemon_->send(slot->message)) {
        finish_policy(slot, GATE_CAUSE_DOWN);
    }
}

void gate_server_t::on_reply(void* arg, const icap_reply_t& head, std::string_view data)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    // Replies are matched by id alone, so their order does not matter. An id with no slot belongs
    // to a check already answered, for example at its deadline, or to a try that was renewed; the
    // reply is only counted.
    gate_slot_t* slot = s->flight_.find((uint32_t)head.id);
    if (slot == nullptr) {
        s->metrics_.late_replies++;
        return;
    }
    s->reply(slot, head, data);
}

// data holds the page message first and the category right behind it: with message_length 300 and
// category_length 12, the page is bytes 0 to 299 and the category bytes 300 to 311. Each path
// either finishes the slot or, for one retry, leaves it open.
void gate_server_t::reply(gate_slot_t* slot, const icap_reply_t& head, std::string_view data)
{
    const gate_result_row_t* row = gate_result_row(head.result);
    switch (row->verdict) {
    case GATE_PASS:
        finish_pass(slot, data.substr(head.message_length, head.category_length));
        return;
    case GATE_PAGE: {
        gate_page_t page;
        if (!gate_parse_page(data.substr(0, head.message_length), &page)) {
            finish_policy(slot, GATE_CAUSE_PAGE);
            return;
        }
        finish_page(slot, page);
        return;
    }
    case GATE_RETRY:
        // One retry per check, and only while the daemon is up. A second such result, a daemon
        // that is down or a failed send falls through to the failure policy below.
        if (slot->tries == 0 && daemon_->state() == GATE_DAEMON_UP) {
            slot->tries++;
            metrics_.retries++;
            // The second try gets a new id, so a further reply to the first one finds no slot.
            // Only the id bytes in the stored message need patching.
            uint32_t id = flight_.renew(slot);
            memcpy(slot->message.data() + offsetof(icap_request_head_t, id), &id, sizeof(id));
            if (daemon_->send(slot->message)) {
                return;
            }
        }
        finish_policy(slot, GATE_CAUSE_ERROR);
        return;
    case GATE_POLICY:
        finish_policy(slot, head.result == ICAP_RESULT_STATUS ? GATE_CAUSE_STATUS : GATE_CAUSE_ERROR);
        return;
    }
}

// The last step for every slot. The metric reads start_us before close() gives the slot back;
// callers must not touch the slot after this returns.
void gate_server_t::finish(gate_slot_t* slot, gate_outcome_t outcome)
{
    gate_metrics_answer(&metrics_, outcome, (gate_now_us() - slot->start_us) / 1e6);
    flight_.close(slot);
    metrics_.in_flight = flight_.in_flight();
}

void gate_server_t::finish_pass(gate_slot_t* slot, std::string_view category)
{
    evhttp_request* req = static_cast<evhttp_request*>(slot->request);
    // No header at all is sent for an empty category, so the proxy can tell it from a named one.
    if (!category.empty()) {
        evhttp_add_header(evhttp_request_get_output_headers(req), CATEGORY_HEADER,
                          printable(category, CATEGORY_MAX).c_str());
    }
    evhttp_send_reply(req, 200, "OK", nullptr);
    finish(slot, GATE_OUT_PASS);
}

void gate_server_t::finish_page(gate_slot_t* slot, const gate_page_t& page)
{
    evhttp_request* req = static_cast<evhttp_request*>(slot->request);
    if (slot->form == GATE_FORM_PLAIN) {
        send_page(req, gate_plain_status(page.status), page);
    } else {
        // nginx sees only the status: 403, and the token to fetch the page by.
        std::string token = pages_.put(page, gate_now_ms());
        // With an empty token the 403 still goes out: the block stands, there is just no page to
        // fetch.
        if (!token.empty()) {
            evhttp_add_header(evhttp_request_get_output_headers(req), TOKEN_HEADER, token.c_str());
        }
        evhttp_send_reply(req, 403, "Forbidden", nullptr);
    }
    finish(slot, GATE_OUT_BLOCK);
}

// Serves checks without a slot and, through finish_policy, those with one. The cause is counted in
// both cases; the outcome and latency only when start_us is given.
void gate_server_t::answer_policy(evhttp_request* req, gate_cause_t cause, long start_us)
{
    metrics_.causes[cause]++;
    if (options_.on_error_allow) {
        evhttp_send_reply(req, 200, "OK", nullptr);
    } else {
        answer_text(req, 503, "Service Unavailable",
                    std::string("zeb-zudid-gate: no decision (") + gate_cause_name(cause) + ")\n");
    }
    if (start_us >= 0) {
        gate_metrics_answer(&metrics_, options_.on_error_allow ? GATE_OUT_POLICY_ALLOW : GATE_OUT_POLICY_DENY,
                            (gate_now_us() - start_us) / 1e6);
    }
}

void gate_server_t::finish_policy(gate_slot_t* slot, gate_cause_t cause)
{
    // Passes -1 because finish() counts the outcome; a real start time would count this check
    // twice.
    answer_policy(static_cast<evhttp_request*>(slot->request), cause, -1);
    finish(slot, options_.on_error_allow ? GATE_OUT_POLICY_ALLOW : GATE_OUT_POLICY_DENY);
}

void gate_server_t::on_daemon_state(void* arg, bool up)
{
    gate_server_t* s = static_cast<gate_server_t*>(arg);
    // daemon_ is still null while the daemon object is being built, and null again while reset()
    // destroys it, so a state change reported then must not go through it.
    s->metrics_.daemon_restarts = s->daemon_ != nullptr ? s->daemon_->restarts() : 0;
    if (up) {
        return;
    }
    // Its pipe is closed: no reply comes for what it held.
    while (gate_slot_t* slot = s->flight_.oldest()) {
        // Closing the slot is what moves oldest() on to the next one and ends the loop.
        s->finish_policy(slot, GATE_CAUSE_DOWN);
    }
}

void gate_server_t::serve_health(evhttp_request* req)
{
    std::string text;
    bool ok = gate_health(daemon_->state() == GATE_DAEMON_UP, conf_, options_.kind, &text);
    if (daemon_->pid() > 0) {
        text += "pid: " + std::to_string(daemon_->pid()) + "\n";
    }
    answer_text(req, ok ? 200 : 503, ok ? "OK" : "Service Unavailable", text);
}

void gate_server_t::serve_metrics(evhttp_request* req)
{
    // Read afresh for each scrape, since on_daemon_state updates it only when the state changes.
    metrics_.daemon_restarts = daemon_->restarts();
    std::string text =
        gate_metrics_text(metrics_, pages_.count(), pages_.bytes(), daemon_->state() == GATE_DAEMON_UP);
    // Prometheus names its text format by this version, so answer_text with its fixed content type
    // cannot be used.
    evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", "text/plain; version=0.0.4");
    evbuffer* body = evbuffer_new();
    evbuffer_add(body, text.data(), text.size());
    evhttp_send_reply(req, 200, "OK", body);
    evbuffer_free(body);
}

void gate_server_t::serve_page(evhttp_request* req, std::string_view token)
{
    gate_page_t page;
    // The token's form is tested first, so a malformed one never reaches the page store.
    if (!gate_token_ok(token) || !pages_.take(token, gate_now_ms(), &page)) {
        metrics_.pages_missing++;
        answer_text(req, 404, "Not Found",
                    "zeb-zudid-gate: no block page for this token (expired or already shown)\n");
        return;
    }
    metrics_.pages_served++;
    // Sends the page under its own status, even one below 300, unlike the plain form: the 403 that
    // blocks the request has already gone to nginx.
    send_page(req, page.status, page);
}

// zeb-zudid-checkconf --probe: OPTIONS to every configured server, over TLS to a
// tls server, one line each.
#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "icap/icap.h"
#include "icap/tls.h"
#include "parent/text.h"
#include "parse/parse.h"
#include "tools/checkconf/checkconf.h"
#include "trace/trace.h"

constexpr int PROBE_TIMEOUT_MS = 3000;  // connect, and then the whole OPTIONS answer
constexpr size_t PROBE_HEAD_MAX = 16384;
constexpr int CERT_WARN_DAYS = 14;  // a certificate ending sooner is a warning of --probe

// ---------------------------------------------------------------- probe

// What one OPTIONS exchange gave.
struct probe_result_t {
    std::string error;  // empty when a whole reply head arrived
    long ms = 0;        // from the start of the connect to the end of the head
    std::string head;
    bool tls = false;        // the exchange went over TLS
    bool has_peer = false;   // peer holds the certificate the handshake verified
    icap_tls_peer_t peer{};  // meaningful with has_peer
    bool shook = false;      // a handshake began: the cert_ fields say what it asked
    bool cert_requested = false;
    bool cert_sent = false;
};

// One probe connection: the socket, and its TLS state over TLS.
struct probe_conn_t {
    int fd = -1;
    icap_tls_t* tls = nullptr;
    std::chrono::steady_clock::time_point start;
};

static long probe_elapsed_ms(std::chrono::steady_clock::time_point start)
{
    auto d = std::chrono::steady_clock::now() - start;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits until fd is ready for events or the deadline passes. false on time-out.
static bool probe_wait(int fd, short events, std::chrono::steady_clock::time_point start)
{
    long left = PROBE_TIMEOUT_MS - probe_elapsed_ms(start);
    struct pollfd p = {fd, events, 0};
    return left > 0 && poll(&p, 1, static_cast<int>(left)) == 1;
}

// Connects c->fd to s's first address within the time limit. Empty, or what failed.
static std::string probe_connect(probe_conn_t* c, const icap_server_t* s)
{
    const icap_peer_t* peer = &s->peers[0];
    c->fd = socket(peer->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        return std::string("socket: ") + strerror(errno);
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (connect(c->fd, reinterpret_cast<const struct sockaddr*>(&peer->addr), peer->len) != 0 && errno != EINPROGRESS) {
        return std::string("connect: ") + strerror(errno);
    }
    if (!probe_wait(c->fd, POLLOUT, c->start)) {
        return "connect: no answer within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
    }
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return std::string("connect: ") + strerror(err != 0 ? err : errno);
    }
    return {};
}

// The TLS handshake on a connected socket, as the daemon makes it (its checked name,
// its trust anchors), within what is left of the time limit. Empty, or what failed.
static std::string probe_handshake(probe_conn_t* c, icap_server_t* s, probe_result_t* r)
{
    char err[TLS_ERROR_MAX] = "";
    c->tls = icap_tls_open(s, c->fd, err, sizeof(err));
    if (c->tls == nullptr) {
        return std::string("tls: ") + err;
    }
    r->shook = true;
    for (;;) {
        tls_step_t step = icap_tls_handshake(c->tls, err, sizeof(err));
        r->cert_requested = icap_tls_client_cert(c->tls, &r->cert_sent);
        if (step == TLS_DONE) {
            break;
        }
        if (step == TLS_FAILED) {
            return std::string("tls handshake: ") + err;
        }
        if (!probe_wait(c->fd, step == TLS_WANT_READ ? POLLIN : POLLOUT, c->start)) {
            return "tls handshake: not done within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
        }
    }
    r->has_peer = icap_tls_peer(c->tls, &r->peer);
    return {};
}

// Like send and recv over the probe's transport: bytes moved, 0 at the end of the
// stream, -1 with errno; *want_write tells what an EAGAIN waits for.
static ssize_t probe_send(probe_conn_t* c, const char* data, size_t n, bool* want_write)
{
    *want_write = true;
    return c->tls != nullptr ? icap_tls_write(c->tls, data, n, want_write) : send(c->fd, data, n, MSG_NOSIGNAL);
}

static ssize_t probe_recv(probe_conn_t* c, char* buf, size_t n, bool* want_write)
{
    *want_write = false;
    return c->tls != nullptr ? icap_tls_read(c->tls, buf, n, want_write) : recv(c->fd, buf, n, 0);
}

// The reason of a failed send or recv.
static std::string probe_io_error(const probe_conn_t* c)
{
    return c->tls != nullptr ? icap_tls_last_error(c->tls) : strerror(errno);
}

// Sends request whole. Empty, or what failed.
static std::string probe_send_all(probe_conn_t* c, const std::string& request)
{
    size_t sent = 0;
    while (sent < request.size()) {
        bool want_write = true;
        ssize_t n = probe_send(c, request.data() + sent, request.size() - sent, &want_write);
        if (n < 0 && errno == EAGAIN) {
            if (!probe_wait(c->fd, want_write ? POLLOUT : POLLIN, c->start)) {
                return "send: not done within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
            }
            continue;
        }
        if (n <= 0) {
            return std::string("send: ") + (n < 0 ? probe_io_error(c) : "nothing written");
        }
        sent += static_cast<size_t>(n);
    }
    return {};
}

// Reads until the reply head is whole. Empty, or what failed. Reads before it
// waits: TLS may hold decrypted bytes the socket no longer shows.
static std::string probe_read_head(probe_conn_t* c, std::string* head)
{
    while (head->find("\r\n\r\n") == std::string::npos) {
        if (head->size() >= PROBE_HEAD_MAX) {
            return "reply head longer than " + std::to_string(PROBE_HEAD_MAX) + " bytes";
        }
        char buf[4096];
        bool want_write = false;
        ssize_t n = probe_recv(c, buf, sizeof(buf), &want_write);
        if (n < 0 && errno == EAGAIN) {
            if (!probe_wait(c->fd, want_write ? POLLOUT : POLLIN, c->start)) {
                return "no whole reply head within " + std::to_string(PROBE_TIMEOUT_MS) + " ms";
            }
            continue;
        }
        if (n <= 0) {
            return n == 0 ? "closed before a whole reply head" : "recv: " + probe_io_error(c);
        }
        head->append(buf, static_cast<size_t>(n));
    }
    return {};
}

// Sends OPTIONS to one server (over TLS for a TLS server) and reads the head of
// its answer, within PROBE_TIMEOUT_MS.
static probe_result_t probe_exchange(icap_server_t* s)
{
    probe_result_t r;
    probe_conn_t c;
    c.start = std::chrono::steady_clock::now();
    r.tls = sv_tls(s);
    if (!icap_resolve_now(s)) {
        r.error = std::string("resolve: ") + s->resolve_error;
        return r;
    }
    std::string port = std::to_string(s->port);
    std::string request = std::string("OPTIONS icap://") + s->uri_host + ":" + port + "/" + s->service +
                          " ICAP/1.0\r\nHost: " + s->uri_host + ":" + port + "\r\nEncapsulated: null-body=0\r\n\r\n";
    r.error = probe_connect(&c, s);
    if (r.error.empty() && r.tls) {
        r.error = probe_handshake(&c, s, &r);
    }
    if (r.error.empty()) {
        r.error = probe_send_all(&c, request);
    }
    if (r.error.empty()) {
        r.error = probe_read_head(&c, &r.head);
    }
    r.ms = probe_elapsed_ms(c.start);
    if (c.tls != nullptr) {
        icap_tls_close(c.tls);
    }
    if (c.fd >= 0) {
        close(c.fd);
    }
    return r;
}

static std::string header_or_dash(const std::string& head, std::string_view name)
{
    std::optional<std::string> v = icap_header(head, name);
    return v && !v->empty() ? *v : "-";
}

// Whether the Methods header of an OPTIONS reply head names REQMOD (case ignored).
static bool methods_reqmod(const std::string& head)
{
    std::optional<std::string> methods = icap_header(head, "Methods");
    if (!methods) {
        return false;
    }
    std::string_view rest = *methods;
    while (!rest.empty()) {
        size_t end = rest.find(',');
        std::string_view word = rest.substr(0, end);
        while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) {
            word.remove_prefix(1);
        }
        while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) {
            word.remove_suffix(1);
        }
        if (word.size() == 6 && strncasecmp(word.data(), "REQMOD", 6) == 0) {
            return true;
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return false;
}

// A certificate's end as a person reads it: "2025-06-01 12:00 UTC (in 5 days)".
static std::string expiry_text(time_t not_after, time_t now)
{
    if (not_after == 0) {
        return "unknown";
    }
    struct tm tm;
    char date[32] = "?";
    if (gmtime_r(&not_after, &tm) == nullptr || strftime(date, sizeof(date), "%Y-%m-%d %H:%M UTC", &tm) == 0) {
        snprintf(date, sizeof(date), "?");
    }
    // Rounded to the nearest day: a certificate made for 5 days shows 5 all its first half day.
    long long left = static_cast<long long>(not_after) - static_cast<long long>(now);
    long long days = (left >= 0 ? left + 43200 : left - 43200) / 86400;
    if (left < 0) {
        return std::string(date) + " (expired " + std::to_string(-days) + " day(s) ago)";
    }
    return std::string(date) + " (in " + std::to_string(days) + " day(s))";
}

// Whether the server asked for a client certificate and got one.
static void probe_client_cert(const probe_result_t& r)
{
    if (!r.cert_requested) {
        report_detail("client certificate: not requested");
    } else {
        report_detail(r.cert_sent ? "client certificate: requested, sent"
                                  : "client certificate: requested, none configured");
    }
}

// What the probe saw of a TLS server's certificate, and whether it asked for ours;
// a warning when its certificate ends within CERT_WARN_DAYS (or is past its end, as
// tls_verify=off lets through).
static void probe_certificate(checkconf_t* ck, const std::string& name, const probe_result_t& r)
{
    if (!r.has_peer) {
        report_warning(ck, 0, name + ": the server showed no certificate");
        return;
    }
    time_t now = time(nullptr);
    std::string peer = std::string("certificate: subject ") + r.peer.subject + ", issuer " + r.peer.issuer +
                       ", expires " + expiry_text(r.peer.not_after, now);
    bool soon = r.peer.not_after != 0 && r.peer.not_after - now < static_cast<time_t>(CERT_WARN_DAYS) * 86400;
    if (soon) {
        report_warning(
            ck, 0, name + ": certificate expires in fewer than " + std::to_string(CERT_WARN_DAYS) + " days: renew it");
    }
    // After a failure the client certificate may be why: shown even with --quiet.
    if (soon || !ck->quiet || !r.error.empty()) {
        report_detail(peer);
        probe_client_cert(r);
    }
}

// One line per server: reachable with what its OPTIONS answer announces, or why not;
// over TLS, a line on the certificate.
void probe_group(checkconf_t* ck, int select_sv)
{
    icap_server_t** table = select_sv == 0 ? g_servers : g_servers2;
    int num = select_sv == 0 ? g_server_num : g_server2_num;
    for (int i = 0; i < num; i++) {
        icap_server_t* s = table[i];
        std::string name = std::string("probe ") + s->host + ":" + std::to_string(s->port) + " " + s->service + " (" +
                           (select_sv == 0 ? "icap_servers" : "icap_v_servers") + " [" + std::to_string(i) + "])";
        probe_result_t r = probe_exchange(s);
        if (!r.error.empty()) {
            report_warning(ck, 0, name + ": unreachable (" + r.error + ")");
            if (r.has_peer) {
                probe_certificate(ck, name, r);  // the handshake went through: its certificate still counts
            } else if (r.shook && r.cert_requested) {
                probe_client_cert(r);  // TLS 1.2 refuses a missing one inside the handshake
            }
            continue;
        }
        std::string status = r.head.substr(0, r.head.find("\r\n"));
        bool ok = status.size() >= 12 && status.compare(0, 5, "ICAP/") == 0 && status.compare(9, 3, "200") == 0;
        std::string text = name + ": reachable" + (r.tls ? " over TLS, " : ", ") + std::to_string(r.ms) + " ms, " +
                           shown_text(status) + ", ISTag " + header_or_dash(r.head, "ISTag") + ", Max-Connections " +
                           header_or_dash(r.head, "Max-Connections") + ", Options-TTL " +
                           header_or_dash(r.head, "Options-TTL") + ", Methods " + header_or_dash(r.head, "Methods");
        if (!ok) {
            report_warning(ck, 0, text + " (OPTIONS not answered with 200)");
        } else if (!methods_reqmod(r.head)) {
            report_warning(ck, 0, text + " (its Methods do not include REQMOD, the one method the daemon sends)");
        } else if (!ck->quiet) {
            printf("%s\n", text.c_str());
        }
        if (r.tls) {
            probe_certificate(ck, name, r);
        }
    }
}

// The daemon side: spawn, drive, capture its REQMOD bytes, count its system calls.
#include "ratios_daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "ratios_server.h"
#include "tests/kit/icap_test_server.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int RATIO_WAIT_MS = 10000;

std::string ratio_config(const ratio_setup_t& s)
{
    std::string m = std::to_string(s.max_conns);
    std::string c = "main_used_icapfilter on\n";
    c += "icap_max_event_num " + std::to_string(s.max_events) + "\n";
    if (s.socket_timer_ms > 0) {
        c += "icap_socket_timer " + std::to_string(s.socket_timer_ms) + "\n";
    }
    // selection 0 and weight 1: one server alone, or several drawn in turn
    std::vector<int> ports = s.filter_ports.empty() ? std::vector<int>{s.filter_port} : s.filter_ports;
    std::string tls = s.tls_words.empty() ? "" : " " + s.tls_words;
    for (int port : ports) {
        c += "icap_servers 127.0.0.1 " + std::to_string(port) + " reqmod " + m + " 0 1 off off 0 off off off" + tls +
             "\n";
    }
    if (s.kind == 0) {
        c += "main_used_virus on\n";
        c += "icap_v_servers 127.0.0.1 " + std::to_string(s.virus_port) + " avscan " + m + " 0 1 on off" + tls + "\n";
    }
    return c;
}

void ratio_replace_all(std::string* s, const std::string& from, const std::string& to)
{
    for (size_t at = s->find(from); at != std::string::npos; at = s->find(from, at + to.size())) {
        s->replace(at, from.size(), to);
    }
}

// One reply: the 204 pass for a request sent and not yet answered.
bool ratio_take_reply(ratio_daemon_t* d, const parent_reply_t& r, std::vector<steady::time_point>* sent_at,
                      std::vector<double>* latency, int warmup)
{
    const icap_reply_t& h = r.head;
    if (h.result != ICAP_RESULT_REQUEST || h.icap_status != 204 || h.id < 0 || (size_t)h.id >= sent_at->size() ||
        (*sent_at)[(size_t)h.id] == steady::time_point()) {
        d->error = "unexpected reply: id " + std::to_string(h.id) + " result " + std::to_string(h.result) + " icap " +
                   std::to_string(h.icap_status);
        return false;
    }
    if (h.id >= warmup) {
        latency->push_back(std::chrono::duration<double, std::micro>(steady::now() - (*sent_at)[(size_t)h.id]).count());
    }
    (*sent_at)[(size_t)h.id] = steady::time_point();
    return true;
}

// Tracer of a process from /proc/PID/status; 0 when none, -1 when unreadable.
long ratio_tracer(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("TracerPid:")) {
            long v = -1;
            size_t at = line.find_first_of("0123456789");
            if (at != std::string::npos) {
                std::from_chars(line.data() + at, line.data() + line.size(), v);
            }
            return v;
        }
    }
    return -1;
}

// Calls per name and the total from an strace -c summary.
bool ratio_parse_strace(const std::string& path, std::vector<std::pair<long, std::string>>* calls, long* total)
{
    std::ifstream in(path);
    std::string line;
    *total = -1;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) {
            w.push_back(x);
        }
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        long n = 0;
        if (w.size() < 5 || std::from_chars(w[3].data(), w[3].data() + w[3].size(), n).ec != std::errc()) {
            continue;
        }
        if (w.back() == "total") {
            *total = n;
        } else {
            calls->emplace_back(n, w.back());
        }
    }
    return *total >= 0;
}

}  // namespace

const char ratio_get[] =
    "GET http://www.example.com/index.html HTTP/1.1\r\nHost: www.example.com\r\n"
    "User-Agent: bench\r\nAccept: */*\r\n\r\n";

const char ratio_get_tagged[] =
    "GET http://www.example.com/id/00000000 HTTP/1.1\r\nHost: www.example.com\r\n"
    "User-Agent: bench\r\nAccept: */*\r\n\r\n";

const char ratio_port_mark[] = "127.0.0.1:@PORT@";

std::string ratio_tls_words(const test_ca_t& ca) { return "tls tls_ca=" + ca.ca_cert + " tls_name=localhost"; }

ratio_daemon_t::~ratio_daemon_t()
{
    parent.close_stdin();
    int status = 0;
    parent.wait_exit(&status, RATIO_WAIT_MS);
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

bool ratio_daemon_start(ratio_daemon_t* d, const std::string& binary, const ratio_setup_t& setup)
{
    char tmpl[] = "/tmp/zz-ratios-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        d->error = "mkdtemp failed";
        return false;
    }
    d->dir = tmpl;
    std::ofstream(d->dir + "/zudid.conf") << ratio_config(setup);
    std::vector<std::string> env = {"ZEB_ZUDID_TRACE_DIR=" + d->dir, "ZEB_ZUDID_MAIL_LOG=" + d->dir + "/mail_log"};
    if (!setup.relay_legs.empty()) {
        std::ofstream legs(d->dir + "/relay-legs", std::ios::binary);
        legs << setup.filter_port << "\n";
        for (const std::string& leg : setup.relay_legs) {
            legs << leg.size() << "\n" << leg;
        }
        env.push_back("ZZ_RELAY_LEGS=" + d->dir + "/relay-legs");
    }
    std::string path = binary;
    std::vector<std::string> args = {d->dir + "/zudid.conf"};
    if (!setup.wrapper.empty()) {
        path = setup.wrapper[0];
        args.assign(setup.wrapper.begin() + 1, setup.wrapper.end());
        args.push_back(binary);
        args.push_back(d->dir + "/zudid.conf");
    }
    if (d->parent.spawn(path, args, env) != PARENT_OK) {
        d->error = "daemon did not spawn: " + binary;
        return false;
    }
    std::string text;
    if (d->parent.read_confirm(&text, RATIO_WAIT_MS) != PARENT_OK) {
        d->error = "daemon start-up refused: " + text;
        return false;
    }
    parent_request_t r;
    r.http_text = setup.tag_ids ? ratio_get_tagged : setup.http_text != nullptr ? setup.http_text : ratio_get;
    r.kind = setup.kind;
    d->message = parent_build_request(r);
    if (setup.tag_ids) {
        d->tag_at = d->message.find(ZC_TAG) + sizeof(ZC_TAG) - 1;
    }
    return true;
}

// Writes id into the URL of a tagged message, as ZC_TAG_DIGITS decimal digits.
static void ratio_tag(ratio_daemon_t* d, uint32_t id)
{
    char* p = d->message.data() + d->tag_at;
    for (int i = ZC_TAG_DIGITS - 1; i >= 0; i--, id /= 10) {
        p[i] = (char)('0' + id % 10);
    }
}

bool ratio_daemon_run(ratio_daemon_t* d, int warmup, int n, int in_flight, ratio_figures_t* out, double budget_s)
{
    *out = ratio_figures_t();
    out->latency_us.reserve((size_t)n);
    int total = warmup + n;
    std::vector<steady::time_point> sent_at((size_t)total);
    bool tagged = d->tag_at != std::string::npos;
    if (tagged) {
        out->sent_ns.assign((size_t)total, 0);
    }
    int pid = d->parent.pid();
    int sent = 0;
    int received = 0;
    steady::time_point t_start = steady::now();
    ratio_cpu_t cpu_start = ratio_cpu(pid);
    std::string batch;
    while (received < total) {
        // everything the window allows in one write, as a busy proxy would
        batch.clear();
        steady::time_point now = steady::now();
        if (budget_s > 0 && received >= warmup && out->completed < 0 &&
            std::chrono::duration<double>(now - t_start).count() > budget_s) {
            total = sent;  // out of time: only the requests in flight are awaited
            out->completed = received - warmup;
            out->seconds = std::chrono::duration<double>(now - t_start).count();
        }
        for (; sent < total && sent - received < in_flight; sent++) {
            uint32_t id = (uint32_t)sent;
            memcpy(d->message.data() + offsetof(icap_request_head_t, id), &id, sizeof(id));
            if (tagged) {
                ratio_tag(d, id);
                out->sent_ns[(size_t)sent] = (int64_t)std::chrono::nanoseconds(now.time_since_epoch()).count();
            }
            batch.append(d->message);
            sent_at[(size_t)sent] = now;
        }
        if (received >= total) {
            break;
        }
        if (!batch.empty() && d->parent.send(batch, RATIO_WAIT_MS) != PARENT_OK) {
            out->error = "writing requests to the daemon failed";
            return false;
        }
        parent_reply_t r;
        int rc = d->parent.read_reply(&r, RATIO_WAIT_MS);
        if (rc != PARENT_OK) {
            out->error = "no reply from the daemon in time (" + std::to_string(rc) + ")";
            return false;
        }
        // then every reply already there, without waiting
        for (; rc == PARENT_OK; rc = d->parent.read_reply(&r, 0)) {
            if (!ratio_take_reply(d, r, &sent_at, &out->latency_us, warmup)) {
                out->error = d->error;
                return false;
            }
            if (++received == warmup) {
                t_start = steady::now();
                cpu_start = ratio_cpu(pid);
            }
        }
        if (rc != PARENT_TIMEOUT) {
            out->error = "reading replies from the daemon failed (" + std::to_string(rc) + ")";
            return false;
        }
    }
    ratio_cpu_since(cpu_start, ratio_cpu(pid), out);
    if (out->completed < 0) {
        out->seconds = std::chrono::duration<double>(steady::now() - t_start).count();
        if (budget_s > 0) {
            out->completed = (long)out->latency_us.size();
        }
    }
    return true;
}

bool ratio_capture_legs(const std::string& binary, int kind, std::vector<std::string>* legs, std::string* error,
                        const test_ca_t* tls)
{
    icap_test_server_t filter;
    icap_test_server_t virus;
    filter.set_default(icap_action_t::send(icap_reply_204()));
    virus.set_default(icap_action_t::send(icap_reply_204()));
    bool started = tls != nullptr ? filter.start_tls(tls->server_cert, tls->server_key) == 0 &&
                                        virus.start_tls(tls->server_cert, tls->server_key) == 0
                                  : filter.start() == 0 && virus.start() == 0;
    if (!started) {
        *error = "test ICAP server did not start";
        return false;
    }
    legs->clear();
    {
        ratio_daemon_t d;
        ratio_setup_t s;
        s.kind = kind;
        s.filter_port = filter.port();
        s.virus_port = virus.port();
        s.max_conns = 4;
        if (tls != nullptr) {
            s.tls_words = ratio_tls_words(*tls);
        }
        ratio_figures_t f;
        if (!ratio_daemon_start(&d, binary, s) || !ratio_daemon_run(&d, 0, 1, 1, &f)) {
            *error = "capture: " + (d.error.empty() ? f.error : d.error);
            return false;
        }
    }
    std::vector<icap_recorded_t> got = filter.reqmods();
    if (kind == 0) {
        std::vector<icap_recorded_t> v = virus.reqmods();
        got.insert(got.end(), v.begin(), v.end());
    }
    if (got.size() != (kind == 0 ? 2u : 1u)) {
        *error =
            "capture: expected " + std::to_string(kind == 0 ? 2 : 1) + " REQMOD, saw " + std::to_string(got.size());
        return false;
    }
    for (size_t i = 0; i < got.size(); i++) {
        std::string bytes = got[i].bytes;
        int port = i == 0 ? filter.port() : virus.port();
        ratio_replace_all(&bytes, "127.0.0.1:" + std::to_string(port), ratio_port_mark);
        legs->push_back(std::move(bytes));
    }
    filter.stop();
    virus.stop();
    return true;
}

std::vector<std::string> ratio_aim_legs(const std::vector<std::string>& legs, int port)
{
    std::vector<std::string> out = legs;
    for (std::string& s : out) {
        ratio_replace_all(&s, ratio_port_mark, "127.0.0.1:" + std::to_string(port));
    }
    return out;
}

ratio_syscalls_t ratio_strace(ratio_daemon_t* d, int n, int in_flight)
{
    ratio_syscalls_t out;
    int pid = d->parent.pid();
    std::string file = d->dir + "/strace.txt";
    std::string err = d->dir + "/strace.err";
    std::string p = std::to_string(pid);
    pid_t tracer = fork();
    if (tracer < 0) {
        out.note = "fork failed";
        return out;
    }
    if (tracer == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
        }
        execlp("strace", "strace", "-c", "-f", "-o", file.c_str(), "-p", p.c_str(), (char*)nullptr);
        _exit(127);
    }
    // attached once the daemon names a tracer; a tracer that ends first could not attach
    steady::time_point deadline = steady::now() + std::chrono::seconds(5);
    int status = 0;
    while (ratio_tracer(pid) <= 0) {
        if (waitpid(tracer, &status, WNOHANG) == tracer || steady::now() > deadline) {
            if (steady::now() > deadline) {
                kill(tracer, SIGKILL);
                waitpid(tracer, &status, 0);
            }
            std::ifstream in(err);
            std::string first;
            std::getline(in, first);
            out.note = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "strace not installed"
                                                                       : "strace could not attach: " + first;
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ratio_figures_t f;
    bool ran = ratio_daemon_run(d, 0, n, in_flight, &f);
    kill(tracer, SIGINT);
    while (waitpid(tracer, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<std::pair<long, std::string>> calls;
    long total = 0;
    if (!ran) {
        out.note = "run under strace failed: " + f.error;
        return out;
    }
    if (!ratio_parse_strace(file, &calls, &total)) {
        out.note = "no strace summary";
        return out;
    }
    std::sort(calls.rbegin(), calls.rend());
    out.measured = true;
    out.per_request = (double)total / n;
    for (size_t i = 0; i < calls.size() && i < 5; i++) {
        char part[64];
        snprintf(part, sizeof(part), "%s%s %.2f", i ? ", " : "", calls[i].second.c_str(), (double)calls[i].first / n);
        out.top += part;
    }
    return out;
}

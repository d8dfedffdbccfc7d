// zeb-zudid-gate-ratios: nginx serving a static file to C keep-alive clients
// (wrk), three ways side by side in rounds: alone; with auth_request to a
// location that answers 200 at once (the mechanism's own cost); with
// auth_request to zeb-zudid-gate, its daemon and the zero-cost ICAP server.
// Prints the medians, the ratios and the CPU per request of gate and daemon.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "ratios_server.h"

namespace {

constexpr const char* NGINX_BIN = "/usr/sbin/nginx";
constexpr const char* WRK_BIN = "/usr/bin/wrk";

struct options_t {
    int rounds = 3;
    int seconds = 5;
    int clients = 16;
    int workers = 1;           // nginx worker processes
    int threads = 1;           // wrk threads
    bool unix_socket = false;  // nginx reaches the gate over a Unix socket
    int trivial_port = 0;
    std::string gate = ZZ_BINARY_DIR "/zeb-zudid-gate";
};

struct way_t {
    explicit way_t(const char* n) : name(n) {}
    const char* name;
    int port = 0;
    std::vector<double> rate, p50_ms, p99_ms, gate_us, daemon_us, nginx_us, icap_us;
};

long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, (sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (sockaddr*)&a, &len) == 0) {
        port = ntohs(a.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// Starts argv with stdout and stderr to log_path, in a process group of its own.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        _exit(127);
    }
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execv(args[0], args.data());
    _exit(127);
}

void stop(pid_t pid)
{
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    long end = now_ms() + 10000;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (now_ms() > end) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        usleep(20000);
    }
}

// CPU time of a process in microseconds (schedstat: nanoseconds on the CPU).
double cpu_us(pid_t pid)
{
    if (pid <= 0) {
        return 0;
    }
    std::string s = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    std::from_chars(s.data(), s.data() + s.size(), ns);
    return ns / 1000.0;
}

// One wrk run: requests per second and the 50% / 99% latency. False when a
// response was not 2xx/3xx or wrk failed (*why says which).
bool run_wrk(const options_t& o, int port, int seconds, const std::string& dir, double* rate, double* p50, double* p99,
             long* requests, std::string* why)
{
    std::string log = dir + "/wrk.out";
    pid_t pid = spawn(
        {WRK_BIN, "-t" + std::to_string(o.threads), "-c" + std::to_string(o.clients),
         "-d" + std::to_string(seconds) + "s", "--latency", "http://127.0.0.1:" + std::to_string(port) + "/file.html"},
        log);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string out = read_file(log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.find("Non-2xx or 3xx") != std::string::npos ||
        out.find("Socket errors") != std::string::npos) {
        *why = "wrk: " + out;
        return false;
    }
    size_t dist = out.find("Latency Distribution");
    auto number_after = [&](const std::string& key, double* v) {
        size_t at = out.find(key, key.back() == '%' && dist != std::string::npos ? dist : 0);
        if (at == std::string::npos) {
            return false;
        }
        at = out.find_first_not_of(' ', at + key.size());
        const char* end = out.data() + out.size();
        auto r = std::from_chars(out.data() + at, end, *v);
        if (r.ec != std::errc()) {
            return false;
        }
        // Latencies come as 1.23ms, 456.00us or 1.20s.
        if (strncmp(r.ptr, "us", 2) == 0) {
            *v /= 1000.0;
        } else if (r.ptr[0] == 's') {
            *v *= 1000.0;
        }
        return true;
    };
    double req = 0;
    size_t line = out.find(" requests in ");
    if (line != std::string::npos) {
        size_t start = out.rfind('\n', line) + 1;
        std::from_chars(out.data() + out.find_first_not_of(' ', start), out.data() + line, req);
    }
    *requests = (long)req;
    if (!number_after("Requests/sec:", rate) || !number_after("50%", p50) || !number_after("99%", p99)) {
        *why = "cannot read wrk's output: " + out;
        return false;
    }
    return true;
}

std::string nginx_conf(const options_t& o, const std::string& dir, const std::string& gate_at,
                       const std::vector<way_t>& ways)
{
    const std::string& d = dir;
    std::string c = "daemon off;\nuser root;\nworker_processes " + std::to_string(o.workers) + ";\npid " + d +
                    "/nginx.pid;\nerror_log " + d +
                    "/nginx-error.log error;\nevents { worker_connections 1024; }\n"
                    "http {\naccess_log off;\nclient_body_temp_path " +
                    d + "/tmp;\nproxy_temp_path " + d + "/tmp;\nfastcgi_temp_path " + d + "/tmp;\nuwsgi_temp_path " +
                    d + "/tmp;\nscgi_temp_path " + d + "/tmp;\nkeepalive_requests 1000000;\n";
    c += "upstream zeb_zudid_gate {\n server " + gate_at + ";\n keepalive 32;\n}\n";
    // alone
    c += "server {\n listen 127.0.0.1:" + std::to_string(ways[0].port) + ";\n root " + d + "/www;\n}\n";
    // auth_request to a location answering 200 at once
    c += "server {\n listen 127.0.0.1:" + std::to_string(ways[1].port) + ";\n root " + d +
         "/www;\n location / { auth_request /_ok; }\n location = /_ok { internal; return 200; }\n}\n";
    // auth_request proxied to a server that answers 200 at once: the floor of
    // any forward-auth service that nginx reaches over a connection
    c += "upstream trivial_auth {\n server 127.0.0.1:" + std::to_string(o.trivial_port) + ";\n keepalive 32;\n}\n";
    c += "server {\n listen 127.0.0.1:" + std::to_string(o.trivial_port) + ";\n location / { return 200; }\n}\n";
    c += "server {\n listen 127.0.0.1:" + std::to_string(ways[3].port) + ";\n root " + d +
         "/www;\n location / { auth_request /_ok; }\n location = /_ok {\n  internal;\n  proxy_pass "
         "http://trivial_auth;\n"
         "  proxy_http_version 1.1;\n  proxy_set_header Connection \"\";\n  proxy_pass_request_body off;\n"
         "  proxy_set_header Content-Length \"\";\n }\n}\n";
    // auth_request to the gate, as examples/gate/nginx.conf asks it
    c += "server {\n listen 127.0.0.1:" + std::to_string(ways[2].port) + ";\n root " + d +
         "/www;\n location / {\n  auth_request /_zudid_check;\n }\n"
         " location = /_zudid_check {\n  internal;\n  proxy_pass http://zeb_zudid_gate/auth/nginx;\n"
         "  proxy_http_version 1.1;\n  proxy_set_header Connection \"\";\n  proxy_pass_request_body off;\n"
         "  proxy_set_header Content-Length \"\";\n  proxy_set_header Host $host;\n"
         "  proxy_set_header X-Forwarded-Host $host;\n  proxy_set_header X-Forwarded-Port $server_port;\n"
         "  proxy_set_header X-Original-URI $request_uri;\n"
         "  proxy_set_header X-Original-Method $request_method;\n  proxy_set_header X-Forwarded-Proto $scheme;\n"
         "  proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n }\n}\n";
    return c + "}\n";
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool parse_args(int argc, char** argv, options_t* o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--unix") {
            o->unix_socket = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        std::string v = argv[++i];
        int n = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        bool number = r.ec == std::errc() && r.ptr == v.data() + v.size() && n > 0;
        if (a == "--gate") {
            o->gate = v;
        } else if (!number) {  // NOLINT(bugprone-branch-clone): a bad number, apart from an unknown option
            return false;
        } else if (a == "--rounds") {
            o->rounds = n;
        } else if (a == "--seconds") {
            o->seconds = n;
        } else if (a == "--clients") {
            o->clients = n;
        } else if (a == "--workers") {
            o->workers = n;
        } else if (a == "--threads") {
            o->threads = n;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    options_t o;
    if (!parse_args(argc, argv, &o)) {
        fprintf(stderr,
                "usage: zeb-zudid-gate-ratios [--rounds R] [--seconds S] [--clients C] [--workers W] "
                "[--threads T] [--unix] [--gate PATH]\n");
        return 2;
    }
    if (access(NGINX_BIN, X_OK) != 0 || access(WRK_BIN, X_OK) != 0) {
        fprintf(stderr, "needs nginx and wrk: apt-get install nginx wrk\n");
        return 1;
    }
    char tmpl[] = "/tmp/zz-gate-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 1;
    }
    std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/www");
    std::filesystem::create_directories(dir + "/tmp");
    // A small page, as a site's static files often are.
    write_file(dir + "/www/file.html", "<!doctype html><title>static</title>" + std::string(1000, 'x') + "\n");

    zc_server_t zc;
    if (zc_server_start(&zc) != 0) {
        fprintf(stderr, "cannot start the zero-cost ICAP server\n");
        return 1;
    }
    write_file(dir + "/zudid.conf", "main_used_icapfilter on\nicap_trace_mask fatal\nicap_servers 127.0.0.1 " +
                                        std::to_string(zc.port) + " reqmod 64 0 1 off off 0 off off off\n");
    setenv("ZEB_ZUDID_TRACE_DIR", dir.c_str(), 1);
    setenv("ZEB_ZUDID_MAIL_LOG", (dir + "/mail_log").c_str(), 1);
    std::string listen = o.unix_socket ? "unix:" + dir + "/gate.sock" : "127.0.0.1:" + std::to_string(free_port());
    pid_t gate = spawn({o.gate, "--listen", listen, dir + "/zudid.conf"}, dir + "/gate.log");
    std::vector<way_t> ways = {way_t("nginx alone"), way_t("auth_request to a 200 location"),
                               way_t("auth_request to the gate"), way_t("auth_request proxied to a 200 server")};
    o.trivial_port = free_port();
    for (way_t& w : ways) {
        w.port = free_port();
    }
    write_file(dir + "/nginx.conf", nginx_conf(o, dir, listen, ways));
    pid_t nginx =
        spawn({NGINX_BIN, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/nginx-error.log"}, dir + "/nginx.out");
    // The daemon's pid: the one child of the gate.
    pid_t daemon = -1;
    long end = now_ms() + 20000;
    while (daemon <= 0 && now_ms() < end) {
        std::string kids = read_file("/proc/" + std::to_string(gate) + "/task/" + std::to_string(gate) + "/children");
        std::from_chars(kids.data(), kids.data() + kids.size(), daemon);
        usleep(50000);
    }
    usleep(500000);
    // nginx's CPU is its workers' (the master only waits).
    std::vector<pid_t> workers;
    std::string kids = read_file("/proc/" + std::to_string(nginx) + "/task/" + std::to_string(nginx) + "/children");
    for (const char* p = kids.data(); p < kids.data() + kids.size();) {
        pid_t w = 0;
        auto r = std::from_chars(p, kids.data() + kids.size(), w);
        if (r.ec != std::errc()) {
            break;
        }
        workers.push_back(w);
        p = r.ptr + 1;
    }
    auto nginx_cpu = [&] {
        double sum = 0;
        for (pid_t w : workers) {
            sum += cpu_us(w);
        }
        return sum;
    };
    std::string why;
    long requests = 0;
    double rate, p50, p99;
    bool ok = daemon > 0;
    if (!ok) {
        why = "the gate did not start its daemon:\n" + read_file(dir + "/gate.log");
    }
    fprintf(stderr, "warm-up\n");
    for (way_t& w : ways) {
        ok = ok && run_wrk(o, w.port, 1, dir, &rate, &p50, &p99, &requests, &why);
    }
    for (int r = 0; ok && r < o.rounds; r++) {
        for (size_t i = 0; ok && i < ways.size(); i++) {
            way_t& w = ways[i];
            fprintf(stderr, "round %d: %s\n", r + 1, w.name);
            double g0 = cpu_us(gate), d0 = cpu_us(daemon), n0 = nginx_cpu(), z0 = cpu_us(zc.pid);
            ok = run_wrk(o, w.port, o.seconds, dir, &rate, &p50, &p99, &requests, &why);
            double g1 = cpu_us(gate), d1 = cpu_us(daemon), n1 = nginx_cpu(), z1 = cpu_us(zc.pid);
            if (requests > 0) {
                w.nginx_us.push_back((n1 - n0) / (double)requests);
            }
            w.rate.push_back(rate);
            w.p50_ms.push_back(p50);
            w.p99_ms.push_back(p99);
            if (i == 2 && requests > 0) {
                w.gate_us.push_back((g1 - g0) / (double)requests);
                w.daemon_us.push_back((d1 - d0) / (double)requests);
                w.icap_us.push_back((z1 - z0) / (double)requests);
            }
        }
    }
    stop(nginx);
    stop(gate);
    zc_server_stop(&zc);
    if (!ok) {
        fprintf(stderr, "%s\n", why.c_str());
        fprintf(stderr, "kept %s\n", dir.c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    printf(
        "zeb-zudid-gate-ratios: nginx static file (1 KB), %d keep-alive clients (wrk, %d thread), "
        "%d nginx worker(s), gate on %s, %d s per run, median of %d rounds, %ld cores\n\n",
        o.clients, o.threads, o.workers, o.unix_socket ? "a Unix socket" : "TCP", o.seconds, o.rounds,
        sysconf(_SC_NPROCESSORS_ONLN));
    printf(
        "| way | req/s | p50 ms | p99 ms | nginx CPU µs/req | gate CPU µs/req | daemon CPU µs/req | "
        "ICAP server CPU µs/req |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const way_t& w : ways) {
        printf("| %s | %.0f | %.2f | %.2f | %.1f |", w.name, median(w.rate), median(w.p50_ms), median(w.p99_ms),
               median(w.nginx_us));
        if (w.gate_us.empty()) {
            printf(" | | |\n");
        } else {
            printf(" %.1f | %.1f | %.1f |\n", median(w.gate_us), median(w.daemon_us), median(w.icap_us));
        }
    }
    std::vector<double> chain, mech, floor, over_floor;
    for (int r = 0; r < o.rounds; r++) {
        chain.push_back(ways[2].rate[r] / ways[1].rate[r]);
        mech.push_back(ways[1].rate[r] / ways[0].rate[r]);
        floor.push_back(ways[3].rate[r] / ways[1].rate[r]);
        over_floor.push_back(ways[2].rate[r] / ways[3].rate[r]);
    }
    double ratio = median(chain);
    double cpu = median(ways[2].gate_us) / std::max(median(ways[2].daemon_us), 1e-9);
    printf("\nauth_request to a 200 location / alone: %.2f\n", median(mech));
    printf("auth_request proxied to a 200 server / to a 200 location: %.2f\n", median(floor));
    printf("gate chain / proxied to a 200 server: %.2f\n", median(over_floor));
    bool g1 = ratio >= 0.7, g2 = cpu <= 1.0;
    printf("%s  gate chain / 200 location: %.2f (goal >= 0.70)\n", g1 ? "PASS" : "FAIL", ratio);
    printf("%s  gate CPU / daemon CPU per request: %.2f (goal <= 1.00)\n", g2 ? "PASS" : "FAIL", cpu);
    return 0;
}

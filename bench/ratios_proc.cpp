#include "ratios_proc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

long rp_now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

std::string rp_read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool rp_write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int rp_free_port()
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

pid_t rp_spawn(const std::vector<std::string>& argv, const std::string& log_path)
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

void rp_stop(pid_t pid)
{
    if (pid <= 0) {
        return;
    }
    kill(pid, SIGTERM);
    long end = rp_now_ms() + 10000;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (rp_now_ms() > end) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return;
        }
        usleep(20000);
    }
}

double rp_cpu_us(pid_t pid)
{
    if (pid <= 0) {
        return 0;
    }
    std::string s = rp_read_file("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    std::from_chars(s.data(), s.data() + s.size(), ns);
    return ns / 1000.0;
}

double rp_stat_cpu_us(pid_t pid)
{
    if (pid <= 0) {
        return 0;
    }
    std::string s = rp_read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces: count the fields after its ')'.
    size_t at = s.rfind(')');
    if (at == std::string::npos) {
        return 0;
    }
    const char* p = s.data() + at + 1;
    const char* end = s.data() + s.size();
    long utime = 0, stime = 0;
    // Fields 3 (state) to 13 come first; utime and stime are 14 and 15.
    for (int field = 3; field <= 15 && p < end; field++) {
        while (p < end && *p == ' ') {
            p++;
        }
        const char* word = p;
        while (p < end && *p != ' ') {
            p++;
        }
        if (field == 14) {
            std::from_chars(word, p, utime);
        } else if (field == 15) {
            std::from_chars(word, p, stime);
        }
    }
    return (double)(utime + stime) * 1e6 / (double)sysconf(_SC_CLK_TCK);
}

std::vector<pid_t> rp_children(pid_t pid)
{
    std::vector<pid_t> kids;
    std::string s = rp_read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (const char* p = s.data(); p < s.data() + s.size();) {
        pid_t k = 0;
        auto r = std::from_chars(p, s.data() + s.size(), k);
        if (r.ec != std::errc()) {
            break;
        }
        kids.push_back(k);
        p = r.ptr + 1;
    }
    return kids;
}

bool rp_wait_port(int port, int timeout_ms)
{
    long end = rp_now_ms() + timeout_ms;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        bool ok = fd >= 0 && connect(fd, (sockaddr*)&a, sizeof a) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (ok) {
            return true;
        }
        if (rp_now_ms() >= end) {
            return false;
        }
        usleep(50000);
    }
}

double rp_median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool rp_run_wrk(const rp_wrk_t& w, rp_wrk_result_t* r, std::string* why)
{
    std::string log = w.dir + "/wrk.out";
    pid_t pid = rp_spawn(
        {RP_WRK_BIN, "-t" + std::to_string(w.threads), "-c" + std::to_string(w.clients),
         "-d" + std::to_string(w.seconds) + "s", "--latency", "http://127.0.0.1:" + std::to_string(w.port) + w.path},
        log);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    r->cpu_us =
        (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    std::string out = rp_read_file(log);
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
        auto res = std::from_chars(out.data() + at, end, *v);
        if (res.ec != std::errc()) {
            return false;
        }
        // Latencies come as 1.23ms, 456.00us or 1.20s.
        if (strncmp(res.ptr, "us", 2) == 0) {
            *v /= 1000.0;
        } else if (res.ptr[0] == 's') {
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
    r->requests = (long)req;
    if (!number_after("Requests/sec:", &r->rate) || !number_after("50%", &r->p50_ms) ||
        !number_after("99%", &r->p99_ms)) {
        *why = "cannot read wrk's output: " + out;
        return false;
    }
    return true;
}

bool rp_warm_up(rp_wrk_t run, const std::vector<int>& ports, std::string* why)
{
    rp_wrk_result_t res;
    run.seconds = 1;
    for (int port : ports) {
        run.port = port;
        if (!rp_run_wrk(run, &res, why)) {
            return false;
        }
    }
    return true;
}

bool rp_bench_start(const char* name, rp_bench_t* b)
{
    std::string tmpl = std::string("/tmp/zz-") + name + "-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        return false;
    }
    b->dir = tmpl;
    const std::string& dir = b->dir;
    std::filesystem::create_directories(dir + "/www");
    std::filesystem::create_directories(dir + "/tmp");
    // A small page, as a site's static files often are.
    rp_write_file(dir + "/www/file.html", "<!doctype html><title>static</title>" + std::string(1000, 'x') + "\n");

    if (zc_server_start(&b->zc) != 0) {
        fprintf(stderr, "cannot start the zero-cost ICAP server\n");
        return false;
    }
    rp_write_file(dir + "/zudid.conf", "main_used_icapfilter on\nicap_trace_mask fatal\nicap_servers 127.0.0.1 " +
                                           std::to_string(b->zc.port) + " reqmod 64 0 1 off off 0 off off off\n");
    setenv("ZEB_ZUDID_TRACE_DIR", dir.c_str(), 1);
    setenv("ZEB_ZUDID_MAIL_LOG", (dir + "/mail_log").c_str(), 1);
    return true;
}

bool rp_bench_end(rp_bench_t* b, bool ok, const std::string& why)
{
    zc_server_stop(&b->zc);
    if (!ok) {
        fprintf(stderr, "%s\nkept %s\n", why.c_str(), b->dir.c_str());
        return false;
    }
    std::error_code ec;
    std::filesystem::remove_all(b->dir, ec);
    return true;
}

std::string rp_nginx_head(const std::string& dir, int workers, const std::string& gate_at)
{
    const std::string& d = dir;
    return "daemon off;\nuser root;\nworker_processes " + std::to_string(workers) + ";\npid " + d +
           "/nginx.pid;\nerror_log " + d +
           "/nginx-error.log error;\nevents { worker_connections 1024; }\n"
           "http {\naccess_log off;\nclient_body_temp_path " +
           d + "/tmp;\nproxy_temp_path " + d + "/tmp;\nfastcgi_temp_path " + d + "/tmp;\nuwsgi_temp_path " + d +
           "/tmp;\nscgi_temp_path " + d + "/tmp;\nkeepalive_requests 1000000;\n" +
           "upstream zeb_zudid_gate {\n server " + gate_at + ";\n keepalive 32;\n}\n";
}

std::string rp_nginx_gate_server(const std::string& dir, int port)
{
    return "server {\n listen 127.0.0.1:" + std::to_string(port) + ";\n root " + dir +
           "/www;\n location / {\n  auth_request /_zudid_check;\n }\n"
           " location = /_zudid_check {\n  internal;\n  proxy_pass http://zeb_zudid_gate/auth/nginx;\n"
           "  proxy_http_version 1.1;\n  proxy_set_header Connection \"\";\n  proxy_pass_request_body off;\n"
           "  proxy_set_header Content-Length \"\";\n  proxy_set_header Host $host;\n"
           "  proxy_set_header X-Forwarded-Host $host;\n  proxy_set_header X-Forwarded-Port $server_port;\n"
           "  proxy_set_header X-Original-URI $request_uri;\n"
           "  proxy_set_header X-Original-Method $request_method;\n  proxy_set_header X-Forwarded-Proto $scheme;\n"
           "  proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n }\n}\n";
}

pid_t rp_spawn_nginx(const std::string& dir)
{
    return rp_spawn({RP_NGINX_BIN, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/nginx-error.log"},
                    dir + "/nginx.out");
}

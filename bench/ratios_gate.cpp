// zeb-zudid-gate-ratios: nginx serving a static file to C keep-alive clients
// (wrk), three ways side by side in rounds: alone; with auth_request to a
// location that answers 200 at once (the mechanism's own cost); with
// auth_request to zeb-zudid-gate, its daemon and the zero-cost ICAP server.
// Prints the medians, the ratios and the CPU per request of gate and daemon.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "ratios_proc.h"
#include "ratios_server.h"

namespace {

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

std::string nginx_conf(const options_t& o, const std::string& dir, const std::string& gate_at,
                       const std::vector<way_t>& ways)
{
    const std::string& d = dir;
    std::string c = rp_nginx_head(dir, o.workers, gate_at);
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
    c += rp_nginx_gate_server(dir, ways[2].port);
    return c + "}\n";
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
    if (access(RP_NGINX_BIN, X_OK) != 0 || access(RP_WRK_BIN, X_OK) != 0) {
        fprintf(stderr, "needs nginx and wrk: apt-get install nginx wrk\n");
        return 1;
    }
    rp_bench_t bench;
    if (!rp_bench_start("gate", &bench)) {
        return 1;
    }
    const std::string& dir = bench.dir;
    std::string listen = o.unix_socket ? "unix:" + dir + "/gate.sock" : "127.0.0.1:" + std::to_string(rp_free_port());
    pid_t gate = rp_spawn({o.gate, "--listen", listen, dir + "/zudid.conf"}, dir + "/gate.log");
    std::vector<way_t> ways = {way_t("nginx alone"), way_t("auth_request to a 200 location"),
                               way_t("auth_request to the gate"), way_t("auth_request proxied to a 200 server")};
    o.trivial_port = rp_free_port();
    for (way_t& w : ways) {
        w.port = rp_free_port();
    }
    rp_write_file(dir + "/nginx.conf", nginx_conf(o, dir, listen, ways));
    pid_t nginx = rp_spawn_nginx(dir);
    // The daemon's pid: the one child of the gate.
    pid_t daemon = -1;
    long end = rp_now_ms() + 20000;
    while (daemon <= 0 && rp_now_ms() < end) {
        std::vector<pid_t> kids = rp_children(gate);
        daemon = kids.empty() ? -1 : kids[0];
        usleep(50000);
    }
    usleep(500000);
    // nginx's CPU is its workers' (the master only waits).
    std::vector<pid_t> workers = rp_children(nginx);
    auto nginx_cpu = [&] {
        double sum = 0;
        for (pid_t w : workers) {
            sum += rp_cpu_us(w);
        }
        return sum;
    };
    std::string why;
    rp_wrk_t run;
    run.threads = o.threads;
    run.clients = o.clients;
    run.dir = dir;
    bool ok = daemon > 0;
    if (!ok) {
        why = "the gate did not start its daemon:\n" + rp_read_file(dir + "/gate.log");
    }
    std::vector<int> ports;
    ports.reserve(ways.size());
    for (const way_t& w : ways) {
        ports.push_back(w.port);
    }
    fprintf(stderr, "warm-up\n");
    ok = ok && rp_warm_up(run, ports, &why);
    rp_wrk_result_t res;
    for (int r = 0; ok && r < o.rounds; r++) {
        for (size_t i = 0; ok && i < ways.size(); i++) {
            way_t& w = ways[i];
            fprintf(stderr, "round %d: %s\n", r + 1, w.name);
            double g0 = rp_cpu_us(gate), d0 = rp_cpu_us(daemon), n0 = nginx_cpu(), z0 = rp_cpu_us(bench.zc.pid);
            run.port = w.port;
            run.seconds = o.seconds;
            ok = rp_run_wrk(run, &res, &why);
            long requests = res.requests;
            double g1 = rp_cpu_us(gate), d1 = rp_cpu_us(daemon), n1 = nginx_cpu(), z1 = rp_cpu_us(bench.zc.pid);
            if (requests > 0) {
                w.nginx_us.push_back((n1 - n0) / (double)requests);
            }
            w.rate.push_back(res.rate);
            w.p50_ms.push_back(res.p50_ms);
            w.p99_ms.push_back(res.p99_ms);
            if (i == 2 && requests > 0) {
                w.gate_us.push_back((g1 - g0) / (double)requests);
                w.daemon_us.push_back((d1 - d0) / (double)requests);
                w.icap_us.push_back((z1 - z0) / (double)requests);
            }
        }
    }
    rp_stop(nginx);
    rp_stop(gate);
    if (!rp_bench_end(&bench, ok, why)) {
        return 1;
    }

    printf(
        "zeb-zudid-gate-ratios: nginx static file (1 KB), %d keep-alive clients (wrk, %d thread), "
        "%d nginx worker(s), gate on %s, %d s per run, median of %d rounds, %ld cores\n\n",
        o.clients, o.threads, o.workers, o.unix_socket ? "a Unix socket" : "TCP", o.seconds, o.rounds,
        sysconf(_SC_NPROCESSORS_ONLN));
    printf(
        "| way | req/s | p50 ms | p99 ms | nginx CPU µs/req | gate CPU µs/req | daemon CPU µs/req | "
        "ICAP server CPU µs/req |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const way_t& w : ways) {
        printf("| %s | %.0f | %.2f | %.2f | %.1f |", w.name, rp_median(w.rate), rp_median(w.p50_ms),
               rp_median(w.p99_ms), rp_median(w.nginx_us));
        if (w.gate_us.empty()) {
            printf(" | | |\n");
        } else {
            printf(" %.1f | %.1f | %.1f |\n", rp_median(w.gate_us), rp_median(w.daemon_us), rp_median(w.icap_us));
        }
    }
    std::vector<double> chain, mech, floor, over_floor;
    for (int r = 0; r < o.rounds; r++) {
        chain.push_back(ways[2].rate[r] / ways[1].rate[r]);
        mech.push_back(ways[1].rate[r] / ways[0].rate[r]);
        floor.push_back(ways[3].rate[r] / ways[1].rate[r]);
        over_floor.push_back(ways[2].rate[r] / ways[3].rate[r]);
    }
    double ratio = rp_median(chain);
    double cpu = rp_median(ways[2].gate_us) / std::max(rp_median(ways[2].daemon_us), 1e-9);
    printf("\nauth_request to a 200 location / alone: %.2f\n", rp_median(mech));
    printf("auth_request proxied to a 200 server / to a 200 location: %.2f\n", rp_median(floor));
    printf("gate chain / proxied to a 200 server: %.2f\n", rp_median(over_floor));
    bool g1 = ratio >= 0.7, g2 = cpu <= 1.0;
    printf("%s  gate chain / 200 location: %.2f (goal >= 0.70)\n", g1 ? "PASS" : "FAIL", ratio);
    printf("%s  gate CPU / daemon CPU per request: %.2f (goal <= 1.00)\n", g2 ? "PASS" : "FAIL", cpu);
    return 0;
}

// zeb-zudid-spoe-ratios: HAProxy (one thread) serving a small file itself to C
// keep-alive clients (wrk), three ways side by side in rounds: alone; with
// SPOE to an agent that allows at once (the mechanism's own cost); with SPOE
// to zeb-zudid-gate, its daemon and the zero-cost ICAP server. In the same
// rounds nginx asks the same gate over HTTP (auth_request), so the gate's CPU
// per check over SPOP and over HTTP are measured side by side.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "ratios_proc.h"
#include "ratios_server.h"

namespace {

constexpr const char* HAPROXY_BIN = "/usr/sbin/haproxy";

struct options_t {
    int rounds = 3;
    int seconds = 5;
    int clients = 16;
    int threads = 1;       // wrk threads
    bool no_gate = false;  // only HAProxy alone and the allow-at-once agent
    std::string gate = ZZ_BINARY_DIR "/zeb-zudid-gate";
    std::string agent = ZZ_BINARY_DIR "/bench/zeb-zudid-spop-allow";
};

// The processes whose CPU a run charges, in the table's order.
enum proc_t { P_HAPROXY, P_NGINX, P_AGENT, P_GATE, P_DAEMON, P_ICAP, P_WRK, P_COUNT };
const char* const PROC_NAMES[P_COUNT] = {"haproxy", "nginx", "allow agent", "gate", "daemon", "ICAP server", "wrk"};

struct way_t {
    explicit way_t(const char* n) : name(n) {}
    const char* name;
    int port = 0;
    std::vector<double> rate, p50_ms, p99_ms;
    std::array<std::vector<double>, P_COUNT> cpu;  // µs per request, per round
};

// One frontend serving the file, its requests checked by the SPOE engine
// engine first (none: alone). Anything but an allow verdict is a 503, which
// wrk counts as a failure.
std::string haproxy_frontend(const std::string& dir, const char* name, int port, const char* engine)
{
    std::string c = "frontend " + std::string(name) + "\n bind 127.0.0.1:" + std::to_string(port) + "\n";
    if (engine != nullptr) {
        c += " filter spoe engine " + std::string(engine) + " config " + dir + "/spoe.conf\n";
        c += " http-request return status 503 unless { var(txn.zz.verdict) -m str allow }\n";
    }
    return c + " http-request return status 200 content-type text/html file " + dir + "/www/file.html\n";
}

std::string haproxy_conf(const std::string& dir, const std::vector<way_t>& ways, int agent_port, int spop_port)
{
    std::string c =
        "global\n nbthread 1\n maxconn 4096\n"
        "defaults\n mode http\n timeout connect 5s\n timeout client 30s\n timeout server 30s\n"
        " http-reuse always\n";
    c += haproxy_frontend(dir, "alone", ways[0].port, nullptr);
    c += haproxy_frontend(dir, "allow", ways[1].port, "allow");
    if (ways.size() > 2) {
        c += haproxy_frontend(dir, "gate", ways[2].port, "gate");
    }
    c +=
        "backend allow_agent\n mode tcp\n timeout server 1m\n server a1 127.0.0.1:" + std::to_string(agent_port) + "\n";
    c += "backend gate_agent\n mode tcp\n timeout server 1m\n server g1 127.0.0.1:" + std::to_string(spop_port) + "\n";
    return c;
}

// Two engines of the same message (the example's arguments), one per agent.
std::string spoe_conf()
{
    std::string c;
    for (const char* engine : {"allow", "gate"}) {
        c += "[" + std::string(engine) + "]\nspoe-agent " + engine + "-agent\n messages check-request\n" +
             " option var-prefix zz\n timeout hello 2s\n timeout idle 30s\n timeout processing 8s\n" + " use-backend " +
             engine + "_agent\n" +
             "spoe-message check-request\n args method=method host=req.hdr(host) path=pathq ssl=ssl_fc src=src\n"
             " event on-frontend-http-request\n";
    }
    return c;
}

// nginx asking the gate as examples/gate/nginx.conf does.
std::string nginx_conf(const std::string& dir, int port, int gate_port)
{
    return rp_nginx_head(dir, 1, "127.0.0.1:" + std::to_string(gate_port)) + rp_nginx_gate_server(dir, port) + "}\n";
}

bool parse_args(int argc, char** argv, options_t* o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--no-gate") {
            o->no_gate = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        std::string v = argv[++i];
        if (a == "--gate") {
            o->gate = v;
            continue;
        }
        int n = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), n);
        if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n <= 0) {
            return false;
        }
        if (a == "--rounds") {
            o->rounds = n;
        } else if (a == "--seconds") {
            o->seconds = n;
        } else if (a == "--clients") {
            o->clients = n;
        } else if (a == "--threads") {
            o->threads = n;
        } else {
            return false;
        }
    }
    return true;
}

// Reads the allow agent's "port N" line. 0 when it did not come.
int agent_port(const std::string& log)
{
    long end = rp_now_ms() + 10000;
    while (rp_now_ms() < end) {
        std::string out = rp_read_file(log);
        if (out.rfind("port ", 0) == 0 && out.find('\n') != std::string::npos) {
            int port = 0;
            std::from_chars(out.data() + 5, out.data() + out.size(), port);
            return port;
        }
        usleep(20000);
    }
    return 0;
}

void print_table(const options_t& o, const std::vector<way_t>& ways)
{
    printf(
        "zeb-zudid-spoe-ratios: HAProxy (nbthread 1) serving a 1 KB file itself, %d keep-alive clients (wrk, %d "
        "thread), %d s per run, median of %d rounds, %ld cores\n\n",
        o.clients, o.threads, o.seconds, o.rounds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("| way | req/s | p50 ms | p99 ms |");
    for (const char* p : PROC_NAMES) {
        printf(" %s CPU µs/req |", p);
    }
    printf("\n|---|---:|---:|---:|");
    for (int p = 0; p < P_COUNT; p++) {
        printf("---:|");
    }
    printf("\n");
    for (const way_t& w : ways) {
        printf("| %s | %.0f | %.2f | %.2f |", w.name, rp_median(w.rate), rp_median(w.p50_ms), rp_median(w.p99_ms));
        for (const std::vector<double>& cpu : w.cpu) {
            if (cpu.empty()) {
                printf(" |");
            } else {
                printf(" %.1f |", rp_median(cpu));
            }
        }
        printf("\n");
    }
}

// The ratio of two ways' rates, the median of the per-round ratios.
double rate_ratio(const way_t& a, const way_t& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.rate.size() && i < b.rate.size(); i++) {
        r.push_back(a.rate[i] / b.rate[i]);
    }
    return rp_median(r);
}

}  // namespace

int main(int argc, char** argv)
{
    options_t o;
    if (!parse_args(argc, argv, &o)) {
        fprintf(stderr,
                "usage: zeb-zudid-spoe-ratios [--rounds R] [--seconds S] [--clients C] [--threads T] [--gate PATH] "
                "[--no-gate]\n");
        return 2;
    }
    for (const char* bin : {HAPROXY_BIN, RP_NGINX_BIN, RP_WRK_BIN}) {
        if (access(bin, X_OK) != 0) {
            fprintf(stderr, "needs %s: apt-get install haproxy nginx wrk\n", bin);
            return 1;
        }
    }
    rp_bench_t bench;
    if (!rp_bench_start("spoe", &bench)) {
        return 1;
    }
    const std::string& dir = bench.dir;
    int http_port = rp_free_port(), spop_port = rp_free_port();
    pid_t gate = o.no_gate ? -1
                           : rp_spawn({o.gate, "--listen", "127.0.0.1:" + std::to_string(http_port), "--spoe-listen",
                                       "127.0.0.1:" + std::to_string(spop_port), dir + "/zudid.conf"},
                                      dir + "/gate.log");
    pid_t agent = rp_spawn({o.agent}, dir + "/agent.log");
    std::vector<way_t> ways = {way_t("HAProxy alone"), way_t("SPOE, agent allows at once"), way_t("SPOE to the gate"),
                               way_t("nginx, auth_request to the gate")};
    if (o.no_gate) {
        ways.erase(ways.begin() + 2, ways.end());
    }
    for (way_t& w : ways) {
        w.port = rp_free_port();
    }
    int allow_port = agent_port(dir + "/agent.log");
    rp_write_file(dir + "/spoe.conf", spoe_conf());
    rp_write_file(dir + "/haproxy.cfg", haproxy_conf(dir, ways, allow_port, spop_port));
    if (!o.no_gate) {
        rp_write_file(dir + "/nginx.conf", nginx_conf(dir, ways[3].port, http_port));
    }
    pid_t haproxy = rp_spawn({HAPROXY_BIN, "-db", "-f", dir + "/haproxy.cfg"}, dir + "/haproxy.log");
    pid_t nginx = o.no_gate ? -1 : rp_spawn_nginx(dir);

    std::string why;
    bool ok = allow_port > 0 && (o.no_gate || (rp_wait_port(http_port, 30000) && rp_wait_port(spop_port, 5000)));
    if (!ok) {
        why = "the gate or the allow agent did not listen:\n" + rp_read_file(dir + "/gate.log") +
              rp_read_file(dir + "/agent.log");
    }
    for (const way_t& w : ways) {
        if (ok && !rp_wait_port(w.port, 10000)) {
            ok = false;
            why = std::string(w.name) + " does not listen:\n" + rp_read_file(dir + "/haproxy.log") +
                  rp_read_file(dir + "/nginx-error.log");
        }
    }
    std::vector<pid_t> kids = o.no_gate ? std::vector<pid_t>() : rp_children(gate);
    pid_t daemon = kids.empty() ? -1 : kids[0];
    std::vector<pid_t> nginx_workers = o.no_gate ? std::vector<pid_t>() : rp_children(nginx);  // the master only waits
    auto sample = [&](double* cpu) {
        cpu[P_HAPROXY] = rp_stat_cpu_us(haproxy);
        cpu[P_NGINX] = 0;
        for (pid_t w : nginx_workers) {
            cpu[P_NGINX] += rp_stat_cpu_us(w);
        }
        cpu[P_AGENT] = rp_stat_cpu_us(agent);
        cpu[P_GATE] = rp_stat_cpu_us(gate);
        cpu[P_DAEMON] = rp_stat_cpu_us(daemon);
        cpu[P_ICAP] = rp_stat_cpu_us(bench.zc.pid);
        cpu[P_WRK] = 0;
    };
    // Which processes each way charges.
    const std::vector<std::vector<int>> charged = {{P_HAPROXY, P_WRK},
                                                   {P_HAPROXY, P_AGENT, P_WRK},
                                                   {P_HAPROXY, P_GATE, P_DAEMON, P_ICAP, P_WRK},
                                                   {P_NGINX, P_GATE, P_DAEMON, P_ICAP, P_WRK}};
    rp_wrk_t run;
    run.threads = o.threads;
    run.clients = o.clients;
    run.dir = dir;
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
            double before[P_COUNT], after[P_COUNT];
            sample(before);
            run.port = w.port;
            run.seconds = o.seconds;
            ok = rp_run_wrk(run, &res, &why);
            sample(after);
            after[P_WRK] = res.cpu_us;
            if (!ok || res.requests <= 0) {
                break;
            }
            w.rate.push_back(res.rate);
            w.p50_ms.push_back(res.p50_ms);
            w.p99_ms.push_back(res.p99_ms);
            for (int p : charged[i]) {
                w.cpu[p].push_back((after[p] - before[p]) / (double)res.requests);
            }
        }
    }
    rp_stop(haproxy);
    rp_stop(nginx);
    rp_stop(agent);
    rp_stop(gate);
    if (!rp_bench_end(&bench, ok, why)) {
        return 1;
    }

    print_table(o, ways);
    double allow_ratio = rate_ratio(ways[1], ways[0]);
    if (o.no_gate) {
        printf("\n%s  SPOE, allow at once / alone: %.2f (goal >= 0.90)\n", allow_ratio >= 0.9 ? "PASS" : "FAIL",
               allow_ratio);
        return 0;
    }
    double spop_us = rp_median(ways[2].cpu[P_GATE]), http_us = rp_median(ways[3].cpu[P_GATE]);
    printf("\nSPOE to the gate / alone: %.2f\n", rate_ratio(ways[2], ways[0]));
    printf("SPOE to the gate / allow at once: %.2f\n", rate_ratio(ways[2], ways[1]));
    printf("gate CPU per check, SPOP %.1f µs / HTTP from nginx %.1f µs\n", spop_us, http_us);
    bool g1 = allow_ratio >= 0.9, g2 = spop_us <= http_us;
    printf("%s  SPOE, allow at once / alone: %.2f (goal >= 0.90)\n", g1 ? "PASS" : "FAIL", allow_ratio);
    printf("%s  gate CPU per check, SPOP / HTTP: %.2f (goal <= 1.00)\n", g2 ? "PASS" : "FAIL",
           spop_us / std::max(http_us, 1e-9));
    return 0;
}

// Micro-benchmarks of the hot paths, in process: request intake, the receive path
// through a socket pair, ICAP reply head parsing, response rewriting and a trace
// call that is masked off. The whole-daemon run is in daemon_bench.cpp.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "daemon/daemon.h"
#include "icap/stats.h"
#include "parent/parent_client.h"

namespace {

const char kGetHead[] =
    "GET http://www.example.com/index.html HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

const char kPostHead[] =
    "POST http://www.example.com/upload HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 10240\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// Request intake: one parent message to a queued REQMOD request (arg: body bytes).
void BM_MakeEvent(benchmark::State& state)
{
    bench_begin();
    g_main_used_ntlm = 1;
    if (!bench_filter_server("10.0.0.1", 1344, true, true)) {
        state.SkipWithError("server line refused");
        bench_end();
        return;
    }
    parent_request_t r;
    r.id = 1;
    r.username = "alice";
    r.dom = "CORP";
    r.http_text = state.range(0) == 0 ? kGetHead : kPostHead;
    r.body.assign(static_cast<size_t>(state.range(0)), 'x');
    std::string msg = parent_build_request(r);
    for (auto _ : state) {
        icap_event_t* e = icap_make_event(msg.data(), static_cast<int>(msg.size()));
        if (e == nullptr) {
            state.SkipWithError("intake refused the message");
            break;
        }
        bench_drop_event(e, &g_event_queue_w);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(msg.size()));
    bench_end();
}
BENCHMARK(BM_MakeEvent)->ArgName("body")->Arg(0)->Arg(10240);

std::string block_page_reply(size_t body_size)
{
    std::string http =
        "HTTP/1.1 403 Forbidden\r\nServer: filter\r\nContent-Type: text/html\r\n"
        "Content-Length: " +
        std::to_string(body_size) + "\r\nConnection: close\r\n\r\n";
    std::string body(body_size, 'b');
    char size_line[16];
    snprintf(size_line, sizeof(size_line), "%zx\r\n", body_size);
    std::string chunked = size_line + body + "\r\n0\r\n\r\n";
    return "ICAP/1.0 200 OK\r\nISTag: \"bench\"\r\nConnection: keep-alive\r\n"
           "Encapsulated: res-hdr=0, res-body=" +
           std::to_string(http.size()) + "\r\n\r\n" + http + chunked;
}

// A connection on one end of a socket pair, the test writing the server's side.
struct bench_conn_t {
    int peer = -1;
    icap_socket_t* sock = nullptr;

    bool open(icap_server_t* s)
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            return false;
        }
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        peer = fds[1];
        sock = icap_newsocket();
        sock->fd = fds[0];
        sock->server = s;
        sock->RequestWriteCheck = 1;
        icap_socket_lqin_all(sock);
        icap_socket_lqin(&s->sockets, sock);
        s->conn_num++;
        return true;
    }

    // A REQMOD request that has been written on the connection.
    void written_request(int http_version)
    {
        icap_event_t* e = icap_newevent();
        e->id = 1;
        e->status = EVT_REQMOD;
        e->http_version = http_version;
        e->server = sock->server;
        e->socket = sock;
        e->attempts = 1;
        icap_event_lqin_all(e);
        icap_event_lqin(&sock->events, e);
        sock->current++;
        sock->pipeline++;
    }

    void close_all()
    {
        if (sock != nullptr) {
            icap_socket_free(sock);
        }
        if (peer >= 0) {
            ::close(peer);
        }
    }
};

// Receive path: reply bytes on the socket to a reply record queued for the parent.
// Args: reply (0 a 204, 1 a 2 KB block page), client version (2 HTTP/1.0, 3 HTTP/1.1).
void BM_Receive(benchmark::State& state)
{
    bench_begin();
    if (!bench_filter_server("10.0.0.1", 1344, true, false)) {
        state.SkipWithError("server line refused");
        bench_end();
        return;
    }
    std::string reply = state.range(0) == 0 ? bench_fixture("echo-get-204.reply") : block_page_reply(2048);
    int version = static_cast<int>(state.range(1));
    bench_conn_t c;
    if (reply.empty() || !c.open(g_servers[0])) {
        state.SkipWithError("no fixture or no socket pair");
        bench_end();
        return;
    }
    for (auto _ : state) {
        c.written_request(version);
        if (write(c.peer, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
            state.SkipWithError("write to the socket pair failed");
            break;
        }
        icap_process_recv(c.sock);
        icap_event_t* done = g_event_queue_stdout;
        if (done == nullptr) {
            state.SkipWithError("no reply completed");
            break;
        }
        bench_drop_event(done, &g_event_queue_stdout);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
    c.close_all();
    bench_end();
}
BENCHMARK(BM_Receive)->ArgNames({"block", "http"})->Args({0, 3})->Args({1, 2})->Args({1, 3});

// ICAP reply head of a recorded c-icap reply: head end and every header line.
void BM_ParseReplyHeader(benchmark::State& state, const std::string& name)
{
    bench_begin();
    std::string reply = bench_fixture(name);
    icap_socket_t s{};
    s.rbuf = reply.data();
    s.readnext = static_cast<uint32_t>(reply.size());
    for (auto _ : state) {
        s.parsepos = 0;
        char term[8];
        int end = icap_FindEndString(s.rbuf, static_cast<int>(s.readnext), term);
        if (end < 0 || icap_DoParseReplyHeader(&s, end) != 0) {
            state.SkipWithError("fixture head does not parse");
            break;
        }
        free(s.category);
        s.category = nullptr;
    }
    bench_end();
}

// An HTTP/1.1 block page of 2 KB rewritten for the client's version (arg: 2 HTTP/1.0,
// 3 HTTP/1.1); the HTTP/1.0 form de-chunks in place, so the received bytes are
// restored every time (for both, to compare like with like).
void BM_ReplaceHTTPResponse(benchmark::State& state)
{
    bench_begin();
    g_used_icap_virus = 0;
    std::string reply = block_page_reply(2048);
    std::vector<char> rbuf(reply.begin(), reply.end());
    icap_socket_t s{};
    s.rbuf = rbuf.data();
    s.readnext = static_cast<uint32_t>(rbuf.size());
    s.https_c_sv = -1;
    char term[8];
    int end = icap_FindEndString(s.rbuf, static_cast<int>(s.readnext), term);
    icap_event_t w{};
    w.status = EVT_REQMOD;
    w.socket = &s;
    int http_end = -1;
    if (end >= 0 && icap_DoParseReplyHeader(&s, end) == 0) {
        s.parsepos = s.icap_hdr_len;
        http_end = icap_FindEndString(s.rbuf + s.parsepos, static_cast<int>(s.readnext - s.parsepos), term);
    }
    if (http_end < 0 || icap_DoParseHTTPReplyHeader(&s, http_end) != 0) {
        state.SkipWithError("block page does not parse");
        bench_end();
        return;
    }
    s.parsepos = s.readnext;
    int cap = static_cast<int>(s.parsepos - s.icap_hdr_len) +
              icap_ResponseHeadRoom(s.rbuf + s.icap_hdr_len, static_cast<int>(s.http_hdr_len));
    std::vector<char> out(static_cast<size_t>(cap));
    for (auto _ : state) {
        memcpy(rbuf.data(), reply.data(), reply.size());
        w.http_version = static_cast<int>(state.range(0));
        int len = 0;
        if (icap_DoReplaceHTTPResponse(&s, &w, out.data(), cap, &len) != 0) {
            state.SkipWithError("rewrite failed");
            break;
        }
        benchmark::DoNotOptimize(len);
    }
    free(s.category);
    bench_end();
}
BENCHMARK(BM_ReplaceHTTPResponse)->ArgName("http")->Arg(2)->Arg(3);

// The HTTP head of a browser GET rewritten for a server that wants Content-Length and
// X-Forwarded-For: one pass of the rewriter into an area (the first pass, which traces).
void BM_RewriteRequestHead(benchmark::State& state)
{
    bench_begin();
    if (!bench_filter_server("10.0.0.1", 1344, true, true)) {
        state.SkipWithError("server line refused");
        bench_end();
        return;
    }
    icap_event_t e{};
    e.server = g_servers[0];
    struct in_addr client;
    client.s_addr = htonl(0x0a000102);
    int len = static_cast<int>(strlen(kGetHead));
    std::vector<char> area(static_cast<size_t>(len + icap_RequestHeadRoom(kGetHead, len)));
    for (auto _ : state) {
        parse_out_t out = parse_out_area(area.data(), static_cast<int>(area.size()));
        if (icap_RewriteHTTPRequestHead(&e, &out, kGetHead, len, &client, ICAP_PASS_FIRST) != 0) {
            state.SkipWithError("rewrite failed");
            break;
        }
        benchmark::DoNotOptimize(out.len);
    }
    bench_end();
}
BENCHMARK(BM_RewriteRequestHead);

// The 204 the ratios' zero-cost server sends, on a connection whose request was
// written: head end, head parse and completion into the parent's reply record (no
// system call), then the record freed as the parent channel frees it.
void BM_Reply204(benchmark::State& state)
{
    bench_begin();
    if (!bench_filter_server("10.0.0.1", 1344, true, false)) {
        state.SkipWithError("server line refused");
        bench_end();
        return;
    }
    const std::string reply = "ICAP/1.0 204 No Content\r\nEncapsulated: null-body=0\r\n\r\n";
    bench_conn_t c;
    if (!c.open(g_servers[0])) {
        state.SkipWithError("no socket pair");
        bench_end();
        return;
    }
    icap_socket_t* sock = c.sock;
    sock->rbuf = static_cast<char*>(malloc(reply.size()));
    sock->rbuflen = static_cast<uint32_t>(reply.size());
    for (auto _ : state) {
        c.written_request(3);
        memcpy(sock->rbuf, reply.data(), reply.size());
        sock->readnext = static_cast<uint32_t>(reply.size());
        sock->parsepos = 0;
        sock->enc_null_body = sock->has_null_body = 0;
        char term[8];
        int end = icap_FindEndString(sock->rbuf, static_cast<int>(sock->readnext), term);
        if (end < 0 || icap_DoParseReplyHeader(sock, end) != 0) {
            state.SkipWithError("reply does not parse");
            break;
        }
        sock->parsepos = sock->icap_hdr_len;
        if (icap_complete_reply(sock, 1700000000) != 0 || g_event_queue_stdout == nullptr) {
            state.SkipWithError("no reply completed");
            break;
        }
        bench_drop_event(g_event_queue_stdout, &g_event_queue_stdout);
    }
    c.close_all();
    bench_end();
}
BENCHMARK(BM_Reply204);

// Head end of a recorded c-icap reply (9 header lines).
void BM_FindEndString(benchmark::State& state)
{
    std::string reply = bench_fixture("url_check-allowed-204.reply");
    for (auto _ : state) {
        char term[8];
        benchmark::DoNotOptimize(icap_FindEndString(reply.data(), static_cast<int>(reply.size()), term));
    }
}
BENCHMARK(BM_FindEndString);

// One request record taken and given back, as intake and the parent channel do.
void BM_EventNewFree(benchmark::State& state)
{
    bench_begin();
    for (auto _ : state) {
        icap_event_t* e = icap_newevent();
        benchmark::DoNotOptimize(e);
        icap_event_free(e);
    }
    bench_end();
}
BENCHMARK(BM_EventNewFree);

// The loop's clock reading for the trace prefix, with the trace off (arg 0) and on.
void BM_TraceSetTime(benchmark::State& state)
{
    trace_reset();
    g_trace_mask = state.range(0) != 0 ? 0xffffffff : 0;
    time_t now = 0;
    for (auto _ : state) {
        trace_set_time(&now);
        benchmark::DoNotOptimize(now);
    }
    trace_reset();
}
BENCHMARK(BM_TraceSetTime)->ArgName("trace")->Arg(0)->Arg(1);

// A number written by the bounded writer, as the heads' lengths are.
void BM_OutNumber(benchmark::State& state)
{
    char area[32];
    long long v = 0;
    for (auto _ : state) {
        parse_out_t out = parse_out_area(area, sizeof(area));
        parse_out_number(&out, 100 + (v++ & 1023));
        benchmark::DoNotOptimize(out.len);
    }
}
BENCHMARK(BM_OutNumber);

// The version token of an ICAP status line and of an HTTP request line.
void BM_ParseVersionToken(benchmark::State& state)
{
    const char* tokens[] = {"ICAP/1.0 204 No Content", "HTTP/1.1"};
    int sum = 0;
    for (auto _ : state) {
        sum += icap_ParseVersionToken(tokens[0], 8) + icap_ParseVersion(tokens[1]);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_ParseVersionToken);

// A trace line whose level is masked off: the cost every DEBUG line has in production.
void BM_TraceMaskOff(benchmark::State& state)
{
    trace_reset();
    g_trace_mask = 0;
    int i = 0;
    for (auto _ : state) {
        trace(DEBUG, "icap_search_server: w_evt->id=%d, w_evt->select_sv=%d, w_evt->reason=%d\n", i++, 0, 0);
    }
    trace_reset();
}
BENCHMARK(BM_TraceMaskOff);

}  // namespace

int main(int argc, char** argv)
{
    for (const char* name : {"echo-get-204.reply", "url_check-allowed-204.reply", "options-url_check.reply",
                             "url_check-blocked-403.reply", "virus_scan-eicar-403.reply"}) {
        std::string n = name;
        benchmark::RegisterBenchmark(("BM_ParseReplyHeader/" + n.substr(0, n.size() - 6)).c_str(), BM_ParseReplyHeader,
                                     n);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

namespace {

// The status file's once-a-second work with 16 filter and 16 virus servers whose
// latency histograms are full: formatting, and formatting plus the write and rename
// (arg 1). A new second each time, and a changed figure, so every call writes.
void BM_StatusFile(benchmark::State& state)
{
    bench_begin();
    g_used_icap_virus = 1;
    for (int i = 0; i < MAX_SERVER; i++) {
        (void)bench_filter_server(("10.0.0." + std::to_string(i + 1)).c_str(), 1344 + i, false, false);
    }
    for (int i = 0; i < MAX_SERVER; i++) {
        std::string host = "10.0.1." + std::to_string(i + 1), port = std::to_string(1344 + i);
        char* v[] = {host.data(),
                     port.data(),
                     const_cast<char*>("avscan"),
                     const_cast<char*>("4"),
                     const_cast<char*>("0"),
                     const_cast<char*>("1"),
                     const_cast<char*>("on"),
                     const_cast<char*>("off"),
                     nullptr};
        (void)config_server_line(1, 8, v);
    }
    time_t now = 1700000000;
    for (int sv = 0; sv <= 1; sv++) {
        for (int i = 0; i < icap_group_num(sv); i++) {
            icap_server_stats_t& st = icap_group_servers(sv)[i]->stats;
            for (int b = 0; b <= STATS_LAT_BOUNDS; b++) {
                st.latency[b] = (uint64_t)b * 7 + 1;
                st.latency_sum_us += st.latency[b] * 1000u;
            }
        }
    }
    char dir[] = "/tmp/zz-bench-status-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        bench_end();
        return;
    }
    std::string path = std::string(dir) + "/zz.prom";
    g_icap_status_file = strdup(path.c_str());
    for (auto _ : state) {
        now++;
        g_servers[0]->stats.sent++;
        if (state.range(0) == 0) {
            size_t len = 0;
            benchmark::DoNotOptimize(status_format(now, &len));
        } else {
            status_file_tick(now);
        }
    }
    size_t bytes = 0;
    status_format(now, &bytes);
    state.counters["servers"] = (double)(g_server_num + g_server2_num);
    state.counters["bytes"] = (double)bytes;
    status_reset();
    unlink(path.c_str());
    rmdir(dir);
    bench_end();
}
BENCHMARK(BM_StatusFile)->ArgName("write")->Arg(0)->Arg(1);

// What every good reply costs the figures: its kind, its histogram bucket and the
// latency sum (the request's send time taken from a spread of latencies, so the
// bucket scan runs its whole range).
void BM_StatsReply(benchmark::State& state)
{
    bench_begin();
    if (!bench_filter_server("10.0.0.1", 1344, false, false)) {
        state.SkipWithError("server line refused");
        bench_end();
        return;
    }
    icap_server_t* s = g_servers[0];
    icap_socket_t sock{};
    sock.icap_status = 204;
    sock.result_kind = ICAP_RESULT_REQUEST;
    clock_pass_set();
    struct timeval tv;
    clock_gettimeofday(&tv);
    int64_t now_us = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
    icap_event_t w[16] = {};
    for (int i = 0; i < 16; i++) {
        w[i].sent_us = now_us - ((int64_t)1 << (i + 9));  // 0.5 ms .. 16 s
    }
    int i = 0;
    for (auto _ : state) {
        icap_stats_reply(s, &sock, &w[i++ & 15]);
    }
    benchmark::DoNotOptimize(s->stats.latency_sum_us);
    bench_end();
}
BENCHMARK(BM_StatsReply);

}  // namespace

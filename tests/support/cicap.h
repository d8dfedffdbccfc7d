// Debian's c-icap ICAP server as a test peer: started in the foreground from a
// configuration written into a temporary folder, with services echo, url_check
// (host block list) and virus_scan backed by its own clamd, whose database
// holds only a signature of the EICAR test string; on request also on a TLS
// port, with a certificate from a test CA made at start. Header-only.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "support/loopback.h"
#include "tests/kit/test_ca.h"

namespace cicap {

constexpr const char* CICAP_BIN = "/usr/bin/c-icap";
constexpr const char* CLAMD_BIN = "/usr/sbin/clamd";
constexpr const char* MODULES_DIR = "/usr/lib/x86_64-linux-gnu/c_icap";
constexpr const char* TEMPLATE_DIR = "/usr/share/c_icap/templates/";
constexpr const char* MAGIC_FILE = "/etc/c-icap/c-icap.magic";
// MD5 and size of the 68-byte EICAR test string.
constexpr const char* EICAR_SIGNATURE = "44d88612fea8a8f36de82e1278abb02f:68:Test.EICAR-HDB";
// The EICAR test string itself (68 bytes).
constexpr const char* EICAR = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

inline long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A port on 127.0.0.1 that was free a moment ago and is not other; 0 on failure.
inline int free_port(int other = 0)
{
    for (int tries = 0; tries < 20; tries++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return 0;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
        }
        close(fd);
        // Two ports asked for in a row may come back the same.
        if (port == 0 || port != other) {
            return port;
        }
    }
    return 0;
}

// True when 127.0.0.1:port accepts a connection now.
inline bool port_accepts(int port)
{
    int fd = loopback_connect(port);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

inline bool unix_socket_accepts(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Starts argv in a process group of its own with stdin from /dev/null and
// stdout and stderr appended to log_path. No descriptor of ours leaks into it:
// an inherited pipe end would keep the daemon's pipes open. -1 on failure.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log_path)
{
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) {
            setpgid(pid, pid);
        }
        return pid;
    }
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
        _exit(127);
    }
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (long fd = 3; fd < max_fd; fd++) {
            close(static_cast<int>(fd));
        }
    }
    execv(args[0], args.data());
    _exit(127);
}

// Reaps pid within timeout_ms. True when it is gone.
inline bool reap(pid_t pid, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (now_ms() >= end) {
            return false;
        }
        usleep(20000);
    }
}

// SIGTERM to pid, then SIGKILL to its whole group after timeout_ms (at once
// when timeout_ms is 0). Returns true when the stop was graceful.
inline bool stop_process(pid_t pid, int timeout_ms)
{
    if (timeout_ms > 0) {
        kill(pid, SIGTERM);
        if (reap(pid, timeout_ms)) {
            return true;
        }
    }
    kill(-pid, SIGKILL);
    reap(pid, 5000);
    // c-icap's children outlive a killed monitor; take them too.
    while (waitpid(-pid, nullptr, WNOHANG) > 0) {
    }
    return false;
}

// Shared memory and lock files a c-icap holds (seen through /proc), the ones
// it leaves behind when killed hard.
inline std::vector<std::string> held_files(pid_t pid)
{
    std::vector<std::string> files;
    std::error_code ec;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec) {
            continue;
        }
        if (target.rfind("/dev/shm/c-icap-", 0) == 0 || target.rfind("/tmp/icap_lock_", 0) == 0) {
            files.push_back(target);
        }
    }
    return files;
}

struct options_t {
    bool virus = true;           // clamd and the virus_scan service
    bool tls = false;            // also a TLS port, its certificate (localhost, 127.0.0.1) from a test CA
    bool tls_client_ca = false;  // the TLS port demands a client certificate the test CA signed
    bool tls12 = false;          // the TLS port speaks TLS 1.2 at most
    std::vector<std::string> blocked_hosts = {"blocked.example"};
    std::vector<std::string> blocked_urls = {};  // url_check "url" keys, e.g. "www.example.com/secret"
};

// One c-icap (and its clamd). Tests check start()'s result with ASSERT so a
// missing server fails the test instead of skipping it.
class server_t {
public:
    explicit server_t(options_t options = {}) : options_(std::move(options)) {}
    ~server_t()
    {
        stop();
        stop_clamd();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;

    // Writes the configuration, starts clamd (with virus) and c-icap and waits
    // until the port accepts. "" on success, otherwise why, with the logs.
    std::string start()
    {
        if (access(CICAP_BIN, X_OK) != 0) {
            return std::string(CICAP_BIN) +
                   " is not installed (apt-get install c-icap "
                   "libc-icap-mod-urlcheck libc-icap-mod-virus-scan clamav-daemon)";
        }
        if (dir_.empty()) {
            std::string err = make_folder();
            if (!err.empty()) {
                return err;
            }
        }
        if (options_.virus && clamd_pid_ <= 0) {
            std::string err = start_clamd();
            if (!err.empty()) {
                return err;
            }
        }
        return start_cicap();
    }

    // Stops c-icap (clamd keeps running, for a restart). hard: SIGKILL to the
    // whole group at once and its shared memory and lock files removed.
    // A graceful stop takes about 3 s, and up to 12 s while a client holds
    // an idle keep-alive connection, so stop the daemon first when you can.
    void stop(bool hard = false)
    {
        if (pid_ <= 0) {
            return;
        }
        bool graceful = stop_process(pid_, hard ? 0 : 20000);
        if (!graceful) {
            for (const std::string& f : held_) {
                unlink(f.c_str());
            }
            // The killed children are not ours to reap; their listening socket
            // closes only once the last of them is gone.
            long long end = now_ms() + 5000;
            while ((port_accepts(port_) || (tls_port_ != 0 && port_accepts(tls_port_))) && now_ms() < end) {
                usleep(20000);
            }
        }
        held_.clear();
        pid_ = -1;
    }

    // Starts c-icap again on the same ports.
    std::string restart()
    {
        stop();
        return start();
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // The TLS port (0 without tls), and the test CA that signed its certificate and a client one.
    int tls_port() const { return tls_port_; }
    const test_ca_t& ca() const { return ca_; }
    const std::string& dir() const { return dir_; }
    std::string server_log() const { return read_file(dir_ + "/server.log"); }
    std::string access_log() const { return read_file(dir_ + "/access.log"); }

private:
    std::string make_folder()
    {
        char tmpl[] = "/tmp/zz-cicap-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return std::string("mkdtemp: ") + strerror(errno);
        }
        dir_ = tmpl;
        port_ = free_port();
        if (options_.tls) {
            tls_port_ = free_port(port_);
        }
        if (port_ == 0 || (options_.tls && tls_port_ == 0)) {
            return "no free port on 127.0.0.1";
        }
        std::string err;
        if (options_.tls && (!test_ca_make(dir_ + "/ca", "DNS:localhost,IP:127.0.0.1", 30, &ca_, &err) ||
                             !test_ca_make_client(&ca_, &err))) {
            return "test CA: " + err;
        }
        std::string hosts, urls;
        for (const std::string& h : options_.blocked_hosts) {
            hosts += h + "\n";
        }
        for (const std::string& u : options_.blocked_urls) {
            urls += u + "\n";
        }
        if (!write_file(dir_ + "/blocked_hosts.txt", hosts) || !write_file(dir_ + "/blocked_urls.txt", urls) ||
            !write_file(dir_ + "/c-icap.conf", cicap_conf())) {
            return "cannot write the c-icap configuration in " + dir_;
        }
        if (options_.virus) {
            std::filesystem::create_directory(dir_ + "/db");
            if (!write_file(dir_ + "/db/eicar.hdb", std::string(EICAR_SIGNATURE) + "\n") ||
                !write_file(dir_ + "/clamd.conf", clamd_conf())) {
                return "cannot write the clamd configuration in " + dir_;
            }
        }
        return "";
    }

    std::string cicap_conf() const
    {
        std::string d = dir_;
        std::string c;
        c += "PidFile " + d + "/c-icap.pid\n";
        c += "CommandsSocket " + d + "/c-icap.ctl\n";
        c += "Port 127.0.0.1:" + std::to_string(port_) + "\n";
        if (options_.tls) {
            c += "TlsPort 127.0.0.1:" + std::to_string(tls_port_) + " cert=" + ca_.server_cert +
                 " key=" + ca_.server_key;
            if (options_.tls_client_ca) {
                c += " client_ca=" + ca_.ca_cert + " cafile=" + ca_.ca_cert;
            }
            c += options_.tls12 ? " tls-options=SSL_OP_NO_TLSv1_3\n" : "\n";
        }
        c += "TmpDir " + d + "\n";
        c += "ServerLog " + d + "/server.log\n";
        c += "AccessLog " + d + "/access.log\n";
        c += "Timeout 300\nMaxKeepAliveRequests -1\nKeepAliveTimeout 600\n";
        c += "StartServers 1\nMaxServers 2\nMinSpareThreads 2\nMaxSpareThreads 8\nThreadsPerChild 8\n";
        c += "MaxRequestsPerChild 0\nDebugLevel 1\n";
        c += std::string("ModulesDir ") + MODULES_DIR + "\n";
        c += std::string("ServicesDir ") + MODULES_DIR + "\n";
        c += std::string("TemplateDir ") + TEMPLATE_DIR + "\n";
        c += "TemplateDefaultLanguage en\n";
        c += std::string("LoadMagicFile ") + MAGIC_FILE + "\n";
        c += "Service echo srv_echo.so\n";
        c += "Service url_check srv_url_check.so\n";
        c += "url_check.LookupTableDB blkhosts host file:" + d + "/blocked_hosts.txt \"Blocked hosts\"\n";
        c += "url_check.Profile default block blkhosts\n";
        if (!options_.blocked_urls.empty()) {
            c += "url_check.LookupTableDB blkurls url file:" + d + "/blocked_urls.txt \"Blocked URLs\"\n";
            c += "url_check.Profile default block blkurls\n";
        }
        c += "url_check.Profile default pass ALL\n";
        if (options_.virus) {
            c += "Module common clamd_mod.so\n";
            c += "clamd_mod.ClamdSocket " + d + "/clamd.sock\n";
            c += "Service virus_scan virus_scan.so\n";
            c += "virus_scan.DefaultEngine clamd\n";
            // Without a type list the service scans nothing and answers 204.
            c += "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n";
        }
        return c;
    }

    std::string clamd_conf() const
    {
        std::string d = dir_;
        return "Foreground yes\nDatabaseDirectory " + d + "/db\nLocalSocket " + d +
               "/clamd.sock\n"
               "LogFile " +
               d + "/clamd.log\nPidFile " + d + "/clamd.pid\nTemporaryDirectory " + d + "\n";
    }

    std::string start_clamd()
    {
        if (access(CLAMD_BIN, X_OK) != 0) {
            return std::string(CLAMD_BIN) + " is not installed (apt-get install clamav-daemon)";
        }
        std::string sock = dir_ + "/clamd.sock";
        clamd_pid_ = spawn({CLAMD_BIN, "--config-file=" + dir_ + "/clamd.conf"}, dir_ + "/clamd.out");
        if (clamd_pid_ < 0) {
            return std::string("fork: ") + strerror(errno);
        }
        long end = now_ms() + 60000;
        while (!unix_socket_accepts(sock)) {
            if (reap(clamd_pid_, 0)) {
                clamd_pid_ = -1;
                return "clamd exited at start-up:\n" + read_file(dir_ + "/clamd.out");
            }
            if (now_ms() >= end) {
                stop_clamd();
                return "clamd did not open " + sock + ":\n" + read_file(dir_ + "/clamd.out");
            }
            usleep(50000);
        }
        return "";
    }

    void stop_clamd()
    {
        if (clamd_pid_ > 0) {
            stop_process(clamd_pid_, 10000);
            clamd_pid_ = -1;
        }
    }

    std::string start_cicap()
    {
        std::string conf = dir_ + "/c-icap.conf";
        // -D: configuration errors go to stdout (c-icap.out); they reach
        // neither the ServerLog nor the exit status, which is 0.
        pid_ = spawn({CICAP_BIN, "-N", "-D", "-f", conf}, dir_ + "/c-icap.out");
        if (pid_ < 0) {
            return std::string("fork: ") + strerror(errno);
        }
        long end = now_ms() + 20000;
        while (!port_accepts(port_) || (tls_port_ != 0 && !port_accepts(tls_port_))) {
            if (reap(pid_, 0)) {
                pid_ = -1;
                return "c-icap exited at start-up; its output:\n" + read_file(dir_ + "/c-icap.out") + "ServerLog:\n" +
                       server_log();
            }
            if (now_ms() >= end) {
                stop(true);
                return "c-icap did not listen on port " + std::to_string(port_) +
                       (tls_port_ != 0 ? " and TLS port " + std::to_string(tls_port_) : "") + "; its output:\n" +
                       read_file(dir_ + "/c-icap.out") + "ServerLog:\n" + server_log();
            }
            usleep(20000);
        }
        held_ = held_files(pid_);
        return "";
    }

    options_t options_;
    std::string dir_;
    int port_ = 0;
    int tls_port_ = 0;
    test_ca_t ca_;
    pid_t pid_ = -1;
    pid_t clamd_pid_ = -1;
    std::vector<std::string> held_;
};

// Whether reply holds one complete ICAP reply: its head, and the encapsulated
// part that its Encapsulated header announces (a chunked body up to its last
// chunk).
inline size_t number_at(const std::string& text, size_t pos)
{
    size_t value = 0;
    if (pos <= text.size()) {
        std::from_chars(text.data() + pos, text.data() + text.size(), value);
    }
    return value;
}

inline bool reply_complete(const std::string& reply)
{
    size_t head_end = reply.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return false;
    }
    size_t body = head_end + 4;
    size_t enc = reply.find("Encapsulated:");
    if (enc == std::string::npos || enc > head_end) {
        return true;
    }
    std::string line = reply.substr(enc, reply.find("\r\n", enc) - enc);
    size_t null_body = line.find("null-body=");
    if (null_body != std::string::npos) {
        return reply.size() >= body + number_at(line, null_body + 10);
    }
    size_t eq = line.rfind('=');
    size_t from = body + number_at(line, eq + 1);
    return from <= reply.size() && reply.find("0\r\n\r\n", from) != std::string::npos;
}

// Writes request to 127.0.0.1:port and reads one reply (until it is complete,
// the server closes, or nothing arrives for idle_ms). "" when nothing could be
// connected.
inline std::string exchange(int port, const std::string& request, int idle_ms = 10000)
{
    int fd = loopback_connect(port);
    if (fd < 0) {
        return "";
    }
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    while (!reply_complete(reply) && poll(&p, 1, idle_ms) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

}  // namespace cicap

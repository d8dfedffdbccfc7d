// The parent's side of the daemon's pipes: spawning the daemon, the start-up
// confirmation, request messages and reply records. Shared by the reference
// parent and the process-level tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/wire.h"

// Results of the client's I/O calls.
constexpr int PARENT_OK = 0;
constexpr int PARENT_TIMEOUT = -1;  // nothing (or not enough) arrived in time
constexpr int PARENT_EOF = -2;      // the daemon closed its standard output
constexpr int PARENT_IO = -3;       // a system call failed
constexpr int PARENT_BAD = -4;      // a reply record whose lengths do not add up
// read_confirm: start-up failed and the daemon explained why.
constexpr int PARENT_REFUSED = 1;

// A body is sent as one ICAP chunk: "%05x\r\n" data "\r\n" "0\r\n\r\n".
constexpr int PARENT_CHUNK_FRAMING = 14;

// One request as the parent hands it over; build with parent_build_request.
struct parent_request_t {
    uint32_t id = 0;
    uint32_t client_addr = 0;  // network byte order
    std::string username;      // cut to 40 characters
    std::string dom;           // cut to 30 characters
    int32_t kind = 0;
    std::string http_text;  // HTTP request head; a NUL is added after it
    std::string body;       // raw data; sent chunked when not empty
};

// One reply record and the three texts that follow it.
struct parent_reply_t {
    icap_reply_t head{};
    std::string message;
    std::string category;
    std::string host;
};

// Bytes of one request message: head, http_text, NUL, chunked body.
std::string parent_build_request(const parent_request_t& request);
// Reads "a.b.c.d" into network byte order; false when it is no IPv4 address.
bool parent_parse_addr(const char* text, uint32_t* addr);
// Multi-line readable form: the twelve fields, then the three texts escaped.
std::string parent_format_reply(const parent_reply_t& reply);
// One line: id, result, icap_status, http_status, service, message length,
// first line of the message.
std::string parent_format_reply_row(const parent_reply_t& reply);
// Non-printable bytes as \r \n \t \\ or \xHH.
std::string parent_escape(std::string_view text);

// A spawned daemon with its two pipes. The destructor kills and reaps a
// process that is still running, so no test leaves one behind.
class parent_client_t {
public:
    parent_client_t() = default;
    ~parent_client_t();
    parent_client_t(const parent_client_t&) = delete;
    parent_client_t& operator=(const parent_client_t&) = delete;

    // Starts path with args (argv[1..]) and the environment plus extra_env
    // ("NAME=value", replacing a variable of that name). PARENT_OK or PARENT_IO.
    int spawn(const std::string& path, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {});
    pid_t pid() const { return pid_; }

    // Reads the 4-byte confirmation: PARENT_OK for start-up success,
    // PARENT_REFUSED with the explanation in *text, or a negative result.
    int read_confirm(std::string* text, int timeout_ms);
    // Writes all of bytes before the timeout. PARENT_OK, PARENT_TIMEOUT or PARENT_IO.
    int send(std::string_view bytes, int timeout_ms = 10000);
    // Reads one reply record with its data. PARENT_BAD leaves the record in
    // out->head and consumes only its 48 bytes.
    int read_reply(parent_reply_t* out, int timeout_ms);
    // Reads exactly n bytes into *out (appended).
    int read_exact(std::string* out, size_t n, int timeout_ms);
    // Reads until the daemon closes its standard output (PARENT_OK) or the timeout.
    int read_to_eof(std::string* out, int timeout_ms);
    // Closes the daemon's standard input (end of input for the daemon).
    void close_stdin();
    // Closes our read end of the daemon's standard output.
    void close_stdout();
    // Waits for the exit. PARENT_OK with the wait status in *status, or PARENT_TIMEOUT.
    int wait_exit(int* status, int timeout_ms);
    // Sends sig when the process is still running.
    void signal(int sig);
    bool running() const { return pid_ > 0; }

private:
    int fill(int timeout_ms);

    pid_t pid_ = -1;
    int in_fd_ = -1;    // the daemon's standard input
    int out_fd_ = -1;   // the daemon's standard output
    std::string rbuf_;  // bytes read but not yet handed out
};

// Exit code of a wait status, or 128 + signal number when a signal ended it.
int parent_exit_code(int status);

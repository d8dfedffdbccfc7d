// zeb-zudid-parent: the reference parent. Starts the daemon, sends requests,
// prints every reply and the daemon's exit status.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "parent/parent_client.h"
#include "parent/spawn.h"
#include "trace/trace.h"

namespace {

// Settings for the whole run, filled by parse_args. An empty daemon makes main look for the
// program itself, while an empty config is a usage error.
struct options_t {
    std::string daemon;
    std::string config;
    int timeout_s = 30;
    bool table = false;
};

// One request as given on the command line, before its HTTP text is built.
struct spec_t {
    std::string method = "GET";
    std::string url;
    // When this is not empty, build_http returns it as it stands, so method, url and http have no
    // effect on the text that is sent.
    std::string head;  // from --head-file, CRLF line ends
    std::string http = "1.1";
    // The command line fills the body, user, domain, client, kind and perhaps the id; main sets
    // http_text, and the default id, just before the record is built.
    parent_request_t req;
    // Kept apart from the id's value so that an explicit --id 0 still counts as given and is not
    // replaced by the default.
    bool id_given = false;
};

const char USAGE[] =
    "usage: zeb-zudid-parent [--daemon PATH] [--timeout SEC] [--table] CONFIG [request...]\n"
    "  Plays the proxy: starts zeb-zudid CONFIG, checks its start-up confirmation,\n"
    "  sends the requests, prints every reply record and the daemon's exit status.\n"
    "  --daemon PATH   the daemon to start (default: zeb-zudid beside this program,\n"
    "                  or ../sbin/zeb-zudid from it)\n"
    "  --timeout SEC   longest wait for the confirmation and for each reply (30)\n"
    "  --table         one line per reply\n"
    "  a request starts with --get URL | --connect HOST:PORT | --method M --url U | --head-file FILE\n"
    "  and takes: --body TEXT | --body-file FILE, --user U, --domain D, --client A.B.C.D,\n"
    "             --kind N, --http 1.0|1.1, --id N\n"
    "  -h, --help      print this text; --version prints the version\n"
    "Exit status: 0 every request answered, 1 start-up refused or a reply missing, 2 usage error.\n";

// Options that take a value, so a missing value and an unknown name are told apart.
const char* const VALUE_OPTIONS[] = {"--daemon", "--timeout",   "--get",  "--connect",   "--method",
                                     "--url",    "--head-file", "--body", "--body-file", "--user",
                                     "--domain", "--client",    "--kind", "--http",      "--id"};

// Each name in the list also needs its own branch in parse_args. A name added only to the list
// would be accepted after a request and dropped together with its value.
bool takes_value(const std::string& a)
{
    for (const char* o : VALUE_OPTIONS) {
        if (a == o) {
            return true;
        }
    }
    return false;
}

// Reads the whole file unchanged, byte for byte. On a failed open it returns false and leaves *out
// as it was; an empty file gives an empty string and true.
bool read_file(const char* path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

// LF line ends become CR LF, and the head gets its empty last line.
std::string to_crlf(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        // A line end that already has its CR is left alone, so files with mixed line ends come out
        // uniform. The test for i == 0 keeps text[i - 1] from reading before the start.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            out.push_back('\r');
        }
        out.push_back(text[i]);
    }
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) {
        return out;
    }
    // "A\nB" has no final line end and gets two, giving "A\r\nB\r\n\r\n"; "A\n" needs just one
    // more. Empty text becomes "\r\n\r\n", so an empty head file still counts as a given head in
    // build_http.
    bool line_ended = out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0;
    out.append(line_ended ? "\r\n" : "\r\n\r\n");
    return out;
}

std::string url_host(const std::string& url)
{
    size_t start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = url.find_first_of("/?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Makes the request head only: the body stays in req.body and adds no more than its Content-Length
// here. A head from a file gets no such line, even when --body is also given.
std::string build_http(const spec_t& s)
{
    if (!s.head.empty()) {
        return s.head;
    }
    // A CONNECT target is already HOST:PORT, so it serves as the Host value without being cut.
    std::string host = s.method == "CONNECT" ? s.url : url_host(s.url);
    std::string text = s.method + " " + s.url + " HTTP/" + s.http + "\r\nHost: " + host + "\r\n";
    if (!s.req.body.empty()) {
        text += "Content-Length: " + std::to_string(s.req.body.size()) + "\r\n";
    }
    return text + "\r\n";
}

bool parse_int(const char* text, long* out)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The three tests reject a value out of range, text with no digits such as "", and trailing
    // characters as in "30s".
    if (errno != 0 || end == text || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// Parses the command line; false on a usage error (already reported).
bool parse_args(int argc, char** argv, options_t* o, std::vector<spec_t>* specs)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        const char* v = has_value ? argv[i + 1] : nullptr;
        long n = 0;
        // These four open a new request, and the other request options change the latest one. So
        // "--method POST --url U" is one request and "--get A --get B" is two. --url is not in the
        // set, because it would split the first example.
        bool starts = a == "--get" || a == "--connect" || a == "--method" || a == "--head-file";
        if (a == "--table") {
            o->table = true;
            continue;
        }
        // Anything without a leading dash is the configuration file, wherever it stands among the
        // options. Option values do not get here, as they are skipped further down, so "--kind -1"
        // works too.
        if (a.compare(0, 1, "-") != 0) {
            if (!o->config.empty()) {
                fprintf(stderr, "zeb-zudid-parent: unexpected argument: %s\n", a.c_str());
                return false;
            }
            o->config = a;
            continue;
        }
        if (!takes_value(a)) {
            fprintf(stderr, "zeb-zudid-parent: unknown option %s\n", a.c_str());
            return false;
        }
        if (!has_value) {
            fprintf(stderr, "zeb-zudid-parent: %s needs a value\n", a.c_str());
            return false;
        }
        // Steps over the value; v was taken before this and still points to it.
        i++;
        if (a == "--daemon") {
            o->daemon = v;
            continue;
        }
        if (a == "--timeout") {
            if (!parse_int(v, &n) || n <= 0) {
                fprintf(stderr, "zeb-zudid-parent: bad value for --timeout: %s\n", v);
                return false;
            }
            o->timeout_s = (int)n;
            continue;
        }
        if (starts) {
            specs->emplace_back();
        } else if (specs->empty()) {
            fprintf(stderr, "zeb-zudid-parent: %s before the first request (--get, --connect, --method, --head-file)\n",
                    a.c_str());
            return false;
        }
        // Taken after emplace_back, which may move the vector's elements, and so valid for this
        // round of the loop only.
        spec_t& s = specs->back();
        if (a == "--get" || a == "--url") {
            s.url = v;
        } else if (a == "--connect") {
            s.method = "CONNECT";
            s.url = v;
        } else if (a == "--method") {
            s.method = v;
        } else if (a == "--head-file") {
            std::string raw;
            if (!read_file(v, &raw)) {
                fprintf(stderr, "zeb-zudid-parent: cannot read %s\n", v);
                return false;
            }
            s.head = to_crlf(raw);
        } else if (a == "--body") {
            s.req.body = v;
        } else if (a == "--body-file") {
            // Unlike a head file, the body is sent with its line ends untouched.
            if (!read_file(v, &s.req.body)) {
                fprintf(stderr, "zeb-zudid-parent: cannot read %s\n", v);
                return false;
            }
        } else if (a == "--user") {
            s.req.username = v;
        } else if (a == "--domain") {
            s.req.dom = v;
        } else if (a == "--client") {
            if (!parent_parse_addr(v, &s.req.client_addr)) {
                fprintf(stderr, "zeb-zudid-parent: bad value for --client: %s\n", v);
                return false;
            }
        } else if (a == "--kind" || a == "--id") {
            if (!parse_int(v, &n)) {
                fprintf(stderr, "zeb-zudid-parent: bad value for %s: %s\n", a.c_str(), v);
                return false;
            }
            if (a == "--kind") {
                s.req.kind = (int32_t)n;
            } else {
                s.req.id = (uint32_t)n;
                s.id_given = true;
            }
        } else if (a == "--http") {
            s.http = v;
        }
    }
    // Can be checked only after the loop, since the file name may follow the requests.
    if (o->config.empty()) {
        fprintf(stderr, "zeb-zudid-parent: no configuration file given\n");
        return false;
    }
    return true;
}

// Where the reason of a refused start-up is: the day's trace file, and the checker.
void refused_hint(const std::string& config)
{
    // The trace file is picked by local weekday, 0 for Sunday to 6 for Saturday, so on a Wednesday
    // the hint names icap3.log.
    time_t now = time(nullptr);
    struct tm tm;
    int wday = localtime_r(&now, &tm) != nullptr ? tm.tm_wday : 0;
    fprintf(stderr, "zeb-zudid-parent: the daemon's reason is in its trace: %s/icap%d.log\n", trace_dir(), wday);
    fprintf(stderr, "zeb-zudid-parent: check the configuration with: zeb-zudid-checkconf %s\n", config.c_str());
}

// Closes the daemon's input before waiting, since end of input is how it can tell that no more
// requests will come. Returns the exit code, or -1 when the wait fails; main ignores the result,
// so the daemon's status is printed but does not change this program's own.
int finish(parent_client_t* client, int timeout_ms)
{
    client->close_stdin();
    int status = 0;
    if (client->wait_exit(&status, timeout_ms) != PARENT_OK) {
        fprintf(stderr, "zeb-zudid-parent: the daemon did not exit within %d ms; killed\n", timeout_ms);
        return -1;
    }
    printf("exit status %d\n", parent_exit_code(status));
    return parent_exit_code(status);
}

}  // namespace

int main(int argc, char** argv)
{
    options_t o;
    std::vector<spec_t> specs;
    // Looked for ahead of parse_args, so help and version work even when the rest of the line is
    // incomplete or wrong.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            puts("zeb-zudid-parent " ZZ_VERSION);
            return 0;
        }
    }
    if (!parse_args(argc, argv, &o, &specs)) {
        fprintf(stderr, "(try --help)\n");
        return 2;
    }
    if (o.daemon.empty()) {
        // Built, the daemon sits beside this program; installed, it is in ../sbin.
        o.daemon = self_dir() + "/zeb-zudid";
        // Only the first place is tested. If the daemon is in neither, the spawn below fails and
        // names the second path.
        if (access(o.daemon.c_str(), X_OK) != 0) {
            o.daemon = self_dir() + "/../sbin/zeb-zudid";
        }
    }
    // All records are joined here before the daemon is started, and go out later in a single send.
    std::string wire;
    for (size_t i = 0; i < specs.size(); i++) {
        spec_t& s = specs[i];
        if (!s.id_given) {
            // The default id is the request's position counted from 1, and an explicit id does not
            // shift the others: three requests with --id 50 on the second get 1, 50 and 3.
            s.req.id = (uint32_t)(i + 1);
        }
        s.req.http_text = build_http(s);
        wire += parent_build_request(s.req);
    }

    // The limit applies to each wait separately, not to the run: the confirmation, the send, each
    // reply and the exit each get the full time.
    int timeout_ms = o.timeout_s * 1000;
    parent_client_t client;
    if (client.spawn(o.daemon, {o.config}) != PARENT_OK) {
        fprintf(stderr, "zeb-zudid-parent: cannot start %s\n", o.daemon.c_str());
        return 1;
    }
    std::string text;
    int rc = client.read_confirm(&text, timeout_ms);
    if (rc == PARENT_REFUSED) {
        printf("start-up refused: %s\n", parent_escape(text).c_str());
        // Stdout may be buffered when it is not a terminal; flushing keeps this line ahead of the
        // hints on stderr.
        fflush(stdout);
        refused_hint(o.config);
        finish(&client, timeout_ms);
        return 1;
    }
    if (rc != PARENT_OK) {
        fprintf(stderr, "zeb-zudid-parent: no start-up confirmation (%s)\n",
                rc == PARENT_TIMEOUT ? "timed out"
                : rc == PARENT_EOF   ? "the daemon closed its output"
                                     : "read error");
        return 1;
    }
    printf("started (pid %d), %zu request(s)\n", (int)client.pid(), specs.size());
    // With no requests there is nothing to send and no reply to read, so the run only tests
    // start-up and shutdown and returns 0.
    if (!wire.empty() && client.send(wire, timeout_ms) != PARENT_OK) {
        fprintf(stderr, "zeb-zudid-parent: could not write the requests\n");
        return 1;
    }
    if (o.table && !specs.empty()) {
        printf("%-10s %6s %6s %6s %4s %8s  %s\n", "id", "result", "icap", "http", "svc", "msglen", "message");
    }
    // Declared outside the loop because the exit status depends on it. Replies are counted, not
    // matched to requests by id.
    size_t got = 0;
    for (; got < specs.size(); got++) {
        parent_reply_t reply;
        rc = client.read_reply(&reply, timeout_ms);
        if (rc != PARENT_OK) {
            fprintf(stderr, "zeb-zudid-parent: reply %zu of %zu: %s\n", got + 1, specs.size(),
                    rc == PARENT_TIMEOUT ? "timed out"
                    : rc == PARENT_EOF   ? "daemon closed its output"
                                         : "malformed reply record");
            // Leaves the loop instead of returning, so the daemon is still shut down and its exit
            // status printed; got then stays below the number of requests and main returns 1.
            break;
        }
        if (o.table) {
            printf("%s\n", parent_format_reply_row(reply).c_str());
        } else {
            printf("%s", parent_format_reply(reply).c_str());
        }
    }
    finish(&client, timeout_ms);
    return got == specs.size() ? 0 : 1;
}

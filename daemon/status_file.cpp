// The status file's life: written when the figures changed (at most once a second)
// and at least every heartbeat, through a new file in the same folder and a rename,
// so a reader sees the old file or the new one and never a mix. An orderly exit
// removes it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "daemon/status.h"
#include "trace/trace.h"

namespace {

status_text_t g_status_written;  // the text of the last successful write
time_t g_status_last_try;        // second of the last look at the figures
time_t g_status_written_at;      // second of the last successful write, 0 none yet
bool g_status_failing;           // a failure was traced; the next success says so
char g_status_path[4096];        // icap_status_file with %p replaced
struct stat g_status_file_id;    // device and inode of the file last renamed into place

// icap_status_file into g_status_path with %p replaced by the process id. 0, or -1
// with errno set when it does not fit.
int status_path()
{
    if (g_status_path[0] != '\0') {
        return 0;  // made once: a signal handler may read it at any time
    }
    char pid[24];
    snprintf(pid, sizeof(pid), "%ld", (long)getpid());
    if (status_path_expand(g_icap_status_file, pid, g_status_path, sizeof(g_status_path)) <= 0) {
        g_status_path[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

// Writes text to a new file beside path, then renames it over path. 0, or -1 with
// errno set and nothing left behind. *id gets the new file's device and inode.
int status_write_file(const char* path, const status_text_t& text, struct stat* id)
{
    const char* slash = strrchr(path, '/');
    int dir_len = slash == nullptr ? 0 : (int)(slash - path) + 1;
    const char* base = path + dir_len;
    // Hidden and not ending in .prom: a textfile collector passes it over.
    char tmp[4096 + 64];
    int n = snprintf(tmp, sizeof(tmp), "%.*s.%s.%ld.tmp", dir_len, path, base, (long)getpid());
    if (n < 0 || n >= (int)sizeof(tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(tmp, flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier run of this pid, or placed there: unlink takes the name
        // away without following it.
        unlink(tmp);
        fd = open(tmp, flags, 0644);
    }
    if (fd < 0) {
        return -1;
    }
    size_t done = 0;
    while (done < text.len) {
        ssize_t w = write(fd, text.p + done, text.len - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            int err = w < 0 ? errno : EIO;
            close(fd);
            unlink(tmp);
            errno = err;
            return -1;
        }
        done += (size_t)w;
    }
    // The umask must not make the file unreadable to the collector.
    if (fchmod(fd, 0644) != 0 || fstat(fd, id) != 0 || close(fd) != 0 || rename(tmp, path) != 0) {
        int err = errno;
        unlink(tmp);
        errno = err;
        return -1;
    }
    return 0;
}

// Whether a and b differ in anything but their time lines.
bool status_changed(const status_text_t& a, const status_text_t& b)
{
    size_t a_rest = a.len - a.time_to, b_rest = b.len - b.time_to;
    return a.time_from != b.time_from || a_rest != b_rest || memcmp(a.p, b.p, a.time_from) != 0 ||
           memcmp(a.p + a.time_to, b.p + b.time_to, a_rest) != 0;
}

void status_failed(const char* what)
{
    if (!g_status_failing) {
        trace(ERROR, "status file: %s err(%s): %s\n", what, g_status_path, strerror(errno));
        g_status_failing = true;
    }
}

}  // namespace

int status_path_expand(const char* pattern, const char* pid, char* out, size_t cap)
{
    size_t n = 0, pid_len = strlen(pid);
    for (const char* from = pattern; *from != '\0'; from++) {
        const char* piece = from;
        size_t len = 1;
        if (from[0] == '%' && from[1] == 'p') {
            piece = pid;
            len = pid_len;
            from++;
        } else if (from[0] == '%' && from[1] == '%') {
            from++;
        }
        if (n + len >= cap) {
            return -1;
        }
        memcpy(out + n, piece, len);
        n += len;
    }
    if (cap == 0) {
        return -1;
    }
    out[n] = '\0';
    return (int)n;
}

void status_file_tick(time_t now)
{
    if (g_icap_status_file == nullptr || now == g_status_last_try) {
        return;
    }
    // Formatted once a second at most, changed or not.
    g_status_last_try = now;
    if (g_status_start == 0) {
        g_status_start = now;
    }
    size_t len = 0;
    status_format(now, &len);
    // Unchanged figures are written again only when the heartbeat is due, so the
    // file's time tells a live daemon from a dead one.
    bool due =
        g_status_written_at == 0 || now - g_status_written_at >= STATUS_HEARTBEAT_SECONDS || now < g_status_written_at;
    if (!due && !status_changed(g_status_text, g_status_written)) {
        return;
    }
    if (status_path() != 0) {
        // Traced with a shortened name, then forgotten so the next second tries again.
        snprintf(g_status_path, sizeof(g_status_path), "%.64s...", g_icap_status_file);
        status_failed("path");
        g_status_path[0] = '\0';
        return;
    }
    struct stat id;
    if (status_write_file(g_status_path, g_status_text, &id) != 0) {
        status_failed("write");
        return;
    }
    if (g_status_failing) {
        trace(INFO, "status file: written again(%s)\n", g_status_path);
        g_status_failing = false;
    }
    g_status_written_at = now;
    g_status_file_id = id;
    status_text_t written = g_status_written;
    g_status_written = g_status_text;
    g_status_text = written;
}

// Whether the file at the path is still the one this daemon renamed there last
// (another daemon may have put its own over it). Async-signal-safe.
static bool status_file_ours()
{
    struct stat now_there;
    return g_icap_status_file != nullptr && g_status_written_at != 0 && lstat(g_status_path, &now_there) == 0 &&
           now_there.st_dev == g_status_file_id.st_dev && now_there.st_ino == g_status_file_id.st_ino;
}

void status_file_close()
{
    if (!status_file_ours()) {
        return;
    }
    g_status_written_at = 0;
    if (unlink(g_status_path) != 0) {
        trace(ERROR, "status file: remove err(%s): %s\n", g_status_path, strerror(errno));
        return;
    }
    trace(INFO, "status file: removed(%s)\n", g_status_path);
}

void status_file_unlink()
{
    if (status_file_ours()) {
        g_status_written_at = 0;
        unlink(g_status_path);
    }
}

void status_reset()
{
    text_free(&g_status_text);
    text_free(&g_status_written);
    g_status_last_try = 0;
    g_status_written_at = 0;
    g_status_start = 0;
    g_status_failing = false;
    g_status_path[0] = '\0';
    g_status_file_id = {};
}

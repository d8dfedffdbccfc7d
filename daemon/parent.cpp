// Parent channel: request framing on standard input, replies on standard output.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config/config.h"
#include "daemon/daemon.h"
#include "icap/icap.h"
#include "icap/stats.h"
#include "trace/trace.h"

char* inbuf;
int off;             // end of the bytes held in inbuf
static int g_inpos;  // start of the bytes not yet taken: messages are consumed from the front

int process_send_confirm(int fd, const char* text)
{
    int32_t len = text != nullptr ? (int32_t)strlen(text) : 0;
    if (write(fd, &len, sizeof(len)) != (ssize_t)sizeof(len)) {
        return -1;
    }
    if (len > 0 && write(fd, text, (size_t)len) != (ssize_t)len) {
        return -1;
    }
    return 0;
}

int stdin_held() { return off - g_inpos; }

bool stdin_has_room() { return stdin_held() < g_ICAP_IO_BUFSIZ; }

static int32_t inbuf_length()
{
    int32_t len;
    memcpy(&len, inbuf + g_inpos, sizeof(len));
    return len;
}

// Framing is lost: nothing after this message can be trusted.
[[noreturn]] static void stdin_fatal(int32_t length, int status)
{
    trace_dump(FATAL, inbuf + g_inpos, stdin_held(), ">>> stdin: xxxx fatal err\n");
    trace(INFO, ">>> stdin: xxxx fatal err\n");
    if (length != 0) {
        trace(INFO, "read_stdin: bad message length(%d)\n", length);
    }
    icap_finish(status);
}

// Reads once into inbuf. Returns 1 when bytes arrived, 0 to stop. *more becomes false
// after a short read: the pipe is empty, and asking again would only say so.
static int stdin_read_more(bool* more)
{
    if (g_inpos == off) {
        g_inpos = off = 0;
    } else if (off >= g_ICAP_IO_BUFSIZ && g_inpos > 0) {
        memmove(inbuf, inbuf + g_inpos, (size_t)(off - g_inpos));
        off -= g_inpos;
        g_inpos = 0;
    }
    if (off >= g_ICAP_IO_BUFSIZ) {
        return 1;
    }
    size_t room = (size_t)(g_ICAP_IO_BUFSIZ - off);
    ssize_t n = read(0, inbuf + off, room);
    trace_set_time(&g_cur_time);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            *more = false;
            return 0;
        }
        trace(INFO, "read_stdin: read: %s, program finished\n", strerror(errno));
        icap_finish(-1);
    }
    if (n == 0) {
        trace(INFO, "normal termination(off:%d)\n", stdin_held());
        icap_finish(0);
    }
    off += (int)n;
    *more = (size_t)n == room;
    return 1;
}

// Hands the complete message at the front of the held bytes to intake.
static void stdin_dispatch(int32_t length)
{
    if (trace_on(DEBUG)) {
        trace_dump(DEBUG, inbuf + g_inpos, length, ">>> stdin\n");
    }
    g_daemon_stats.received++;
    (void)icap_make_event(inbuf + g_inpos, length);
    g_inpos += length;
}

void read_stdin(int flag)
{
    bool more = flag != 0;
    if (more && !stdin_read_more(&more)) {
        return;
    }
    while (g_event_num < g_max_event_num) {
        int held = stdin_held();
        int32_t length = held > 4 ? inbuf_length() : -1;
        if (held > 4) {
            if (length == 0) {
                stdin_fatal(0, 0);
            }
            // A message must hold its head and at least the text's NUL, and fit in inbuf.
            if (length < ICAP_REQUEST_HEAD_SIZE + 1 || length > g_ICAP_IO_BUFSIZ) {
                stdin_fatal(length, -1);
            }
        }
        if (held <= 4 || length > held) {
            if (!more || !stdin_read_more(&more)) {
                return;
            }
            continue;
        }
        stdin_dispatch(length);
    }
}

// Takes the written bytes off the front of the reply queue, freeing every finished reply.
static void response_consume(size_t n)
{
    while (n > 0 && g_event_queue_stdout != nullptr) {
        icap_event_t* evtp = g_event_queue_stdout;
        size_t left = evtp->wbuf_len - evtp->wbuf_sent;
        if (n < left) {
            evtp->wbuf_sent += (uint32_t)n;
            return;
        }
        n -= left;
        icap_event_tqout(&g_event_queue_stdout);
        g_daemon_stats.written++;
        icap_event_qout_all(evtp);
        icap_event_free(evtp);
    }
}

int icap_response()
{
    if (g_event_queue_stdout == nullptr) {
        trace(DEBUG, "g_event_queue_stdout: empty\n");
        return 0;
    }
    // Every queued reply in one system call, as many as one call takes.
    constexpr int kBatch = 64;
    while (g_event_queue_stdout != nullptr) {
        struct iovec iov[kBatch];
        int count = 0;
        size_t asked = 0;
        icap_event_t* evtp = g_event_queue_stdout;
        do {
            iov[count].iov_base = evtp->wbuf + evtp->wbuf_sent;
            iov[count].iov_len = evtp->wbuf_len - evtp->wbuf_sent;
            asked += iov[count].iov_len;
            count++;
            evtp = evtp->next;
        } while (count < kBatch && evtp != g_event_queue_stdout && evtp != nullptr);
        ssize_t n = writev(1, iov, count);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                trace(INFO, "icap_response(write error: %d)\n", errno);
                return 0;
            }
            trace(ERROR, "icap_response(write error: %d)\n", errno);
            return -1;
        }
        response_consume((size_t)n);
        if ((size_t)n < asked) {
            return 0;
        }
    }
    return 0;
}

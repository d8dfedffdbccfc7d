// Parent channel: request framing on standard input, replies on standard output.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "config/config.h"
#include "icap/icap.h"
#include "main/main.h"
#include "trace/trace.h"

// Bytes read from standard input and not yet handed on. The first off bytes are valid and a
// message starts at offset 0, because stdin_dispatch moves the rest down after each one.
char* inbuf;
int off;

// Writes a 4-byte length in host byte order, then the text without its NUL. A null or empty text
// sends length 0 alone, which read_confirm in the parent takes as success, so an error needs a
// non-empty text. A short write counts as failure and is not resumed.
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

// Needs at least 4 bytes in inbuf, so callers check off first.
static int32_t inbuf_length()
{
    int32_t len;
    memcpy(&len, inbuf, sizeof(len));
    return len;
}

// Framing is lost: nothing after this message can be trusted.
[[noreturn]] static void stdin_fatal(int32_t length, int status)
{
    trace_dump(FATAL, inbuf, off, ">>> stdin: xxxx fatal err\n");
    trace(INFO, ">>> stdin: xxxx fatal err\n");
    if (length != 0) {
        trace(INFO, "read_stdin: bad message length(%d)\n", length);
    }
    icap_finish(status);
}

// Reads once into inbuf. Returns 1 when bytes arrived or the buffer is full, 0 to stop.
static int stdin_read_more()
{
    // With no room left, read would be asked for 0 bytes, and its result 0 would pass for the end
    // of input below.
    if (off >= g_ICAP_IO_BUFSIZ) {
        return 1;
    }
    ssize_t n = read(0, inbuf + off, (size_t)(g_ICAP_IO_BUFSIZ - off));
    trace_set_time(&g_cur_time);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        trace(INFO, "read_stdin: read: %s, program finished\n", strerror(errno));
        icap_finish(-1);
    }
    if (n == 0) {
        trace(INFO, "normal termination(off:%d)\n", off);
        icap_finish(0);
    }
    off += (int)n;
    return 1;
}

// Hands the complete message at the start of inbuf to intake and moves the rest down.
static void stdin_dispatch(int32_t length)
{
    trace_dump(DEBUG, inbuf, length, ">>> stdin\n");
    (void)icap_make_event(inbuf, length);
    memmove(inbuf, inbuf + length, (size_t)(off - length));
    off -= length;
}

// A non-zero flag allows reads. Flag 0 works only on bytes already buffered, such as messages left
// there when the event limit stopped the loop.
void read_stdin(int flag)
{
    if (flag == 0) {
        if (off < 5 || inbuf_length() > off) {
            return;
        }
    } else if (!stdin_read_more()) {
        return;
    }
    while (g_event_num < g_max_event_num) {
        if (off <= 4) {
            if (flag == 0 || !stdin_read_more()) {
                return;
            }
            continue;
        }
        int32_t length = inbuf_length();
        if (length == 0) {
            stdin_fatal(0, 0);
        }
        // A message must hold its head and at least the text's NUL, and fit in inbuf.
        if (length < ICAP_REQUEST_HEAD_SIZE + 1 || length > g_ICAP_IO_BUFSIZ) {
            stdin_fatal(length, -1);
        }
        // The length fits the buffer here, so an incomplete message leaves room for the next read
        // and the loop cannot spin on a full buffer.
        if (length > off) {
            if (flag == 0 || !stdin_read_more()) {
                return;
            }
            continue;
        }
        stdin_dispatch(length);
    }
}

int icap_response()
{
    if (g_event_queue_stdout == nullptr) {
        trace(DEBUG, "g_event_queue_stdout: empty\n");
        return 0;
    }
    icap_event_t* tail = g_event_queue_stdout->prev;
    icap_event_t* evtp = g_event_queue_stdout;
    while (evtp != nullptr) {
        ssize_t n = write(1, evtp->wbuf + evtp->wbuf_sent, evtp->wbuf_len - evtp->wbuf_sent);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                trace(INFO, "icap_response(write error: %d)\n", errno);
                return 0;
            }
            trace(ERROR, "icap_response(write error: %d)\n", errno);
            return -1;
        }
        // Keeps the place in a reply that the pipe took only in part; the next call goes on from
        // there before it starts another reply.
        evtp->wbuf_sent += (uint32_t)n;
        if (evtp->wbuf_sent < evtp->wbuf_len) {
            return 0;
        }
        icap_event_t* next = evtp->next;
        // The tail's next may lead back to the head, so the pass ends at the tail noted at the
        // start. Both values are taken before evtp is freed.
        bool last = evtp == tail || next == nullptr || next == evtp;
        icap_event_qout(&g_event_queue_stdout, evtp);
        icap_event_qout_all(evtp);
        icap_event_free(evtp);
        evtp = last ? nullptr : next;
    }
    return 0;
}

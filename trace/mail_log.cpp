// The mail log is shared with other processes: one O_APPEND write per line keeps
// each line whole without locking.
#include "trace/trace.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const char MAIL_LOG_DEFAULT[] = "/var/log/tolv/tolv_mail_log";

const char* trace_mail_log_path()
{
    const char* path = getenv("ZEB_ZUDID_MAIL_LOG");
    return (path != nullptr && path[0] != '\0') ? path : MAIL_LOG_DEFAULT;
}

int TraceMailLog(const char* line)
{
    if (line == nullptr) {
        return -1;
    }
    int fd = open(trace_mail_log_path(), O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK, 0644);
    if (fd < 0) {
        return -1;
    }
    size_t len = strlen(line);
    ssize_t n = write(fd, line, len);
    close(fd);
    if (n < 0 || static_cast<size_t>(n) != len) {
        return -2;
    }
    return 0;
}

// Starting the daemon as a child on two pipes.
#include "parent/spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Runs a program as a child whose standard input and output are two new pipes, and hands back our
// ends. After the fork the child resets its signal state, moves its pipe ends to 0 and 1 and calls
// execve, while the parent closes those ends. A failed execve still gives 0 here; it shows as a
// child that exits with 127. A second function finds our own folder.
int parent_spawn(const char* path, char* const argv[], char* const envp[], bool close_others, parent_child_t* child,
                 std::string* why)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + strerror(errno);
        close(in[0]);
        close(in[1]);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *why = std::string("fork: ") + strerror(errno);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execve, so one set by our caller would reach the daemon.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) {
            _exit(127);
        }
        if (close_others) {
            syscall(SYS_close_range, 3U, ~0U, 0U);
        }
        execve(path, argv, envp);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    child->pid = pid;
    child->in_fd = in[1];
    child->out_fd = out[0];
    // O_NONBLOCK applies to our ends only; the child's ends stay blocking.
    fcntl(child->in_fd, F_SETFL, fcntl(child->in_fd, F_GETFL) | O_NONBLOCK);
    fcntl(child->out_fd, F_SETFL, fcntl(child->out_fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

std::string self_dir()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return ".";
    }
    std::string p(path, (size_t)n);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

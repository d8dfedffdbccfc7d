// Starting the daemon as a child on two pipes, and where our own program lies
// (the daemon is looked for beside it).
#pragma once

#include <string>
#include <sys/types.h>

// A started child: its process id and our ends of its standard input and output
// (both non-blocking and close-on-exec).
struct parent_child_t {
    pid_t pid = -1;
    int in_fd = -1;   // the child's standard input
    int out_fd = -1;  // the child's standard output
};

// Starts path with argv (argv[0] first, null-terminated) and envp on two fresh
// pipes, with an empty signal mask and SIGPIPE at its default. close_others closes
// every other descriptor from 3 on in the child. 0, or -1 with *why.
int parent_spawn(const char* path, char* const argv[], char* const envp[], bool close_others, parent_child_t* child,
                 std::string* why);

// The folder of the running program, or "." when it cannot be read.
std::string self_dir();

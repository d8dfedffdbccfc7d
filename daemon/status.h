// The status file's two halves, the text (status_format.cpp) and the file's life
// (status_file.cpp): the text they pass between them.
#pragma once

#include <cstdlib>
#include <ctime>

// A growing text; the daemon keeps its buffers between writes (no C++ library needed).
struct status_text_t {
    char* p = nullptr;
    size_t len = 0;
    size_t cap = 0;
    size_t time_from = 0, time_to = 0;  // the time line, which alone changes every second
};

// The text status_format made last; the file side keeps it as the written text
// after a write and hands its old buffer back.
extern status_text_t g_status_text;
// The daemon's first look at the figures (set at the first tick), 0 until then.
extern time_t g_status_start;

// Frees t's buffer and empties it.
inline void text_free(status_text_t* t)
{
    free(t->p);
    *t = status_text_t{};
}

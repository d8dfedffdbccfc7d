// zeb-zudid-gate: a listening socket on HOST:PORT or a Unix path, for each of
// the gate's listeners.
#pragma once

#include <string>

// Binds and listens, non-blocking. unix_path non-empty: a Unix socket there (a
// socket left by an earlier run is replaced, any other file is not); else
// host:port (port 0 picks a free one). Returns the descriptor with *where set to
// "HOST:PORT" (the port bound) or "unix:PATH", or -1 with *why.
int gate_listen(const std::string& host, int port, const std::string& unix_path, std::string* where, std::string* why);

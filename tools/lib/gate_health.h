// zeb-zudid-gate's /healthz: the daemon runs, and each server group the gate's
// requests reach has a server in service (from the daemon's status file).
#pragma once

#include <string>

#include "gate_options.h"

// True when healthy. *text gets one line per finding for a person. Without a
// status file in the daemon's configuration the servers cannot be seen; that
// is said, and only the daemon's state counts.
bool gate_health(bool daemon_up, const gate_daemon_conf_t& conf, int kind, std::string* text);

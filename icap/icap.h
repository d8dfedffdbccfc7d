// The ICAP engine's whole interface, for daemon/, the tools and the tests. The
// engine's own files include the headers of what they use.
#pragma once

#include "config/config.h"
#include "core/records.h"
#include "core/wire.h"
#include "icap/connection.h"
#include "icap/dispatch.h"
#include "icap/failure.h"
#include "icap/intake.h"
#include "icap/pools.h"
#include "icap/receive.h"
#include "icap/reply.h"
#include "icap/resolve.h"
#include "icap/servers.h"
#include "icap/socket.h"
#include "icap/timer.h"

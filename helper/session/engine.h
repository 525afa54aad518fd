// The tunnel engine: started with a fixed command and environment, its
// interface name awaited through a file, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace varnok {

// Starts the engine; it writes its interface name into `nameFile`.
Result<pid_t> startEngine(const std::string& nameFile);

// Polls `nameFile` until it holds "utun" and digits (white space around it is
// ignored). Error "UTUN" when no attempt found one.
Result<std::string> awaitInterfaceName(const std::string& nameFile);

// SIGTERM, then wait for the exit. An engine that ignores SIGTERM is killed
// after a grace period: the teardown must never hang.
void stopEngine(pid_t engine);

}  // namespace varnok

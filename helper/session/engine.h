// The tunnel engine: started with a fixed command and environment, its
// interface name awaited through a file. It is stopped by the undo of its
// journal record, like every other change of the session.
#pragma once

#include <string>

#include "core/error.h"
#include "recovery/journal.h"
#include "system/process.h"

namespace varnok {

// Starts the engine once the journal records its process; it writes its
// interface name into `nameFile`. An engine that cannot be recorded (its start
// time unreadable, the journal unwritable) never runs.
Result<Process> startEngine(const std::string& nameFile, Journal& journal);

// Polls `nameFile` until it holds "utun" and digits (white space around it is
// ignored). Error "UTUN" when no attempt found one.
Result<std::string> awaitInterfaceName(const std::string& nameFile);

}  // namespace varnok

// A process the helper started and may have to stop, named by its pid and its
// start time: together they name that one process, whatever later reuses the
// number. One way to stop it, whether it is the helper's own child or was left
// by a helper that died.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "core/error.h"

namespace varnok {

struct Process {
  pid_t pid = 0;
  std::uint64_t start = 0;  // the system's own unit (platform::processStartTime)
};

// The process that `pid` names now.
Result<Process> identify(pid_t pid);

// The pid still names the process that started at `start` (a zombie has ended).
bool isRunning(const Process& p);

// SIGTERM (to its process group when it leads one), up to cfg::stopGrace to
// end, then SIGKILL. A child of this process is reaped, any other watched
// until it is gone. True once it has ended; false only for a process that
// outlived the KILL too.
bool stop(const Process& p);

}  // namespace varnok

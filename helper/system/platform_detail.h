// What platform_posix.cpp asks of the file of the system it is built for.
#pragma once

#include <sys/types.h>

#include "core/deadline.h"

namespace varnok::platform::detail {

enum class ExitWatch {
  Exited,       // the child has ended, or is ending, and is about to be collectable
  Timeout,      // the deadline passed first
  Unavailable,  // no exit notification here: the caller polls
};
// Sleeps until the child's exit or the deadline, whichever comes first.
ExitWatch sleepUntilExit(pid_t pid, Deadline deadline);

}  // namespace varnok::platform::detail

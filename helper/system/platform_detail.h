// What platform_posix.cpp asks of the file of the system it is built for.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "system/platform.h"

namespace varnok::platform::detail {

// The argv or envp form of a list of texts: their pointers and a null.
std::vector<char*> pointers(const std::vector<std::string>& texts);

// What every spawn checks first: an absolute path and an argument zero, and
// descriptors to pass on, none of them onto a standard stream's number.
// Errors EINVAL, EBADF. (One that is not open fails the spawn itself: EBADF.)
Error checkSpawnRequest(const SpawnRequest& request);

// What the child gets under each number: {descriptor here, its number there},
// the standard streams first (stdin only when no stdinPath is given), then
// everything passed on.
std::vector<std::pair<int, int>> descriptorMoves(const SpawnRequest& request);

enum class ExitWatch {
  Exited,       // the child has ended, or is ending, and is about to be collectable
  Timeout,      // the deadline passed first
  Unavailable,  // no exit notification here: the caller polls
};
// Sleeps until the child's exit or the deadline, whichever comes first.
ExitWatch sleepUntilExit(pid_t pid, Deadline deadline);

}  // namespace varnok::platform::detail

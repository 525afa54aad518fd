// Reading a file of /proc/<pid> (the tests and the benchmarks look at the
// processes they start). A process can end, and be reaped, between the open
// and the read, which then fails with ESRCH: that reads as nothing, never as
// an exception (std::ifstream throws there).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace varnok::support {

// The whole file, or nothing when the process (or the file) is gone.
std::optional<std::string> readProcFile(pid_t pid, const char* name);

// Running and not a zombie, from /proc/<pid>/stat.
bool isAlive(pid_t pid);

}  // namespace varnok::support

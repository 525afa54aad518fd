// What a wait status from waitpid says, in the two forms the users want.
#pragma once

#include <string>

namespace varnok::support {

// The exit status, or 128 + the signal that ended the process (as a shell has it).
int exitCode(int waitStatus);

// "exit status 1", "killed by signal 9 (Killed)".
std::string describeWaitStatus(int waitStatus);

}  // namespace varnok::support

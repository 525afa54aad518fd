// Child processes of the client: the helper and the --on-connected command.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vclient {

// Starts the helper with the socket path and the token, in a process group of
// its own (so a Ctrl-C in the terminal reaches the client alone, which then
// disconnects cleanly) and with /dev/null as its standard input. Throws
// std::runtime_error when it cannot be started.
pid_t startHelper(const std::string& path, const std::string& socketPath, const std::string& token);

// Runs `command` with /bin/sh -c in a process group of its own, standard input
// /dev/null, output shared with the client.
pid_t startShell(const std::string& command);

// The wait status of `pid` if it has ended (it is then reaped), else nothing.
std::optional<int> reap(pid_t pid);

// "exit status 1 (session error)", "killed by signal 9 (Killed)".
std::string describeHelperExit(int waitStatus);

}  // namespace vclient

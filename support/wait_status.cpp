/*
 * Turns a raw wait status into a shell-style number or a readable phrase.
 */
#include "support/wait_status.h"

#include <sys/wait.h>

#include <cstring>

namespace varnok::support {

int exitCode(int waitStatus) {
  // Death by signal 9 gives 137. Whatever is not a normal exit is read as a signal death, so pass
  // only the status of an ended process.
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::string describeWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = ::strsignal(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  // Reached for a status that is neither, such as that of a stopped child.
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace varnok::support

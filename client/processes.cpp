#include "processes.h"

#include "support/child.h"
#include "support/wait_status.h"

#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vclient {

namespace {

// A fresh process group, default dispositions and an empty signal mask (the
// client catches and blocks nothing its children should inherit), /dev/null as
// standard input, output shared with the client.
pid_t spawnDetached(std::vector<std::string> argv) {
  varnok::support::ChildCommand cmd;
  cmd.argv = std::move(argv);
  cmd.in = varnok::support::Stream::null;
  varnok::support::Child child = varnok::support::spawn(cmd);
  if (child.pid < 0) throw std::runtime_error(child.error);
  return child.pid;
}

}  // namespace

pid_t startHelper(const std::string& path, const std::string& socketPath, const std::string& token) {
  return spawnDetached({path, socketPath, token});
}

pid_t startShell(const std::string& command) { return spawnDetached({"/bin/sh", "-c", command}); }

std::optional<int> reap(pid_t pid) { return varnok::support::waitFor(pid, std::chrono::milliseconds(0)); }

std::string describeHelperExit(int waitStatus) {
  std::string text = varnok::support::describeWaitStatus(waitStatus);
  if (!WIFEXITED(waitStatus)) return text;
  switch (WEXITSTATUS(waitStatus)) {
    case 0: return text + " (session ended well)";
    case 1: return text + " (session error)";
    case 2: return text + " (bad arguments, not root or malformed token)";
    case 3: return text + " (installation not trusted)";
    default: return text + " (not a status the helper uses)";
  }
}

}  // namespace vclient

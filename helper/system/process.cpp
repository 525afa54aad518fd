#include "system/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "build_config.h"
#include "system/platform.h"

namespace varnok {
namespace {

void signal(const Process& p, int sig) {
  // A tool or an engine leads its own group: whatever it started goes too.
  if (::getpgid(p.pid) == p.pid) {
    ::kill(-p.pid, sig);
  } else {
    ::kill(p.pid, sig);
  }
}

// True once the process has ended (and, for a child of ours, been reaped).
bool ended(const Process& p, Deadline deadline) {
  Result<int> waited = platform::waitChildUntil(p.pid, deadline);
  if (!waited.error) return waited.value != -1;
  // Not a child of ours: its start time tells when it is gone.
  while (isRunning(p)) {
    if (deadline.passed()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

Result<Process> identify(pid_t pid) {
  Result<Process> result;
  Result<std::uint64_t> start = platform::processStartTime(pid);
  if (start.error) {
    result.error = start.error;
  } else {
    result.value = Process{pid, start.value};
  }
  return result;
}

bool isRunning(const Process& p) {
  Result<std::uint64_t> now = platform::processStartTime(p.pid);
  return !now.error && now.value == p.start;
}

bool stop(const Process& p) {
  if (p.pid <= 0) return true;
  if (!isRunning(p)) {
    (void)platform::pollChild(p.pid);  // a child of ours that has ended is collected
    return true;
  }
  signal(p, SIGTERM);
  if (ended(p, Deadline::in(cfg::stopGrace))) return true;
  if (isRunning(p)) signal(p, SIGKILL);
  return ended(p, Deadline::in(cfg::killWait));
}

}  // namespace varnok

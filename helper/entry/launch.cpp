#include "entry/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "build_config.h"
#include "system/platform.h"

namespace varnok {
namespace {

// An ignored SIGCHLD would make every child vanish unwaited, a blocked SIGTERM
// would make the helper deaf to the stop it subscribes to later: every signal
// starts from its default, and the helper's own handling is set up on top.
// Only "ignore" survives an exec, so that is all a caller can have left; a
// handler found here was set by the runtime itself and stays.
void defaultSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;  // numbers the system keeps for itself
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A closed standard descriptor would be taken by the next file the helper
// opens, and a stray write to it would land in that file or connection.
Error openStandardDescriptors() {
  for (;;) {
    int fd;
    do {
      fd = ::open(cfg::devNull, O_RDWR);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) return systemError("open", errno);
    if (fd > 2) {
      ::close(fd);
      return {};
    }
  }
}

}  // namespace

Result<uid_t> cleanLaunchContext() {
  Result<uid_t> result;
  result.value = ::getuid();
  defaultSignals();
  if ((result.error = openStandardDescriptors())) return result;
  ::umask(022);
  if (::chdir("/") != 0) {
    result.error = systemError("chdir", errno);
    return result;
  }
  if (::geteuid() == 0) result.error = platform::makeAllUserIdsRoot();
  return result;
}

}  // namespace varnok

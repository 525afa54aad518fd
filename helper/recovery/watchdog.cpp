#include "watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "build_config.h"
#include "recovery/journal.h"
#include "recovery/recover.h"
#include "system/platform.h"

namespace varnok {
namespace {

// Above the standard streams, which are replaced below (a helper may have been
// started with some of them closed).
int lifted(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD, 3); }

[[noreturn]] void watch(int lockFd, int helperAlive) {
  lockFd = lifted(lockFd);
  helperAlive = lifted(helperAlive);
  platform::closeDescriptorsExcept({lockFd, helperAlive});
  // Nothing of the client's reaches it: its standard streams lead nowhere, and
  // the signals a client sends to stop the helper are the helper's to handle.
  int devNull = ::open(cfg::devNull, O_RDWR);
  if (devNull >= 0) {
    for (int fd = 0; fd < 3; ++fd) {
      if (devNull != fd) ::dup2(devNull, fd);
    }
    if (devNull > 2) ::close(devNull);
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_IGN);

  char byte = 0;
  ssize_t n;
  do {
    n = ::read(helperAlive, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) ::_exit(0);  // dismissed: the session ended cleanly

  auto journal = Journal::open(cfg::sessionJournal);
  if (!journal.error) {
    // The outcome is for the next session to find: a journal still there.
    (void)recover(journal.value, RecoverOptions{});
  }
  ::_exit(0);
}

}  // namespace

Error Watchdog::start(int lockFd) {
  Fd readEnd;
  if (auto error = platform::makePipe(readEnd, alive_)) return error;
  pid_t pid = ::fork();
  if (pid < 0) {
    alive_.reset();
    return systemError("fork", errno);
  }
  if (pid == 0) watch(lockFd, readEnd.get());
  pid_ = pid;
  return {};
}

void Watchdog::dismiss() {
  if (pid_ < 0) return;
  (void)platform::writeNoSigpipe(alive_.get(), "x", 1);
  alive_.reset();
  (void)platform::waitChild(pid_);
  pid_ = -1;
}

}  // namespace varnok

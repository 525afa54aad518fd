#include "recovery/watchdog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "build_config.h"
#include "recovery/journal.h"
#include "recovery/recover.h"
#include "system/platform.h"

namespace varnok {
namespace {

constexpr char armedByte = 'L';
constexpr char dismissedByte = 'x';

// Above the standard streams, which are replaced below (a helper may have been
// started with some of them closed).
int lifted(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD, 3); }

// Replays the journal until it worked or the time is up, holding the lock.
void replay() {
  const Deadline giveUp = Deadline::in(cfg::watchdogRetries);
  auto pause = std::chrono::milliseconds(500);
  for (;;) {
    // An attempt that throws (memory running out) is a failed one like any other.
    try {
      auto journal = Journal::open(cfg::sessionJournal);
      if (!journal.error && recover(journal.value, RecoverOptions{}) != Recovery::failed) return;
    } catch (...) {
    }
    if (giveUp.passed()) return;  // the next start takes it from here
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp.at - Deadline::Clock::now());
    std::this_thread::sleep_for(std::min(pause, left));
    pause *= 2;
  }
}

void watch(int lockFd, int helperAlive) {
  ::setsid();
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
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);

  bool armed = false;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(helperAlive, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && byte == armedByte) {
      armed = true;
      continue;
    }
    if (n == 1 || !armed) return;  // dismissed, or gone before it held the lock
    break;
  }
  // The helper's lock is the watchdog's too (it shares the open file); a
  // refusal means nothing of this session is left to hold it for.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) return;
  replay();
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
  if (pid == 0) {
    // Its copy of the end whose closing tells it of the helper's death, by
    // number: the listing that closes the rest may fail (no descriptor left).
    alive_.reset();
    // Nothing unwinds out of here into the helper's own code (and its teardown).
    try {
      watch(lockFd, readEnd.get());
    } catch (...) {
    }
    ::_exit(0);
  }
  pid_ = pid;
  return {};
}

void Watchdog::arm() {
  if (pid_ >= 0) (void)platform::writeNoSigpipe(alive_.get(), &armedByte, 1);
}

void Watchdog::dismiss() {
  if (pid_ < 0) return;
  (void)platform::writeNoSigpipe(alive_.get(), &dismissedByte, 1);
  alive_.reset();
  (void)platform::waitChild(pid_);
  pid_ = -1;
}

}  // namespace varnok

// A small process that shares the session lock with the helper and, should the
// helper die while the host is changed, replays the journal at once instead of
// waiting for the next session. On a clean end it exits doing nothing.
#pragma once

#include <sys/types.h>

#include "core/error.h"
#include "core/fd.h"

namespace varnok {

class Watchdog {
 public:
  Watchdog() = default;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() { dismiss(); }

  // Forks the watchdog. It keeps only `lockFd` (the locked session lock, so the
  // lock outlives the helper until the replay is over) and its end of a pipe
  // whose other end only the helper holds: its closing without a word is the
  // helper's death. It runs no tool before then.
  Error start(int lockFd);
  // The session ended cleanly: the watchdog exits without acting; waits for it.
  void dismiss();

 private:
  pid_t pid_ = -1;
  Fd alive_;
};

}  // namespace varnok

// A small process that shares the session lock file with the helper and,
// should the helper die while the host is changed, replays the journal at once
// instead of waiting for the next start. On a clean end it exits doing nothing.
//
// It is forked before the request is read, so it never holds anything a
// request brings (the profile's private key), and it leads a session of its
// own, so that no signal aimed at the helper's process group or terminal (a
// launcher's ^\, launchd ending the helper's job) reaches it.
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

  // Forks the watchdog. It keeps only `lockFd` (the session lock file: the
  // lock the helper takes on it later is the watchdog's too, so it outlives
  // the helper until the replay is over) and its end of a pipe whose other end
  // only the helper holds: its closing without a word is the helper's death.
  // Then, once armed, it takes the lock (when another session holds it, that
  // session is not its to undo) and replays the journal, trying again with
  // growing pauses for cfg::watchdogRetries while the replay fails. It runs no
  // tool before.
  Error start(int lockFd);
  // The helper holds the lock: from now on the helper's death is a session to
  // undo. Before, it leaves everything to the next start.
  void arm();
  // The session ended cleanly: the watchdog exits without acting; waits for it.
  void dismiss();

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  Fd alive_;
};

}  // namespace varnok

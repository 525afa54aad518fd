// What one session holds, from the greeting to the last teardown step. Only
// the session's main line touches it.
#pragma once

#include <string>
#include <string_view>

#include "channel/connection.h"
#include "channel/status.h"
#include "core/fd.h"
#include "recovery/journal.h"
#include "recovery/watchdog.h"
#include "session/stop_signals.h"
#include "session/teardown.h"
#include "system/process.h"
#include "system/runner.h"

namespace varnok {

// The session lock file and the watchdog that shares it, set up before the
// request is read so that the watchdog never holds anything a request brings.
// A failure is reported where the lock is taken.
struct LockFile {
  Fd fd;
  Error error;
  Watchdog watchdog;
};

struct Session {
  Session(int connFd, LineWriter& statusWriter, StopSignals& stopSignals, LockFile& sessionLock)
      : conn(connFd), writer(statusWriter), reader(connFd), stop(stopSignals), lock(sessionLock) {}

  int conn;
  LineWriter& writer;  // write errors are ignored: the session goes on as if delivered
  LineReader reader;
  StopSignals& stop;
  LockFile& lock;
  // The only record of what the session changed: every undo reads it.
  Journal journal;
  Admission admit;  // every tool run, recorded in the journal before it may run
  Process engine;   // watched while connected
  struct {
    bool armed = false;  // every way out runs an undo run, with its message
    int runs = 0;        // undo runs started
    bool done = false;   // an undo run has undone everything journalled
  } undo;
  // Declared last so that it runs first, while everything above still exists.
  Teardown teardown;

  void send(std::string_view state, std::string_view code) { writer.write(encodeStatus(state, code)); }
};

}  // namespace varnok

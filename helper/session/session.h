// What one session holds, from the greeting to the last teardown step. Only
// the session's main line touches it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "channel/connection.h"
#include "channel/status.h"
#include "core/fd.h"
#include "session/changes.h"
#include "session/journal.h"
#include "session/stop_signals.h"
#include "session/teardown.h"
#include "session/watchdog.h"

namespace varnok {

struct Session {
  Session(int connFd, LineWriter& statusWriter, StopSignals& stopSignals)
      : conn(connFd), writer(statusWriter), reader(connFd), stop(stopSignals) {}

  int conn;
  LineWriter& writer;  // write errors are ignored: the session goes on as if delivered
  LineReader reader;
  StopSignals& stop;
  Fd lock;
  Watchdog watchdog;
  Journal journal;
  bool keepJournal = false;  // something may be left that only the journal can undo
  std::string dir;
  pid_t engine = -1;
  Changes changes;
  bool undoArmed = false;  // every way out undoes the changes first
  int undoRuns = 0;     // undo runs started
  bool undone = false;  // an undo run has undone everything recorded
  // Declared last so that it runs first, while everything above still exists.
  Teardown teardown;

  void send(std::string_view state, std::string_view code) { writer.write(encodeStatus(state, code)); }
};

}  // namespace varnok

#include "session/finish.h"

namespace varnok {
namespace {

constexpr int maxUndoRuns = 2;  // the first run and its one retry

// ("disconnecting", "CLEANUP_STARTED"), then every restore and deletion. True
// when everything recorded is undone, by this run or an earlier one.
bool undoRun(Session& s) {
  if (s.undone) return true;
  s.send(wire::state::disconnecting, wire::code::cleanupStarted);
  ++s.undoRuns;
  s.undone = undoChanges(s.changes);
  return s.undone;
}

}  // namespace

void armUndo(Session& s) {
  s.undoArmed = true;
  s.teardown.add([&s] {
    while (!s.undone && s.undoRuns < maxUndoRuns) undoRun(s);
  });
}

void finish(Session& s, Outcome& outcome) {
  switch (outcome.when) {
    case Report::beforeTeardown:
      s.send(outcome.state, outcome.code);
      return;
    case Report::afterUndo:
      if (!undoRun(s)) {
        outcome.state = wire::state::error;
        outcome.code = wire::code::cleanupFailed;
        if (!outcome.error) outcome.error = fixedError("CLEANUP_FAILED");
      }
      s.send(outcome.state, outcome.code);
      return;
    case Report::afterTeardown:
      return;
  }
}

}  // namespace varnok

#include "session/finish.h"

#include "recovery/undo.h"

namespace varnok {
namespace {

constexpr int maxUndoRuns = 2;  // the first run and its one retry

// Undoes everything the journal records, newest first; empties it when that
// worked. The journal keeps it all otherwise, for the next try.
bool undoJournal(Session& s) {
  auto content = s.journal.read(JournalRead::withoutTools);
  if (content.error) return false;
  UndoContext context;
  context.policy = UndoPolicy::live;
  context.admit = s.admit;
  const bool complete = undoEntries(content.value.entries, context).complete();
  return complete && !content.value.corrupt && !s.journal.clear();
}

// ("disconnecting", "CLEANUP_STARTED"), then the undo. True when everything
// journalled is undone, by this run or an earlier one.
bool undoRun(Session& s) {
  if (s.undo.done) return true;
  s.send(wire::state::disconnecting, wire::code::cleanupStarted);
  ++s.undo.runs;
  s.undo.done = undoJournal(s);
  return s.undo.done;
}

}  // namespace

void registerUndo(Session& s) {
  s.teardown.add([&s] {
    if (s.undo.armed) {
      while (!s.undo.done && s.undo.runs < maxUndoRuns) undoRun(s);
    } else if (!s.journal.empty()) {
      (void)undoJournal(s);
    }
  });
}

void armUndo(Session& s) { s.undo.armed = true; }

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

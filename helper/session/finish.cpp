#include "session/finish.h"

#include <algorithm>

#include "recovery/recover.h"
#include "recovery/undo.h"

namespace varnok {
namespace {

constexpr int maxUndoRuns = 2;  // the first run and its one retry

UndoContext liveUndo(Session& s) {
  UndoContext context;
  context.policy = UndoPolicy::live;
  context.admit = s.admit;
  context.sameBoot = true;
  for (const auto& route : s.journal.disowned()) context.notOurs.insert(routeKey(route));
  return context;
}

// Undoes everything the journal records, newest first; empties it when that
// worked. The journal keeps it all otherwise, for the next try.
bool undoJournal(Session& s) {
  auto content = s.journal.read(JournalRead::withoutTools);
  if (content.error) return false;
  UndoContext context = liveUndo(s);
  const UndoOutcome outcome = undoEntries(content.value.entries, context);
  if (content.value.corrupt) return false;
  if (outcome.complete()) return !s.journal.clear();
  // What no later try can undo (a service that is gone) is reported by this
  // run and given up at once; a later start is not held up by it.
  if (std::all_of(outcome.reasons.begin(), outcome.reasons.end(), isFinal)) {
    std::vector<JournalEntry> finals;
    for (std::size_t index : outcome.left) finals.push_back(content.value.entries[index]);
    if (!giveUp(finals, outcome.reasons)) (void)s.journal.clear();
  }
  return false;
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

bool undoAllButKillSwitch(Session& s) {
  s.send(wire::state::disconnecting, wire::code::cleanupStarted);
  auto content = s.journal.read(JournalRead::withoutTools);
  if (content.error) return false;
  UndoContext context = liveUndo(s);
  context.keepKillSwitch = true;
  if (!undoEntries(content.value.entries, context).complete() || content.value.corrupt) return false;
  std::vector<JournalEntry> left;
  for (const auto& entry : content.value.entries) {
    if (isKillSwitchRecord(entry.step)) left.push_back(entry);
  }
  return !s.journal.rewrite(content.value.bootId, left);
}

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

// Undoing what a session that died left behind, from its journal, and keeping
// whatever could not be undone: nothing is ever thrown away unread.
#pragma once

#include <functional>
#include <vector>

#include "recovery/journal.h"

namespace varnok {

enum class Recovery {
  nothing,    // there was nothing to undo
  undone,     // everything undone; the journal is empty
  failed,     // something is left, and the journal still records it
  corrupt,    // unreadable: the journal was set aside, what could be read undone or written back
  abandoned,  // an undo failed at its third start in a row and was given up (the side file keeps it)
};

struct RecoverOptions {
  // A start (of a session, or at boot): each failed entry's tries are counted
  // in the journal, an entry is given up after its third, and a corrupt journal
  // is set aside. A start at which a tool ended without an answer (see
  // unansweredRuns) counts no try. The watchdog's replay is no start: it
  // leaves all that to one.
  bool start = false;
  // Called once, before the first undo.
  std::function<void()> started;
};

Recovery recover(Journal& journal, const RecoverOptions& options);

// How many starts in a row an entry may fail before it is given up.
inline constexpr int triesBeforeGivingUp = 3;

// Appends each entry, with why it could not be undone, to the side file that
// keeps what was given up: on the disk before the journal may let go of them.
Error giveUp(const std::vector<JournalEntry>& entries, const std::vector<Error>& reasons);

}  // namespace varnok

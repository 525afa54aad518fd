// Undoing what a session that died left behind, from its journal: newest
// first, and only where the host is still exactly as that session left it, so
// that a replay that is itself interrupted can simply run again.
#pragma once

#include <functional>
#include <vector>

#include "session/journal.h"

namespace varnok {

// True when nothing the entries record is left: undone now, undone before,
// changed since by someone else (then left alone), or never done.
bool replayEntries(const std::vector<JournalEntry>& entries);

enum class Recovery {
  nothing,  // the journal was empty
  undone,   // everything undone, the journal emptied
  failed,   // something is left; the journal is kept for the next try
  corrupt,  // unreadable: what could be read was undone, the journal moved aside
};

// Replays a non-empty journal. `started` is called once before the first undo.
// A corrupt journal is moved aside only when `setAsideCorrupt` is true.
Recovery recover(Journal& journal, const std::function<void()>& started, bool setAsideCorrupt);

}  // namespace varnok

// The write-ahead journal of a session's changes to the host: each change is
// appended before it is made, so that whatever a dead session left behind can
// be undone later. Read and written only while the session lock is held. It
// never holds the profile, a key or anything else secret.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "session/route_name.h"

namespace varnok {

enum class Step {
  runtimeDir,     // path: the runtime directory about to be created
  engine,         // the engine is about to start
  engineStarted,  // pid and start: the engine that runs
  interface,      // name: the engine's interface
  route,          // route: the two words naming it; via: its gateway or interface
  failed,         // the command of the entry before this one failed: nothing to undo
  dns,            // name: the service; before: its servers until now ("Empty"); set: the new ones
};

struct JournalEntry {
  Step step = Step::failed;
  std::string path;
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string name;
  RouteName route;
  std::string via;
  std::vector<std::string> before;
  std::vector<std::string> set;
};

// One line of the journal, without its newline, and back. Parsing checks every
// value as strictly as request input; false for anything else.
std::string encodeEntry(const JournalEntry& entry);
bool decodeEntry(std::string_view line, JournalEntry& entry);

struct JournalContent {
  std::vector<JournalEntry> entries;  // oldest first; a torn last line is left out
  bool corrupt = false;               // unknown version or a bad line before the last
};
// Parses a whole journal file's bytes.
JournalContent parseJournal(std::string_view bytes);

class Journal {
 public:
  // Opens the journal, creating it empty (0600) when missing, as a root file
  // (no link followed, regular, root-owned: else "UNTRUSTED_FILE"). Refuses a
  // journal with a second link or another mode than 0600: "JOURNAL".
  static Result<Journal> open(const std::string& path);

  Result<JournalContent> read();
  bool empty();
  // Appends one line. `durable`: it reaches the disk itself before this returns.
  Error append(const JournalEntry& entry, bool durable = false);
  // Empties the journal once everything it records is undone.
  Error clear();
  // Keeps a journal that cannot be read under another name and starts afresh.
  Error moveAside();

  // Called after every sync to disk (tests observe the order of syncs and tools).
  std::function<void()> onSync;

 private:
  Error sync();

  std::string path_;
  Fd fd_;
  bool synced_ = false;  // something reached the disk since the last clear
};

}  // namespace varnok

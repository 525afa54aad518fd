// The write-ahead journal of a session's changes to the host: each change, and
// each process a session starts, is recorded before it can happen, so that
// whatever a session leaves behind can be undone later, by itself, by its
// watchdog, by the next start or at boot. Read and written only while the
// session lock is held. It never holds the profile, a key or anything secret.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "recovery/route_name.h"
#include "recovery/entry.h"
#include "system/runner.h"

namespace varnok {

// One line of the journal, without its newline, and back. Decoding checks every
// value as strictly as request input; false for anything else.
std::string encodeEntry(const JournalEntry& entry);
bool decodeEntry(std::string_view line, JournalEntry& entry);

struct JournalContent {
  std::vector<JournalEntry> entries;  // oldest first; a torn last line is left out
  std::string bootId;                 // the boot it was written in; empty when unknown
  bool corrupt = false;               // unknown version, or a bad line before the last
};
// What a read keeps. A session's own tools are all reaped by the time it
// undoes, so its undo leaves their records out; recovery needs every one.
enum class JournalRead { everything, withoutTools };

// Parses a whole journal file's bytes.
JournalContent parseJournal(std::string_view bytes, JournalRead what = JournalRead::everything);

class Journal {
 public:
  // Opens the journal, creating it empty (0600) when missing, as a root file
  // (no link followed, regular, root-owned: else "UNTRUSTED_FILE"). Refuses a
  // journal with a second link or another mode than 0600: "JOURNAL".
  static Result<Journal> open(const std::string& path);

  Result<JournalContent> read(JournalRead what = JournalRead::everything);
  bool empty() const;
  // Appends one record; the first record of an empty journal follows the
  // header and the current boot. `durable`: on the disk itself before this returns.
  // A write that fails is cut off again, so that the journal never holds a
  // partial line before a whole one; when even that fails, every later append
  // fails ("JOURNAL") until the journal is cleared or rewritten.
  Error append(const JournalEntry& entry, bool durable = false);

  // Where the journal ends now; rollBack cuts it back there, taking every
  // record appended since out again (a change that never took effect, whose
  // "failed" mark could not be written).
  using Mark = off_t;
  Mark mark() const { return size_; }
  Error rollBack(Mark to);

  // The route is not the session's any more (someone else's route holds its
  // place): no undo may delete it. Recorded in the journal ("not-ours"), and
  // remembered here also when that record cannot be written, for this
  // process's own undo.
  Error disown(const RouteName& route);
  const std::vector<RouteName>& disowned() const { return disowned_; }
  // Empties the journal once everything it records is undone.
  Error clear();
  // Replaces the journal by exactly these records, durably and at once: a
  // crash leaves either the old journal or the new one.
  Error rewrite(const std::string& bootId, const std::vector<JournalEntry>& entries);
  // Keeps the journal under "<path>.corrupt" and starts an empty one.
  Error moveAside();

  // Admits a tool run once its process is recorded ("tool").
  Admission admitTool();
  // Admits the engine once its process is recorded ("engine-started"). A
  // process whose start time cannot be read is not admitted.
  Admission admitEngine();

  // Called after every sync to disk (tests observe the order of syncs and tools).
  std::function<void()> onSync;

 private:
  Error sync();
  Admission admitAs(Step step);

  void opened(Fd fd, off_t size);

  std::string path_;
  Fd fd_;
  off_t size_ = 0;       // as the file is: this process is its only writer
  bool broken_ = false;  // a failed append could not be cut off again
  bool synced_ = false;  // something reached the disk since the last clear
  std::vector<RouteName> disowned_;
};

}  // namespace varnok

#include "recovery/recover.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "recovery/undo.h"
#include "system/platform.h"
#include "system/root_file.h"

namespace varnok {
namespace {

bool fromAnotherBoot(const JournalContent& content) {
  if (content.bootId.empty()) return false;  // unknown: judged as if from this one
  auto now = platform::bootId();
  return !now.error && now.value != content.bootId;
}

// Appends each given-up entry, with why, to the side file; on the disk
// before the journal lets go of them.
Error giveUp(const std::vector<JournalEntry>& entries, const std::vector<Error>& reasons) {
  auto file = openRootFile(cfg::abandonedChanges, O_WRONLY | O_APPEND | O_CREAT, 0600, true);
  if (file.error) return file.error;
  std::string text;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    nlohmann::json line = {{"reason", reasons[n].text}, {"record", encodeEntry(entries[n])}};
    text += line.dump() + "\n";
  }
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(file.value.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return platform::syncToDisk(file.value.get());
}

}  // namespace

Recovery recover(Journal& journal, const RecoverOptions& options) {
  auto started = [&] {
    if (options.started) options.started();
  };
  if (journal.empty()) return Recovery::nothing;
  auto read = journal.read();
  if (read.error) {
    started();
    return Recovery::failed;
  }
  const JournalContent& content = read.value;
  if (content.entries.empty() && !content.corrupt) {
    // A header, a boot, or a torn first record: nothing was changed.
    return journal.clear() ? Recovery::failed : Recovery::nothing;
  }

  started();
  UndoContext context;
  context.policy = UndoPolicy::recovery;
  context.otherBoot = fromAnotherBoot(content);
  const std::uint64_t unansweredBefore = unansweredRuns();
  const UndoOutcome outcome = undoEntries(content.entries, context);
  // A tool that ended without an answer (it crashed, was killed, ran past its
  // deadline) says nothing of the Mac: such a start counts no try.
  const bool macAnswered = unansweredRuns() == unansweredBefore;

  if (outcome.complete() && !content.corrupt) return journal.clear() ? Recovery::failed : Recovery::undone;
  if (!options.start) return Recovery::failed;  // the next start takes it from here

  // What is left, in the journal's own order, each with one more failed start
  // where the Mac answered.
  std::vector<std::pair<std::size_t, Error>> left;
  for (std::size_t n = 0; n < outcome.left.size(); ++n) left.emplace_back(outcome.left[n], outcome.reasons[n]);
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<JournalEntry> all, kept, givenUp;
  std::vector<Error> reasons;
  for (auto& [index, reason] : left) {
    JournalEntry entry = content.entries[index];
    if (macAnswered) ++entry.tries;
    all.push_back(entry);
    if (macAnswered && entry.tries >= triesBeforeGivingUp) {
      givenUp.push_back(std::move(entry));
      reasons.push_back(std::move(reason));
    } else {
      kept.push_back(std::move(entry));
    }
  }
  if (!givenUp.empty() && giveUp(givenUp, reasons)) {
    kept = std::move(all);  // not on the disk elsewhere: the journal keeps them
    givenUp.clear();
  }
  if (content.corrupt && journal.moveAside()) return Recovery::failed;
  if (journal.rewrite(content.bootId, kept)) return Recovery::failed;
  if (content.corrupt) return Recovery::corrupt;
  return givenUp.empty() ? Recovery::failed : Recovery::abandoned;
}

}  // namespace varnok

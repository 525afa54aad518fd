#include "recovery/recover.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>
#include <utility>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "recovery/kinds.h"
#include "recovery/undo.h"
#include "system/platform.h"
#include "system/root_file.h"

namespace varnok {
namespace {

// A boot's name: a UUID, 36 characters, hexadecimal digits in groups of 8, 4,
// 4, 4 and 12. An older journal named its boot by the time it began, which
// every step of the clock moves: that tells nothing about a restart.
bool isBootName(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t n = 0; n < id.size(); ++n) {
    const char c = id[n];
    if (n == 8 || n == 13 || n == 18 || n == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

enum class Boot { this_, another, unknown };

// Unknown, or not a name: judged as if from this boot, so that nothing is
// taken for gone with a restart that did not happen; but no number that
// names something only within its boot is trusted then.
Boot bootOf(const JournalContent& content) {
  if (!isBootName(content.bootId)) return Boot::unknown;
  auto now = platform::bootId();
  if (now.error || !isBootName(now.value)) return Boot::unknown;
  return now.value == content.bootId ? Boot::this_ : Boot::another;
}

}  // namespace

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

namespace {

// The records that the undo of the kept entries reads beside them: every
// gateway a kept route was re-pointed to, without which it would be judged
// someone else's at the next try.
std::vector<JournalEntry> withWhatTheirUndoNeeds(std::vector<JournalEntry> kept,
                                                 const std::vector<JournalEntry>& journal) {
  std::set<std::string> routes;
  for (const auto& entry : kept) {
    if (entry.step == Step::route) routes.insert(routeKey(entry.route));
  }
  for (const auto& entry : journal) {
    if (entry.step == Step::repoint && routes.count(routeKey(entry.route))) kept.push_back(entry);
  }
  return kept;
}

// A journal from before a restart keeps only what outlived it (a service's
// DNS servers, its notes), as this boot's: the restart undid the rest. What
// the replay records from then on is judged as this boot's too. False when
// it cannot be rewritten: then it is judged as it stands.
bool carryIntoThisBoot(Journal& journal, JournalContent& content) {
  auto now = platform::bootId();
  if (now.error) return false;
  // A change that a "failed" mark refers to never took effect: it goes with its mark.
  std::vector<bool> keep(content.entries.size());
  bool markedFailed = false;
  for (std::size_t n = content.entries.size(); n-- > 0;) {
    const JournalEntry& entry = content.entries[n];
    const Kind& kind = kindOf(entry.step);
    if (entry.step == Step::failed) {
      markedFailed = true;
    } else if (!kind.isChange) {
      keep[n] = !kind.diesWithBoot;
    } else {
      keep[n] = !kind.diesWithBoot && !std::exchange(markedFailed, false);
    }
  }
  std::vector<JournalEntry> outlived;
  for (std::size_t n = 0; n < content.entries.size(); ++n) {
    if (keep[n]) outlived.push_back(content.entries[n]);
  }
  if (journal.rewrite(now.value, outlived)) return false;
  content.entries = std::move(outlived);
  content.bootId = now.value;
  return true;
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
  JournalContent& content = read.value;
  if (content.entries.empty() && !content.corrupt) {
    // A header, a boot, or a torn first record: nothing was changed.
    return journal.clear() ? Recovery::failed : Recovery::nothing;
  }

  started();
  UndoContext context;
  context.policy = UndoPolicy::recovery;
  Boot boot = bootOf(content);
  if (boot == Boot::another && !content.corrupt && carryIntoThisBoot(journal, content)) boot = Boot::this_;
  context.otherBoot = boot == Boot::another;
  context.sameBoot = boot == Boot::this_;
  // Its own tool runs are recorded like a session's: should this replay die
  // while one of them hangs, the next one ends it before it judges anything.
  // Only in a journal of this boot (another boot's processes are taken for
  // gone), and not behind a line no reader gets past.
  if (context.sameBoot && !content.corrupt) context.admit = journal.admitTool();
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
    if (macAnswered && (entry.tries >= triesBeforeGivingUp || isFinal(reason))) {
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
  if (journal.rewrite(content.bootId, withWhatTheirUndoNeeds(std::move(kept), content.entries))) {
    return Recovery::failed;
  }
  if (content.corrupt) return Recovery::corrupt;
  return givenUp.empty() ? Recovery::failed : Recovery::abandoned;
}

}  // namespace varnok

// Undoing what the journal records: one implementation for every undo (the
// session's own at its end, its watchdog's, the next start's, the boot's),
// with two policies.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "recovery/entry.h"
#include "system/runner.h"

namespace varnok {

enum class UndoPolicy {
  // The session undoing its own changes: it acts at once and looks at the
  // host only after a refusal (a route that has gone counts as deleted).
  live,
  // Undoing a session that died: processes it left are ended first, then each
  // change is looked at before it is undone, and only what is still exactly
  // as that session left it is touched.
  recovery,
};

struct UndoContext {
  UndoPolicy policy = UndoPolicy::live;
  Admission admit;  // every tool run of the undo goes through it
  bool otherBoot = false;  // the journal is from before a restart: routes and processes went with it
  // The gateways each re-pointed route was led through ("kind destination"
  // as the key); beside the one it was added with, it may lead through any.
  std::map<std::string, std::vector<std::string>> vias;
  // Routes someone else's route has taken the place of ("kind destination"):
  // never deleted.
  std::set<std::string> notOurs;
  // Services renamed while the session ran: old name, new name. The new
  // name's own record gives it back its servers.
  std::map<std::string, std::string> renamed;
  // The journal's boot is known to be this one: a pf token number names the
  // same token only within its boot.
  bool sameBoot = false;
  // pf: the pid of the "pfctl -E" run after a pf-enable record that no token
  // record followed.
  std::map<const JournalEntry*, pid_t> enablers;
  // The kill switch's records are left as they are (the tunnel is lost, and
  // its block stays until the app disconnects).
  bool keepKillSwitch = false;
  // The network services, listed once when first needed.
  bool servicesListed = false;
  Error servicesError;
  std::vector<std::string> services;
};

struct UndoOutcome {
  std::vector<std::size_t> left;  // the entries not undone, by index
  std::vector<Error> reasons;     // why, one for each
  bool complete() const { return left.empty(); }
};

// The kill switch's records: its anchor, its tokens, and what is no longer its own.
bool isKillSwitchRecord(Step step);

// A reason no later try can change (a service that is no longer there): its
// entry is reported once and given up at once.
bool isFinal(const Error& reason);

// "kind destination": how the undo keys a route.
std::string routeKey(const RouteName& route);

// Undoes the entries newest first and never stops at a failure. A change that
// a later "failed" record marks never took effect and is left alone.
UndoOutcome undoEntries(const std::vector<JournalEntry>& entries, UndoContext& context);

// The undo of each kind of record (the kinds table names them).
Error undoRuntimeDir(const JournalEntry& entry, UndoContext& context);
Error undoProcess(const JournalEntry& entry, UndoContext& context);
Error undoRoute(const JournalEntry& entry, UndoContext& context);
Error undoDns(const JournalEntry& entry, UndoContext& context);
Error undoPfAnchor(const JournalEntry& entry, UndoContext& context);
Error undoPfEnable(const JournalEntry& entry, UndoContext& context);
Error undoPfToken(const JournalEntry& entry, UndoContext& context);

}  // namespace varnok

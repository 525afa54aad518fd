/*
 * Walks a journal's entries from last to first and picks an undo by the entry's step. DNS servers,
 * routes and the engine process are compared with the record before they are touched. An undo
 * returns true when nothing of its entry is left to do, and replayEntries combines these answers
 * without stopping at a failure. recover reads the journal, replays it and empties it after a full
 * undo; the DNS undos of one replay share a single listing of the network services.
 */
#include "replay.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>

#include "build_config.h"
#include "session/changes.h"
#include "session/route_lookup.h"
#include "session/runtime_dir.h"
#include "system/platform.h"
#include "system/runner.h"
#include "system/tool_output.h"
#include "validation/ipaddr.h"

namespace varnok {
namespace {

// Order counts, and entries that differ as text still match when both parse to the same address,
// such as two spellings of one IPv6 address. Words that are no address match only letter for
// letter.
bool sameServers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t n = 0; n < a.size(); ++n) {
    if (a[n] == b[n]) continue;
    auto x = ip::parseAddress(a[n]);
    auto y = ip::parseAddress(b[n]);
    if (!x || !y || !(*x == *y)) return false;
  }
  return true;
}

struct Services {
  bool listed = false;
  bool ok = false;
  std::vector<std::string> names;  // enabled and disabled alike
};

bool serviceExists(Services& services, const std::string& name) {
  if (!services.listed) {
    services.listed = true;
    auto listing = run(cfg::networksetupTool, {"-listallnetworkservices"});
    services.ok = !listing.error;
    // A disabled service keeps its DNS servers: it is restored as well.
    std::string all;
    for (char c : listing.output) {
      // Drops a star at the start of a line, the mark of a disabled service, and keeps one inside
      // a name: "*Wi-Fi" becomes "Wi-Fi", "A*B" stays.
      if (c != '*' || (!all.empty() && all.back() != '\n')) all.push_back(c);
    }
    services.names = enabledServices(all);
  }
  for (const auto& listed : services.names) {
    if (listed == name) return true;
  }
  return false;
}

// The service gets its earlier servers back only while it still has the
// servers the dead session set.
bool undoDns(Services& services, const JournalEntry& e) {
  // A service missing from a good listing has nothing to restore and counts as undone. If the
  // listing failed, ok is false and so is this undo.
  if (!serviceExists(services, e.name)) return services.ok;
  auto query = run(cfg::networksetupTool, {"-getdnsservers", e.name});
  if (query.error) return false;
  if (!sameServers(previousServers(query.output), e.set)) return true;
  std::vector<std::string> args = {"-setdnsservers", e.name};
  args.insert(args.end(), e.before.begin(), e.before.end());
  return !run(cfg::networksetupTool, args).error;
}

bool undoRoute(const JournalEntry& e) {
  switch (lookupRoute(e.route, e.via)) {
    case RouteFound::gone:
    case RouteFound::changed: return true;
    case RouteFound::unknown: return false;
    case RouteFound::asLeft: break;
  }
  if (routeChanged(run(cfg::routeTool, {"-q", "-n", "delete", e.route.kind, e.route.destination}))) return true;
  // A delete that did not report success still counts if the route is no longer there.
  return lookupRoute(e.route, e.via) == RouteFound::gone;
}

// A pid can be reused after its process ends, so the start time must match too.
bool stillThatProcess(pid_t pid, std::uint64_t start) {
  auto now = platform::processStartTime(pid);
  return !now.error && now.value == start;
}

bool waitGone(pid_t pid, std::uint64_t start, std::chrono::steady_clock::duration limit) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (stillThatProcess(pid, start)) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Stopped only while the recorded pid still names the engine that was started.
bool undoEngine(const JournalEntry& e) {
  if (!stillThatProcess(e.pid, e.start)) return true;
  ::kill(e.pid, SIGTERM);
  if (waitGone(e.pid, e.start, cfg::engineStopGrace)) return true;
  // Identity is checked again after the grace period, as the pid may have passed to another
  // process by then.
  if (stillThatProcess(e.pid, e.start)) ::kill(e.pid, SIGKILL);
  return waitGone(e.pid, e.start, std::chrono::seconds(2));
}

bool undoRuntimeDir(const JournalEntry& e) {
  struct stat st {};
  if (::lstat(e.path.c_str(), &st) != 0) return true;
  removeRuntimeDir(e.path);
  return ::lstat(e.path.c_str(), &st) != 0;
}

}  // namespace

bool replayEntries(const std::vector<JournalEntry>& entries) {
  bool ok = true;
  Services services;
  bool failedAfter = false;  // the entry after this one marks its command as failed
  for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
    if (e->step == Step::failed) {
      failedAfter = true;
      continue;
    }
    // The failure mark is written after the entry it belongs to, so the backward walk meets it
    // first: for route A, route B, failed, B is skipped and A undone. The exchange resets the
    // flag, so one mark covers one entry.
    const bool skip = std::exchange(failedAfter, false);
    if (skip) continue;
    switch (e->step) {
      // The undo stands left of && so that it runs even when an earlier one has failed.
      case Step::dns: ok = undoDns(services, *e) && ok; break;
      case Step::route: ok = undoRoute(*e) && ok; break;
      case Step::engineStarted: ok = undoEngine(*e) && ok; break;
      case Step::runtimeDir: ok = undoRuntimeDir(*e) && ok; break;
      case Step::engine:
      case Step::interface:
      case Step::failed: break;
    }
  }
  return ok;
}

Recovery recover(Journal& journal, const std::function<void()>& started, bool setAsideCorrupt) {
  if (journal.empty()) return Recovery::nothing;
  auto content = journal.read();
  if (content.error) {
    started();
    return Recovery::failed;
  }
  if (content.value.entries.empty() && !content.value.corrupt) {
    // Only a torn first line: nothing was changed.
    return journal.clear() ? Recovery::failed : Recovery::nothing;
  }
  started();
  const bool undone = replayEntries(content.value.entries);
  if (content.value.corrupt) {
    if (setAsideCorrupt && journal.moveAside()) return Recovery::failed;
    return setAsideCorrupt ? Recovery::corrupt : Recovery::failed;
  }
  if (!undone) return Recovery::failed;
  // Emptied last: a replay cut short before this point finds its entries again.
  return journal.clear() ? Recovery::failed : Recovery::undone;
}

}  // namespace varnok

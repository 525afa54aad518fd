#include "recovery/undo.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "build_config.h"
#include "recovery/dns_servers.h"
#include "recovery/kinds.h"
#include "recovery/pf.h"
#include "recovery/route_lookup.h"
#include "system/tool_output.h"

namespace varnok {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the service is still there; a listing that fails leaves it unknown.
std::optional<bool> serviceExists(UndoContext& context, const std::string& name) {
  if (!context.servicesListed) {
    context.servicesListed = true;
    auto listed = listServices(true, context.admit);
    context.servicesError = listed.error;
    context.services = std::move(listed.value);
  }
  if (context.servicesError) return std::nullopt;
  return std::find(context.services.begin(), context.services.end(), name) != context.services.end();
}

bool deleted(const JournalEntry& e, const UndoContext& context) {
  return routeChanged(run(cfg::routeTool, {"-q", "-n", "delete", e.route.kind, e.route.destination}, context.admit));
}

constexpr std::string_view serviceGone = "SERVICE_NOT_FOUND";

// Releases a token of the session's while pf lists it as taken by the pfctl
// that took it for the session: a number released (by the session, or voided
// by someone's "pfctl -d") may be handed out again to another taker later.
Error releaseIfListed(std::uint64_t token, pid_t taker, UndoContext& context) {
  auto held = pf::references(context.admit);
  if (held.error) return held.error;
  if (!pf::listed(held.value, token, taker)) return {};
  if (!pf::release(token, context.admit)) return {};
  auto after = pf::references(context.admit);
  if (!after.error && !pf::listed(after.value, token, taker)) return {};
  return fixedError("PF_TOKEN_NOT_RELEASED");
}

// A journalled service that is no longer listed: renamed while the session
// ran (its new name's record restores it), or gone, which is reported.
Error missingService(const JournalEntry& e, const UndoContext& context) {
  return context.renamed.count(e.name) ? Error{} : fixedError(serviceGone);
}

}  // namespace

std::string routeKey(const RouteName& route) { return route.kind + " " + route.destination; }

bool isFinal(const Error& reason) { return reason.text == serviceGone; }

bool isKillSwitchRecord(Step step) { return step == Step::pfAnchor || step == Step::pfEnable || step == Step::pfToken; }

Error undoRuntimeDir(const JournalEntry& e, UndoContext&) {
  if (!exists(e.path)) return {};
  std::error_code ignored;
  std::filesystem::remove_all(e.path, ignored);
  return exists(e.path) ? fixedError("DIRECTORY_NOT_REMOVED") : Error{};
}

Error undoProcess(const JournalEntry& e, UndoContext&) {
  return stop(e.process) ? Error{} : fixedError("PROCESS_NOT_ENDED");
}

Error undoRoute(const JournalEntry& e, UndoContext& context) {
  if (context.notOurs.count(routeKey(e.route))) return {};
  std::vector<std::string> vias{e.via};
  if (auto repointed = context.vias.find(routeKey(e.route)); repointed != context.vias.end()) {
    for (const auto& via : repointed->second) {
      if (std::find(vias.begin(), vias.end(), via) == vias.end()) vias.push_back(via);
    }
  }
  if (context.policy == UndoPolicy::recovery) {
    switch (lookupRoute(e.route, vias, context.admit)) {
      case RouteFound::gone:
      case RouteFound::changed: return {};  // gone with its interface, or someone else's now
      case RouteFound::unknown: return fixedError("ROUTE_UNREADABLE");
      case RouteFound::asLeft: break;
    }
  }
  if (deleted(e, context)) return {};
  // Refused: a route that is no longer there is as good as deleted.
  return lookupRoute(e.route, vias, context.admit) == RouteFound::gone ? Error{} : fixedError("ROUTE_NOT_DELETED");
}

Error undoDns(const JournalEntry& e, UndoContext& context) {
  if (context.policy == UndoPolicy::recovery) {
    auto present = serviceExists(context, e.name);
    if (!present) return context.servicesError;
    if (!*present) return missingService(e, context);
    auto now = readServers(e.name, context.admit);
    if (now.error) return now.error;
    // Not what the session set: never set, or the user's own since.
    if (!sameServers(now.value, e.set)) return {};
  }
  if (!setServers(e.name, e.before, context.admit)) return {};
  auto present = serviceExists(context, e.name);
  if (present && !*present) return missingService(e, context);
  return fixedError("DNS_NOT_RESTORED");
}

Error undoPfAnchor(const JournalEntry&, UndoContext& context) { return pf::flushAnchor(context.admit); }

// An enable whose token was never recorded (the helper died right after it):
// the token is found by the pfctl that took it.
Error undoPfEnable(const JournalEntry& e, UndoContext& context) {
  auto enabler = context.enablers.find(&e);
  if (enabler == context.enablers.end() || !context.sameBoot) return {};
  auto held = pf::references(context.admit);
  if (held.error) return held.error;
  for (const auto& reference : held.value) {
    if (reference.pid == enabler->second && reference.process == "pfctl") {
      return releaseIfListed(reference.token, reference.pid, context);
    }
  }
  return {};
}

Error undoPfToken(const JournalEntry& e, UndoContext& context) {
  if (!context.sameBoot) return {};  // the number and the pid name nothing beyond their boot
  return releaseIfListed(e.number, e.process.pid, context);
}

UndoOutcome undoEntries(const std::vector<JournalEntry>& entries, UndoContext& context) {
  UndoOutcome outcome;
  // A route is deleted through whichever gateway it leads now: the one it was
  // added with, or one it was re-pointed to.
  for (const auto& e : entries) {
    if (e.step == Step::notOurs) context.notOurs.insert(routeKey(e.route));
    if (e.step == Step::dnsRenamed) context.renamed[e.path] = e.name;
    if (e.step != Step::repoint) continue;
    auto& vias = context.vias[routeKey(e.route)];
    if (std::find(vias.begin(), vias.end(), e.via) == vias.end()) vias.push_back(e.via);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].step != Step::pfEnable) continue;
    std::optional<pid_t> enabler;
    bool token = false;
    for (std::size_t j = i + 1; j < entries.size() && entries[j].step != Step::pfEnable && !token; ++j) {
      if (entries[j].step == Step::pfToken) token = true;
      if (entries[j].step == Step::tool && !enabler) enabler = entries[j].process.pid;
    }
    if (!token && enabler) context.enablers[&entries[i]] = *enabler;
  }
  auto undo = [&](std::size_t index) {
    const JournalEntry& e = entries[index];
    const Kind& kind = kindOf(e.step);
    if (!kind.undo || (context.otherBoot && kind.diesWithBoot)) return;
    if (context.keepKillSwitch && isKillSwitchRecord(e.step)) return;
    if (Error error = kind.undo(e, context)) {
      outcome.left.push_back(index);
      outcome.reasons.push_back(std::move(error));
    }
  };
  // A tool the dead session left running could still change what is about to
  // be judged: it ends first. The session's own tools are always reaped.
  if (context.policy == UndoPolicy::recovery) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (kindOf(entries[i].step).endedFirst) undo(i);
    }
  }
  bool markedFailed = false;
  std::vector<std::size_t> last;
  for (std::size_t i = entries.size(); i-- > 0;) {
    const Kind& kind = kindOf(entries[i].step);
    if (entries[i].step == Step::failed) {
      markedFailed = true;
      continue;
    }
    if (!kind.isChange) continue;
    if (std::exchange(markedFailed, false)) continue;  // never took effect
    if (kind.releasedLast) {
      last.push_back(i);
      continue;
    }
    undo(i);
  }
  for (std::size_t i : last) undo(i);
  return outcome;
}

}  // namespace varnok

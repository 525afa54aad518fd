#include "session/routes.h"

#include "build_config.h"
#include "recovery/route_lookup.h"
#include "system/runner.h"
#include "system/tool_output.h"

namespace varnok {
namespace {

JournalEntry routeRecord(Step step, const RouteName& name, const std::string& via) {
  JournalEntry record;
  record.step = step;
  record.route = name;
  record.via = via;
  return record;
}

Error markFailed(Journal& journal) {
  JournalEntry failed;
  failed.step = Step::failed;
  return journal.append(failed);
}

bool refusedWith(const RunResult& result, std::string_view reason) {
  return !routeChanged(result) && result.output.find(": " + std::string(reason)) != std::string::npos;
}

Error addRoute(Journal& journal, const std::vector<std::string>& args, const RouteName& name, const std::string& via) {
  const Journal::Mark before = journal.mark();
  if (auto error = journal.append(routeRecord(Step::route, name, via))) return error;
  auto result = run(cfg::routeTool, args, journal.admitTool());
  // macOS's route exits 0 even when the kernel refused the change; only its output tells.
  if (routeChanged(result)) return {};
  const Error refused = result.error ? result.error : fixedError("ROUTE_REFUSED");
  // Unmarked, the record would make every undo delete a route that may be
  // someone else's: it goes, or the route is kept out of every undo.
  if (markFailed(journal) && journal.rollBack(before)) {
    (void)journal.disown(name);
    return fixedError("JOURNAL");
  }
  return refused;
}

}  // namespace

Repoint repointRoute(Journal& journal, const RouteName& route, const std::string& gateway, bool known,
                     const std::vector<std::string>& sessionGateways) {
  if (journal.append(routeRecord(Step::repoint, route, gateway))) return Repoint::journalFailed;
  auto run = [&](const char* verb) {
    return varnok::run(cfg::routeTool, {"-q", "-n", verb, route.kind, route.destination, gateway}, journal.admitTool());
  };
  // A "failed" mark that cannot be written leaves one gateway too many in the
  // journal, which no undo acts on unless the route leads through it.
  auto refused = [&] {
    (void)markFailed(journal);
    return Repoint::refused;
  };
  if (known) return routeChanged(run("change")) ? Repoint::done : refused();
  RunResult added = run("add");
  if (routeChanged(added)) return Repoint::done;
  if (!refusedWith(added, "File exists")) return refused();
  switch (lookupRoute(route, sessionGateways, journal.admitTool())) {
    case RouteFound::asLeft: return routeChanged(run("change")) ? Repoint::done : refused();
    case RouteFound::changed:
      (void)markFailed(journal);
      return journal.disown(route) ? Repoint::journalFailed : Repoint::notOurs;
    case RouteFound::gone:  // gone again meanwhile
    case RouteFound::unknown: return refused();
  }
  return refused();
}

Error addDirectRoutes(Journal& journal, const std::vector<std::string>& direct, const std::string& gateway) {
  for (const auto& prefix : direct) {
    if (auto error = addRoute(journal, {"-q", "-n", "add", "-net", prefix, gateway}, {"-net", prefix}, gateway)) {
      return error;
    }
  }
  return {};
}

Error addTunnelRoutes(Journal& journal, const std::string& endpoint, const std::string& gateway,
                      const std::string& iface) {
  if (auto error = addRoute(journal, {"-q", "-n", "add", "-host", endpoint, gateway}, {"-host", endpoint}, gateway)) {
    return error;
  }
  // Four halves more specific than any default route: the existing default
  // route is neither replaced nor touched.
  static const RouteName halves[] = {
      {"-inet", "0.0.0.0/1"}, {"-inet", "128.0.0.0/1"}, {"-inet6", "::/1"}, {"-inet6", "8000::/1"}};
  for (const auto& half : halves) {
    if (auto error =
            addRoute(journal, {"-q", "-n", "add", half.kind, half.destination, "-interface", iface}, half, iface)) {
      return error;
    }
  }
  return {};
}

}  // namespace varnok

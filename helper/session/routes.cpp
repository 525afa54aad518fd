#include "session/routes.h"

#include "build_config.h"
#include "system/runner.h"
#include "system/tool_output.h"

namespace varnok {
namespace {

Error addRoute(Journal& journal, const std::vector<std::string>& args, const RouteName& name, const std::string& via) {
  JournalEntry intent;
  intent.step = Step::route;
  intent.route = name;
  intent.via = via;
  if (auto error = journal.append(intent)) return error;
  auto result = run(cfg::routeTool, args, journal.admitTool());
  // macOS's route exits 0 even when the kernel refused the change; only its output tells.
  if (!routeChanged(result)) {
    JournalEntry failed;
    failed.step = Step::failed;
    (void)journal.append(failed);
    return result.error ? result.error : fixedError("ROUTE_REFUSED");
  }
  return {};
}

}  // namespace

Error repointRoute(Journal& journal, const RouteName& route, const std::string& gateway) {
  JournalEntry intent;
  intent.step = Step::repoint;
  intent.route = route;
  intent.via = gateway;
  if (auto error = journal.append(intent)) return error;
  auto result = run(cfg::routeTool, {"-q", "-n", "change", route.kind, route.destination, gateway}, journal.admitTool());
  if (routeChanged(result)) return {};
  JournalEntry failed;
  failed.step = Step::failed;
  (void)journal.append(failed);
  // Gone with the interface it was on: it comes back through the new gateway.
  if (result.output.find(": not in table") != std::string::npos) {
    return addRoute(journal, {"-q", "-n", "add", route.kind, route.destination, gateway}, route, gateway);
  }
  return result.error ? result.error : fixedError("ROUTE_REFUSED");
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

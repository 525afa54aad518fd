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

Error repointRoute(Journal& journal, const RouteName& route, const std::string& gateway, bool interfaceChanged) {
  JournalEntry intent;
  intent.step = Step::repoint;
  intent.route = route;
  intent.via = gateway;
  if (auto error = journal.append(intent)) return error;
  auto change = [&](const char* verb) {
    return run(cfg::routeTool, {"-q", "-n", verb, route.kind, route.destination, gateway}, journal.admitTool());
  };
  auto refusedWith = [](const RunResult& result, std::string_view reason) {
    return result.output.find(": " + std::string(reason)) != std::string::npos;
  };
  RunResult result;
  // Gone with the old interface: it comes back through the new gateway.
  if (!interfaceChanged || refusedWith(result = change("add"), "File exists")) {
    result = change("change");
    if (!routeChanged(result) && refusedWith(result, "not in table")) result = change("add");
  }
  if (routeChanged(result)) return {};
  JournalEntry failed;
  failed.step = Step::failed;
  (void)journal.append(failed);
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

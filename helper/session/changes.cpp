#include "changes.h"

#include "build_config.h"
#include "session/route_lookup.h"
#include "system/runner.h"
#include "system/tool_output.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> result;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && text::isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !text::isSpace(s[i])) ++i;
    if (i > start) result.push_back(s.substr(start, i - start));
  }
  return result;
}

// A DNS server as macOS prints it: an address, and for IPv6 optionally the
// "%zone" of a scoped server ("fe80::1%en0"). It goes back to networksetup as
// an argument, so the zone is held to an interface name's characters.
bool isServerText(std::string_view s) {
  const auto percent = s.find('%');
  auto address = ip::parseAddress(s.substr(0, percent));
  if (!address) return false;
  if (percent == std::string_view::npos) return true;
  std::string_view zone = s.substr(percent + 1);
  if (!address->v6 || zone.empty() || zone.size() > 15) return false;
  for (char c : zone) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
    if (!safe) return false;
  }
  return true;
}

Error journal(Changes& changes, const JournalEntry& entry, bool durable = false) {
  return changes.journal ? changes.journal->append(entry, durable) : Error{};
}

// A failed addition is marked, so that a replay never deletes a route that
// was there before the session.
Error addRoute(Changes& changes, std::vector<std::string> args, RouteName name, const std::string& via) {
  JournalEntry intent;
  intent.step = Step::route;
  intent.route = name;
  intent.via = via;
  if (auto error = journal(changes, intent)) return error;
  auto result = run(cfg::routeTool, args);
  // macOS's route exits 0 even when the kernel refused the change; only its output tells.
  if (!routeChanged(result)) {
    JournalEntry failed;
    failed.step = Step::failed;
    (void)journal(changes, failed);
    return result.error ? result.error : fixedError("ROUTE_REFUSED");
  }
  changes.routes.push_back(std::move(name));
  return {};
}

}  // namespace

bool undoChanges(const Changes& changes) {
  bool ok = true;
  for (const auto& [service, servers] : changes.dns) {
    std::vector<std::string> args = {"-setdnsservers", service};
    args.insert(args.end(), servers.begin(), servers.end());
    if (run(cfg::networksetupTool, args).error) ok = false;
  }
  for (auto route = changes.routes.rbegin(); route != changes.routes.rend(); ++route) {
    // A route that is no longer there (it went with the tunnel's interface)
    // counts as deleted.
    if (!routeChanged(run(cfg::routeTool, {"-q", "-n", "delete", route->kind, route->destination})) &&
        lookupRoute(*route, "") != RouteFound::gone) {
      ok = false;
    }
  }
  return ok;
}

Error addDirectRoutes(Changes& changes, const std::vector<std::string>& direct,
                      const std::string& gateway) {
  for (const auto& prefix : direct) {
    if (auto error = addRoute(changes, {"-q", "-n", "add", "-net", prefix, gateway}, {"-net", prefix}, gateway)) {
      return error;
    }
  }
  return {};
}

Error addTunnelRoutes(Changes& changes, const std::string& endpoint, const std::string& gateway,
                      const std::string& iface) {
  if (auto error = addRoute(changes, {"-q", "-n", "add", "-host", endpoint, gateway}, {"-host", endpoint}, gateway)) {
    return error;
  }
  // Four halves more specific than any default route: the existing default
  // route is neither replaced nor touched.
  static const RouteName halves[] = {
      {"-inet", "0.0.0.0/1"}, {"-inet", "128.0.0.0/1"}, {"-inet6", "::/1"}, {"-inet6", "8000::/1"}};
  for (const auto& half : halves) {
    if (auto error = addRoute(changes, {"-q", "-n", "add", half.kind, half.destination, "-interface", iface}, half, iface)) {
      return error;
    }
  }
  return {};
}

std::vector<std::string> enabledServices(std::string_view listing) {
  listing = text::trimSpace(listing);
  std::vector<std::string> services;
  for (std::size_t number = 0; !listing.empty(); ++number) {
    auto newline = listing.find('\n');
    std::string_view line = text::trimSpace(listing.substr(0, newline));
    listing.remove_prefix(newline == std::string_view::npos ? listing.size() : newline + 1);
    if (number == 0 || line.empty() || line.front() == '*') continue;
    services.emplace_back(line);
  }
  return services;
}

std::vector<std::string> previousServers(std::string_view output) {
  std::vector<std::string> servers;
  for (std::string_view field : fields(output)) {
    // A sentence ("There aren't any DNS Servers set on ...") does not begin
    // with a server; inside a list, a field that is no server is left out.
    if (isServerText(field)) servers.emplace_back(field);
    else if (servers.empty()) break;
  }
  if (servers.empty()) return {"Empty"};
  return servers;
}

Error applyDns(Changes& changes, std::string_view profileDns) {
  auto listing = run(cfg::networksetupTool, {"-listallnetworkservices"});
  if (listing.error) return listing.error;

  std::vector<std::string> values;
  for (std::string_view rest = profileDns;;) {
    auto comma = rest.find(',');
    values.emplace_back(text::trimSpace(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  for (const auto& service : enabledServices(listing.output)) {
    auto query = run(cfg::networksetupTool, {"-getdnsservers", service});
    if (query.error) return query.error;
    // A service listed twice keeps what it had before this session, not the
    // servers the session itself has just set.
    const auto backup = changes.dns.try_emplace(service, previousServers(query.output)).first;
    // DNS servers are stored preferences that outlive a power loss: their
    // record is on the disk before they change.
    JournalEntry intent;
    intent.step = Step::dns;
    intent.name = service;
    intent.before = backup->second;
    intent.set = values;
    if (auto error = journal(changes, intent, true)) return error;
    std::vector<std::string> args = {"-setdnsservers", service};
    args.insert(args.end(), values.begin(), values.end());
    // A failed change is not marked: it may have taken effect all the same, and
    // a replay compares the servers anyway.
    if (auto set = run(cfg::networksetupTool, args); set.error) return set.error;
  }
  return {};
}

}  // namespace varnok

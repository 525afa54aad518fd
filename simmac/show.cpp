/*
 * Renders the simulated host as one block of text and returns it; nothing is printed or changed
 * here. The report runs from interfaces through routes, network services and faults to the log
 * count, with private helpers padding the columns and rendering one interface or one route's
 * source. Besides the state it is given, it asks the live system whether an engine process still
 * runs, so the same state can give different text a moment later.
 */
#include "simmac/show.h"

#include "simmac/host.h"

#include <algorithm>
#include <cstdio>

namespace simmac {

namespace {

// Text that fills or overflows its column still gets one space, so neighbouring columns never run
// together.
std::string pad(const std::string& s, size_t width) { return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' '); }

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

std::string interfaceLine(const Interface& i) {
  std::string line = "  " + pad(i.name, 8) + pad(i.up ? "up" : "down", 6) + pad("mtu " + std::to_string(i.mtu), 11);
  std::vector<std::string> parts;
  if (!i.inet.empty())
    parts.push_back(i.inetDest.empty() ? i.inet + "/" + std::to_string(i.inetPrefix) : i.inet + " --> " + i.inetDest);
  for (const auto& a : i.inet6) parts.push_back(a);
  line += parts.empty() ? "(no address)" : join(parts, ", ");
  // A pid of 0 means the interface has no engine, so nothing is shown for it.
  if (i.enginePid > 0)
    line += "  [engine pid " + std::to_string(i.enginePid) + (processAlive(i.enginePid) ? "" : ", gone") + "]";
  if (i.kind == "tunnel") line += i.config ? "  [configured]" : "  [no configuration]";
  return line + "\n";
}

// The route's source, marked when its interface no longer holds it (a new
// lease since): what a socket through it would still send from.
std::string sourceText(const State& s, const Route& r) {
  if (r.source.empty()) return "-";
  const Interface* i = findInterface(s, r.iface);
  bool held = i && (i->inet == r.source || std::any_of(i->inet6.begin(), i->inet6.end(), [&](const std::string& a) {
                      // IPv6 addresses are stored with their length ("::1/128") but a route's
                      // source is bare, so the part from the slash on is cut off before comparing.
                      return a.substr(0, a.find('/')) == r.source;
                    }));
  return held ? r.source : r.source + " (stale)";
}

}  // namespace

std::string summary(const State& s, size_t logLines, size_t routeLimit) {
  std::string out = "Simulated macOS at " + rootDir() + "\n\nInterfaces\n";
  for (const auto& i : s.interfaces) out += interfaceLine(i);

  out += "\nRoutes (" + std::to_string(s.routes.size()) + ")\n";
  out += "  " + pad("Destination", 28) + pad("Gateway", 18) + pad("Interface", 10) + pad("Flags", 7) + "Source\n";
  size_t shown = std::min(routeLimit, s.routes.size());
  for (size_t n = 0; n < shown; ++n) {
    const Route& r = s.routes[n];
    std::string dest = r.dest == "0.0.0.0/0" || r.dest == "::/0" ? "default" : r.dest;
    // U and S are on every route; G needs a gateway and H a host route, so a default route through
    // a gateway reads "UGS".
    std::string flags = std::string("U") + (r.gateway.empty() ? "" : "G") + (r.host ? "H" : "") + "S";
    out += "  " + pad(dest, 28) + pad(r.gateway.empty() ? "link" : r.gateway, 18) + pad(r.iface, 10) + pad(flags, 7) +
           sourceText(s, r) + "\n";
  }
  if (shown < s.routes.size()) out += "  ... and " + std::to_string(s.routes.size() - shown) + " more (simctl state lists all)\n";

  out += "\nNetwork services\n";
  for (const auto& v : s.services) {
    // The asterisk takes the place of the indent, so enabled and disabled names line up.
    std::string name = (v.enabled ? "  " : "* ") + v.name;
    out += "  " + pad(name, 26) + "DNS: " + (v.dns.empty() ? "(none)" : join(v.dns, ", ")) +
           (v.enabled ? "" : "  (disabled)") + "\n";
  }

  out += "\nFaults\n";
  if (s.faults.empty()) out += "  (none)\n";
  // The number is the rule's position in the list, counted from 0.
  for (size_t n = 0; n < s.faults.size(); ++n)
    out += "  #" + std::to_string(n) + " " + toJson(s.faults[n]).dump() + "\n";

  out += "\nLog: " + std::to_string(logLines) + " invocation" + (logLines == 1 ? "" : "s") + " (simctl log)\n";
  return out;
}

}  // namespace simmac

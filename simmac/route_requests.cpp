#include "simmac/route_requests.h"

#include "simmac/host.h"
#include "simmac/messages.h"

#include <arpa/inet.h>

#include <cstdio>

namespace simmac {

namespace {

// route still exits 0 and says so only in its output.
Outcome refusedOutput(const Command& c, const std::string& reason) {
  std::string line = resultLine(c);
  return {0, line.empty() ? "" : line + ": " + reason + "\n", "route: writing to routing socket: " + reason + "\n"};
}

Outcome refused(const Command& c, const std::string& reason, int pid) {
  send(requestMessage(c, pid, refusalErrno(reason)));
  return refusedOutput(c, reason);
}

Outcome done(const Command& c) { return {0, resultLine(c) + "\n", ""}; }

std::string defaultKey(int family) { return family == AF_INET ? "0.0.0.0/0" : "::/0"; }

// The route a query or a change is about (rt_lookup): with a mask the route
// with exactly that key and mask, else the family's default route; without
// one the longest prefix that holds the address. -1 when there is none.
int lookedUp(const Command& c, const State& s) {
  if (c.mask) {
    int i = findRoute(s, routeKey(c));
    return i >= 0 ? i : findRoute(s, defaultKey(c.family));
  }
  const Route* r = lookupRoute(s, c.dest);
  return r ? static_cast<int>(r - s.routes.data()) : -1;
}

std::string flagsText(const Route& r) {
  std::string f = "<UP";
  if (!r.gateway.empty()) f += ",GATEWAY";
  if (r.host) f += ",HOST";
  return f + ",DONE,STATIC>";
}

// print_getmsg's block.
Outcome get(const Command& c, const State& s, int pid) {
  int found = lookedUp(c, s);
  if (found < 0) return refused(c, "not in table", pid);
  const Route& r = s.routes[static_cast<size_t>(found)];
  send(getReply(r, pid));
  auto p = parsePrefix(r.dest, c.family);
  std::string out = "   route to: " + routeName(c.dest) + "\n";
  out += "destination: " + routeName(p->addr) + "\n";
  if (!r.host) out += "       mask: " + maskName(c.family, p->len) + "\n";
  if (!r.gateway.empty()) out += "    gateway: " + r.gateway + "\n";
  out += "  interface: " + r.iface + "\n";
  out += "      flags: " + flagsText(r) + "\n";
  const Interface* i = findInterface(s, r.iface);
  char metrics[128];
  std::snprintf(metrics, sizeof metrics, "%8d  %8d  %8d  %8d  %8d  %8d  %8d  %8d \n", 0, 0, 0, 0, 0, 0, i ? i->mtu : 1500, 0);
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  out += metrics;
  return {0, out, ""};
}

const Interface* holding(const State& s, const Addr& a) {
  const std::string text = formatAddr(a);
  for (const auto& i : s.interfaces) {
    if (i.inet == text || i.inetDest == text) return &i;
    for (const auto& six : i.inet6)
      if (six.substr(0, six.find('/')) == text) return &i;
  }
  return nullptr;
}

// Sets where the route leaves, as ifa_ifwithroute finds it: the interface
// named after -interface, the one holding the address given there, or the one
// the route to the gateway uses; and the source address it takes from that
// interface (rt_setif). False when the gateway is unreachable.
bool setNextHop(const Command& c, const State& s, Route& r) {
  r.gateway.clear();
  if (!c.iface.empty()) {
    r.iface = c.iface;
  } else if (const Interface* owner = c.viaInterface ? holding(s, *c.gateway) : nullptr) {
    r.iface = owner->name;
  } else {
    const Route* toGateway = lookupRoute(s, *c.gateway);
    if (!toGateway) return false;
    if (!c.viaInterface) r.gateway = formatAddr(*c.gateway);
    r.iface = toGateway->iface;
  }
  r.source = sourceAddress(s, r.iface, c.family);
  return true;
}

Outcome add(const Command& c, State& s, int pid) {
  Route r;
  r.dest = routeKey(c);
  r.host = !c.mask;
  if (!setNextHop(c, s, r)) return refused(c, "Network is unreachable", pid);
  if (findRoute(s, r.dest) >= 0) return refused(c, "File exists", pid);
  s.routes.push_back(r);
  send(requestMessage(c, pid, 0));
  return done(c);
}

// The gateway, if one is given, is not compared; the message reports the
// route deleted.
Outcome remove(const Command& c, State& s, int pid) {
  int i = findRoute(s, routeKey(c));
  if (i < 0) return refused(c, "not in table", pid);
  send(routeMessage(RouteEvent::remove, s.routes[static_cast<size_t>(i)], pid));
  s.routes.erase(s.routes.begin() + i);
  return done(c);
}

// The route is found as a query finds it, so a change of a route that is not
// there re-points the default route or the longest prefix instead. The
// interface and the source are re-derived from the new gateway, also when it
// is the same one.
Outcome change(const Command& c, State& s, int pid) {
  int i = lookedUp(c, s);
  if (i < 0) return refused(c, "not in table", pid);
  Route r = s.routes[static_cast<size_t>(i)];
  if (!setNextHop(c, s, r)) return refused(c, "Network is unreachable", pid);
  s.routes[static_cast<size_t>(i)] = r;
  send(requestMessage(c, pid, 0));
  return done(c);
}

}  // namespace

Outcome routeRequest(const Command& c, State& s, int pid) {
  noteChanges(s);  // what the kernel changed before comes first
  Outcome o = c.verb == "get" ? get(c, s, pid)
              : c.verb == "add"    ? add(c, s, pid)
              : c.verb == "delete" ? remove(c, s, pid)
                                   : change(c, s, pid);
  changedQuietly(s);  // said by the request's own message
  return o;
}

Outcome refuseRequest(const Command& c, const std::string& reason, int pid) {
  appendMessages({requestMessage(c, pid, refusalErrno(reason))});
  return refusedOutput(c, reason);
}

}  // namespace simmac

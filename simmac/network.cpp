// The network around the simulated Mac changing: leases, routers, adapters
// plugged in and out, network services added, renamed and copied, and other
// programs asking the routing socket.
#include "simmac/addr.h"
#include "simmac/host.h"
#include "simmac/messages.h"
#include "simmac/route_requests.h"
#include "simmac/route_words.h"
#include "simmac/state.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <variant>

namespace simmac {

namespace {

constexpr const char* defaultRoute = "0.0.0.0/0";

Addr ipv4(const std::string& text, const char* what) {
  auto a = parseAddr(text, AF_INET);
  if (!a) throw std::runtime_error(std::string(what) + " must be an IPv4 address: " + text);
  return *a;
}

// Host bits are cleared first, so two addresses on one net give the same text and findRoute can
// match it.
std::string prefixOf(const Addr& a, int len) { return formatPrefix(Prefix{masked(a, len), len}); }

// "A/LEN" with a length: the interface's address and its net.
struct Numbering {
  Addr self;
  int len = 0;
};

Numbering numbering(const std::string& address) {
  auto slash = address.find('/');
  auto prefix = parsePrefix(address, AF_INET);
  if (slash == std::string::npos || !prefix || prefix->len == 0)
    throw std::runtime_error("the address must be an IPv4 address with a prefix length: " + address);
  return {ipv4(address.substr(0, slash), "the address"), prefix->len};
}

// A gateway must be another address on the interface's net.
void checkGateway(const std::optional<Addr>& gateway, const Numbering& n, const std::string& address) {
  if (gateway && (*gateway == n.self || masked(*gateway, n.len) != masked(n.self, n.len)))
    throw std::runtime_error("the gateway is not on " + address);
}

// The reference points into the state's own list, so it must not be used once interfaces have been
// added or removed.
Interface& existing(State& s, const std::string& name) {
  Interface* i = findInterface(s, name);
  if (!i) throw std::runtime_error("no such interface: " + name);
  return *i;
}

// The default route through `gateway` on `iface`, as configd sets it: the
// one there is, changed, or a new one.
void routeDefault(State& s, const Addr& gateway, const std::string& iface) {
  int d = findRoute(s, defaultRoute);
  if (d < 0) {
    s.routes.push_back({defaultRoute, formatAddr(gateway), iface, false, true});
    d = static_cast<int>(s.routes.size()) - 1;
  }
  Route& r = s.routes[static_cast<size_t>(d)];
  r.gateway = formatAddr(gateway);
  r.iface = iface;
  // Looked up in the state as it stands, so callers give the interface its address before they set
  // the route.
  r.source = sourceAddress(s, iface, AF_INET);
}

// The address's own prefix route, unless the net is another interface's
// already (the kernel keeps the first).
void addPrefixRoute(State& s, const std::string& iface, const Numbering& n) {
  std::string dest = prefixOf(n.self, n.len);
  // The empty gateway marks the route as the address's own; renumber looks for that when it takes
  // the route away.
  if (findRoute(s, dest) < 0) s.routes.push_back({dest, "", iface, false, true, formatAddr(n.self)});
}

// The interface's IPv4 address replaced: the old one goes with its own prefix
// route only (in_ifscrub), then the new one comes with its own (in_ifinit).
// Routes through the interface keep their gateway and their old source.
void renumber(State& s, const std::string& name, const Numbering& n) {
  noteChanges(s);
  Interface& i = existing(s, name);
  for (const auto& a : addressesOf(i)) {
    if (a.addr.family != AF_INET) continue;
    // A route to the same net that has a gateway, or that belongs to another interface, stays.
    std::erase_if(s.routes, [&](const Route& r) { return r.dest == a.prefixRoute && r.iface == name && r.gateway.empty(); });
  }
  i.inet.clear();
  i.inetDest.clear();
  // At this point the interface has no IPv4 address, so the removals are queued before the new
  // address is set.
  noteChanges(s);
  i.inet = formatAddr(n.self);
  i.inetPrefix = n.len;
  addPrefixRoute(s, name, n);
  noteChanges(s);
}

// An ethernet interface appears, up, with its address and prefix route.
void plugIn(State& s, const std::string& name, const Numbering& n, int index) {
  Interface i;
  i.name = name;
  i.kind = "ethernet";
  i.up = true;
  i.inet = formatAddr(n.self);
  i.inetPrefix = n.len;
  i.baseline = true;
  i.index = index;
  s.interfaces.push_back(i);
  addPrefixRoute(s, name, n);
  // Noted here so that the interface, its address and its prefix route are queued before a default
  // route the caller sets next.
  noteChanges(s);
}

// The interface that carries the default route is preferred. If there is no such route, or it runs
// through something other than ethernet, such as a tunnel, the first ethernet interface in the
// list is taken.
Interface& leaseInterface(State& s) {
  int d = findRoute(s, defaultRoute);
  Interface* i = d < 0 ? nullptr : findInterface(s, s.routes[static_cast<size_t>(d)].iface);
  if (i && i->kind == "ethernet") return *i;
  for (auto& e : s.interfaces)
    if (e.kind == "ethernet") return e;
  throw std::runtime_error("no ethernet interface to take a lease");
}

Service& existingService(State& s, const std::string& name) {
  Service* v = findService(s, name);
  if (!v) throw std::runtime_error("no such service: " + name);
  return *v;
}

// The list includes a service being renamed, so renaming one to its present name is refused as
// well.
void checkNewService(const State& s, const std::string& name) {
  if (name.empty()) throw std::runtime_error("a service needs a name");
  for (const auto& v : s.services)
    if (v.name == name) throw std::runtime_error("the service exists: " + name);
}

}  // namespace

void setGateway(const std::string& gateway) {
  Addr gw = ipv4(gateway, "the gateway");
  HostLock lock = lockHost();
  State s = loadState();
  Interface& i = leaseInterface(s);
  const std::string name = i.name;
  auto self = parseAddr(i.inet, AF_INET);
  // False when the interface has no IPv4 address, when it holds the gateway's own address, or when
  // the two are on different nets.
  bool fits = self && *self != gw && masked(*self, i.inetPrefix) == masked(gw, i.inetPrefix);
  if (!fits) {
    Addr moved = gw;
    moved.bytes[3] = gw.bytes[3] == 10 ? 11 : 10;
    renumber(s, name, {moved, 24});
  }
  routeDefault(s, gw, name);
  saveState(s);
}

void removeGateway() {
  HostLock lock = lockHost();
  State s = loadState();
  std::erase_if(s.routes, [](const Route& r) { return r.dest == defaultRoute; });
  saveState(s);
}

void detachInterface(const std::string& name) {
  HostLock lock = lockHost();
  State s = loadState();
  // Called for its exception: an unknown name ends here, before anything is removed or saved.
  existing(s, name);
  removeInterface(s, name);
  saveState(s);
}

void attachInterface(const std::string& name, const std::string& address, const std::string& gateway) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
    throw std::runtime_error("not an interface name: " + name);
  // The arguments are checked before the lock is taken, so bad input fails without holding up
  // other processes.
  Numbering n = numbering(address);
  std::optional<Addr> gw;
  if (!gateway.empty()) gw = ipv4(gateway, "the gateway");
  checkGateway(gw, n, address);
  HostLock lock = lockHost();
  State s = loadState();
  if (findInterface(s, name)) throw std::runtime_error("the interface exists: " + name);
  plugIn(s, name, n, nextInterfaceIndex(s));
  // A gateway given here takes over the default route even if another interface had it;
  // replugInterface is more careful.
  if (gw) routeDefault(s, *gw, name);
  saveState(s);
}

void replugInterface(const std::string& name, const std::string& address, const std::string& gateway) {
  HostLock lock = lockHost();
  State s = loadState();
  // The reference is good only until removeInterface, so the address, the default route and the
  // index are read before that.
  const Interface& i = existing(s, name);
  if (i.kind != "ethernet") throw std::runtime_error("not an adapter that can be unplugged: " + name);
  if (address.empty() && i.inet.empty()) throw std::runtime_error(name + " has no address to come back with: give --address");
  const std::string as = address.empty() ? i.inet + "/" + std::to_string(i.inetPrefix) : address;
  Numbering n = numbering(as);
  int d = findRoute(s, defaultRoute);
  bool hadDefault = d >= 0 && s.routes[static_cast<size_t>(d)].iface == name;
  std::optional<Addr> gw;
  if (!gateway.empty()) {
    gw = ipv4(gateway, "the gateway");
  } else if (hadDefault) {
    gw = parseAddr(s.routes[static_cast<size_t>(d)].gateway, AF_INET);
  }
  checkGateway(gw, n, as);
  const int index = i.index;  // the kernel gives the same name its ifnet, and index, back
  removeInterface(s, name);
  plugIn(s, name, n, index);
  // Another interface's default route is left alone, even when a gateway was given.
  if (gw && (hadDefault || findRoute(s, defaultRoute) < 0)) routeDefault(s, *gw, name);
  saveState(s);
}

void setAddress(const std::string& name, const std::string& address) {
  Numbering n = numbering(address);
  HostLock lock = lockHost();
  State s = loadState();
  if (existing(s, name).kind == "loopback") throw std::runtime_error("the loopback keeps its address: " + name);
  renumber(s, name, n);
  saveState(s);
}

std::string routeGetByAnotherProcess(const std::vector<std::string>& words) {
  HostLock lock = lockHost();
  State s = loadState();
  std::vector<std::string> args = {"-n", "get"};
  args.insert(args.end(), words.begin(), words.end());
  auto read = readCommand(args, s);
  if (auto* bad = std::get_if<Outcome>(&read)) {
    // The exception carries just the first line of the error; without a newline, find returns npos
    // and substr takes the whole text.
    std::string why = bad->err.substr(0, bad->err.find('\n'));
    throw std::runtime_error(why.empty() ? "route: usage" : why);
  }
  Outcome o = routeRequest(std::get<Command>(read), s, static_cast<int>(::getpid()));
  // Saved although a query is not meant to change a route, because queued messages are written at
  // a save.
  saveState(s);
  return o.out + o.err;
}

void addService(const Service& service) {
  HostLock lock = lockHost();
  State s = loadState();
  // Checked under the same lock as the save, so two processes cannot both add the name.
  checkNewService(s, service.name);
  s.services.push_back(service);
  saveState(s);
}

void enableService(const std::string& name) {
  HostLock lock = lockHost();
  State s = loadState();
  existingService(s, name).enabled = true;
  saveState(s);
}

void renameService(const std::string& name, const std::string& newName) {
  HostLock lock = lockHost();
  State s = loadState();
  checkNewService(s, newName);
  existingService(s, name).name = newName;
  saveState(s);
}

void duplicateService(const std::string& name, const std::string& copyName) {
  HostLock lock = lockHost();
  State s = loadState();
  checkNewService(s, copyName);
  // Copied by value, because push_back may move the list and leave a reference dangling. The copy
  // keeps everything but the name, including whether it is enabled.
  Service copy = existingService(s, name);
  copy.name = copyName;
  s.services.push_back(copy);
  saveState(s);
}

}  // namespace simmac

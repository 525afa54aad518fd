// The network around the simulated Mac changing: leases, routers, adapters
// plugged in and out, network services added.
#include "simmac/addr.h"
#include "simmac/host.h"
#include "simmac/state.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace simmac {

namespace {

constexpr const char* defaultRoute = "0.0.0.0/0";

Addr ipv4(const std::string& text, const char* what) {
  auto a = parseAddr(text, AF_INET);
  if (!a) throw std::runtime_error(std::string(what) + " must be an IPv4 address: " + text);
  return *a;
}

std::string prefixOf(const Addr& a, int len) { return formatPrefix(Prefix{masked(a, len), len}); }

// The default route through `gateway` on `iface`: the one there is, changed, or a new one.
void routeDefault(State& s, const Addr& gateway, const std::string& iface) {
  int d = findRoute(s, defaultRoute);
  if (d < 0) {
    s.routes.push_back({defaultRoute, formatAddr(gateway), iface, false, true});
    return;
  }
  s.routes[static_cast<size_t>(d)].gateway = formatAddr(gateway);
  s.routes[static_cast<size_t>(d)].iface = iface;
}

Interface& leaseInterface(State& s) {
  int d = findRoute(s, defaultRoute);
  Interface* i = d < 0 ? nullptr : findInterface(s, s.routes[static_cast<size_t>(d)].iface);
  if (i && i->kind == "ethernet") return *i;
  for (auto& e : s.interfaces)
    if (e.kind == "ethernet") return e;
  throw std::runtime_error("no ethernet interface to take a lease");
}

}  // namespace

void setGateway(const std::string& gateway) {
  Addr gw = ipv4(gateway, "the gateway");
  HostLock lock = lockHost();
  State s = loadState();
  Interface& i = leaseInterface(s);
  auto self = parseAddr(i.inet, AF_INET);
  bool fits = self && *self != gw && masked(*self, i.inetPrefix) == masked(gw, i.inetPrefix);
  if (!fits) {
    Addr moved = gw;
    moved.bytes[3] = gw.bytes[3] == 10 ? 11 : 10;
    Route prefix{prefixOf(moved, 24), "", i.name, false, true};
    // in_ifscrub: only the old address's own prefix route goes.
    int old = self ? findRoute(s, prefixOf(*self, i.inetPrefix)) : -1;
    if (old >= 0 && s.routes[static_cast<size_t>(old)].gateway.empty() && s.routes[static_cast<size_t>(old)].iface == i.name) {
      s.routes.erase(s.routes.begin() + old);
      if (findRoute(s, prefix.dest) < 0) s.routes.insert(s.routes.begin() + old, prefix);
    } else if (findRoute(s, prefix.dest) < 0) {
      s.routes.push_back(prefix);
    }
    i.inet = formatAddr(moved);
    i.inetPrefix = 24;
    i.inetDest.clear();
  }
  routeDefault(s, gw, i.name);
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
  if (!findInterface(s, name)) throw std::runtime_error("no such interface: " + name);
  removeInterface(s, name);
  saveState(s);
}

void attachInterface(const std::string& name, const std::string& address, const std::string& gateway) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
    throw std::runtime_error("not an interface name: " + name);
  auto slash = address.find('/');
  auto prefix = parsePrefix(address, AF_INET);
  if (slash == std::string::npos || !prefix || prefix->len == 0)
    throw std::runtime_error("the address must be an IPv4 address with a prefix length: " + address);
  Addr self = ipv4(address.substr(0, slash), "the address");
  std::optional<Addr> gw;
  if (!gateway.empty()) {
    gw = ipv4(gateway, "the gateway");
    if (*gw == self || !contains(*prefix, *gw)) throw std::runtime_error("the gateway is not on " + address);
  }
  HostLock lock = lockHost();
  State s = loadState();
  if (findInterface(s, name)) throw std::runtime_error("the interface exists: " + name);
  Interface i;
  i.name = name;
  i.kind = "ethernet";
  i.up = true;
  i.inet = formatAddr(self);
  i.inetPrefix = prefix->len;
  i.baseline = true;
  i.index = nextInterfaceIndex(s);
  s.interfaces.push_back(i);
  // The kernel keeps the first prefix route of a net that two interfaces share.
  if (findRoute(s, formatPrefix(*prefix)) < 0) s.routes.push_back({formatPrefix(*prefix), "", name, false, true});
  if (gw) routeDefault(s, *gw, name);
  saveState(s);
}

void addService(const Service& service) {
  if (service.name.empty()) throw std::runtime_error("a service needs a name");
  HostLock lock = lockHost();
  State s = loadState();
  if (findService(s, service.name)) throw std::runtime_error("the service exists: " + service.name);
  s.services.push_back(service);
  saveState(s);
}

void enableService(const std::string& name) {
  HostLock lock = lockHost();
  State s = loadState();
  Service* v = findService(s, name);
  if (!v) throw std::runtime_error("no such service: " + name);
  v->enabled = true;
  saveState(s);
}

}  // namespace simmac

/*
 * Builds the text blocks that a route monitor prints for routing messages, together with the
 * length each message would have on the socket. Route, request and reply messages each collect a
 * list of sockaddrs and hand it to routeBlock, which orders them, adds up the sizes and writes the
 * text. Interface and address messages have other headers and are put together separately.
 * Detaching an interface combines these builders into one ordered sequence. Nothing here changes
 * the state or sends anything; the caller does both.
 */
#include "simmac/message_blocks.h"

#include "simmac/host.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace simmac {

namespace {

// One entry of a name table. The bits function prints names in table order and passes over bits
// that have no entry.
struct Bit {
  unsigned bit;
  const char* name;
};

// route(8)'s routeflags, ifnetflags and addrnames, as far as they are used here.
const Bit routeFlags[] = {{0x1, "UP"}, {0x2, "GATEWAY"}, {0x4, "HOST"}, {0x40, "DONE"}, {0x800, "STATIC"}};
constexpr unsigned UP = 0x1, GATEWAYFLAG = 0x2, HOST = 0x4, DONE = 0x40, STATIC = 0x800;
const Bit interfaceFlagNames[] = {{0x1, "UP"},       {0x2, "BROADCAST"},  {0x4, "DEBUG"},   {0x8, "LOOPBACK"},
                                  {0x10, "PTP"},     {0x20, "b6"},        {0x40, "RUNNING"}, {0x80, "NOARP"},
                                  {0x100, "PPROMISC"}, {0x200, "ALLMULTI"}, {0x400, "OACTIVE"}, {0x800, "SIMPLEX"},
                                  {0x1000, "LINK0"}, {0x2000, "LINK1"},   {0x4000, "LINK2"}, {0x8000, "MULTICAST"}};
const Bit addressNames[] = {{0x1, "DST"}, {0x2, "GATEWAY"}, {0x4, "NETMASK"}, {0x10, "IFP"}, {0x20, "IFA"}, {0x80, "BRD"}};
constexpr unsigned DST = 0x1, GATEWAY = 0x2, NETMASK = 0x4, IFP = 0x10, IFA = 0x20, BRD = 0x80;

// bprintf: "<A,B>", nothing at all for no bits.
template <size_t N>
std::string bits(unsigned value, const Bit (&names)[N]) {
  std::string out;
  for (const auto& b : names)
    if (value & b.bit) out += (out.empty() ? "<" : ",") + std::string(b.name);
  return out.empty() ? out : out + ">";
}

// Sizes on the socket: the headers, and each sockaddr rounded up to 4 bytes.
constexpr int routeHeader = 92, addressHeader = 20, interfaceHeader = 112;
// Even an empty sockaddr takes 4 bytes: 0 gives 4, 7 gives 8 and 8 stays 8.
int roundUp(int n) { return n > 0 ? (n + 3) / 4 * 4 : 4; }
int sockaddrSize(int family) { return family == AF_INET ? 16 : 28; }
// A kernel mask keeps only its bytes up to the last one set.
int maskSize(int family, int len) { return roundUp(len == 0 ? 0 : (family == AF_INET ? 4 : 8) + (len + 7) / 8); }

// Only IPv6 text contains a colon, so this works for stored prefixes without parsing them.
int familyOf(const std::string& prefix) { return prefix.find(':') == std::string::npos ? AF_INET : AF_INET6; }

// One sockaddr of a message: which one, as route(8) prints it, its size.
struct Sockaddr {
  // The bit of this address in the message's address mask, which also decides its place in the
  // message.
  unsigned which;
  std::string text;
  int size;
};

Sockaddr address(unsigned which, const Addr& a) { return {which, routeName(a), sockaddrSize(a.family)}; }
// The size depends on the prefix length: an IPv4 /24 needs 4 + 3 = 7 bytes, rounded up to 8, an
// IPv6 /64 needs 8 + 8 = 16, and a /0 takes 4.
Sockaddr mask(int family, int len) { return {NETMASK, maskName(family, len), maskSize(family, len)}; }
// An interface's link address (sockaddr_dl), which link_ntoa prints as its
// name: the simulated interfaces have no link-layer address. An empty one is
// what route(8) sends to ask for the interface.
Sockaddr link(unsigned which, const std::string& name) {
  // The size is at least 20 bytes: "utun5" needs 8 + 5 = 13 and still takes 20. Only names longer
  // than 12 characters make it grow, so 13 characters take 24.
  return {which, name, roundUp(std::max(20, 8 + static_cast<int>(name.size())))};
}

// print_rtmsg's block for a route message: header, pmsg_common, pmsg_addrs.
RoutingMessage routeBlock(const char* type, int pid, int seq, int error, unsigned flags, std::vector<Sockaddr> addrs) {
  // Addresses in a routing message stand in ascending order of their bits, and the printed names
  // follow that order too. Sorting here lets callers add them in any order while names and values
  // still line up.
  std::sort(addrs.begin(), addrs.end(), [](const Sockaddr& a, const Sockaddr& b) { return a.which < b.which; });
  // An IPv4 /24 route through a gateway adds up to 92 + 16 + 16 + 8 = 132 bytes; a default route,
  // with its 4-byte mask, to 128.
  int length = routeHeader;
  unsigned which = 0;
  std::string line;
  for (const auto& a : addrs) {
    length += a.size;
    which |= a.which;
    line += " " + a.text;
  }
  std::string text = std::string(type) + ": len " + std::to_string(length) + ", pid: " + std::to_string(pid) + ", seq " +
                     std::to_string(seq) + ", errno " + std::to_string(error) + ", flags:" + bits(flags, routeFlags) +
                     "\nlocks:  inits: \nsockaddrs: " + bits(which, addressNames) + "\n" + line + "\n";
  return {length, text};
}

const char* typeOf(const std::string& verb) {
  if (verb == "add") return "RTM_ADD: Add Route";
  if (verb == "delete") return "RTM_DELETE: Delete Route";
  if (verb == "change") return "RTM_CHANGE: Change Metrics or flags";
  // Any verb other than the three above is reported as a get.
  return "RTM_GET: Report Metrics";
}

Prefix prefixOf(const Route& r) {
  auto p = parsePrefix(r.dest, familyOf(r.dest));
  // A destination that does not parse means the state itself is damaged, so this throws instead of
  // building a message with a made-up address.
  if (!p) throw std::runtime_error("bad route in the state: " + r.dest);
  return *p;
}

// The route's destination, gateway (its interface's link address when it
// has none) and mask (none for a host).
std::vector<Sockaddr> routeAddresses(const Route& r) {
  Prefix p = prefixOf(r);
  std::vector<Sockaddr> out = {address(DST, p.addr)};
  // The gateway is parsed in the destination's family. An empty one does not parse, which selects
  // the link address of the interface.
  auto gw = parseAddr(r.gateway, p.addr.family);
  out.push_back(gw ? address(GATEWAY, *gw) : link(GATEWAY, r.iface));
  if (!r.host) out.push_back(mask(p.addr.family, p.len));
  return out;
}

// A network route bound to an interface gives 0x801, a host route through a gateway 0x807. DONE is
// left to the callers.
unsigned flagsOf(const Route& r) { return UP | (r.gateway.empty() ? 0 : GATEWAYFLAG) | (r.host ? HOST : 0) | STATIC; }

}  // namespace

// The numbers are those of macOS, written out because the errno constants of the system this runs
// on can differ: an unreachable network is 51 there but 101 on Linux. The text has to match
// exactly; an unknown reason counts as 22, an invalid argument.
int refusalErrno(const std::string& reason) {
  static const std::pair<const char*, int> known[] = {
      {"not in table", 3},           {"File exists", 17},          {"entry in use", 16},
      {"Network is unreachable", 51}, {"routing table overflow", 55}, {"Operation not permitted", 1},
      {"Permission denied", 13},     {"Invalid argument", 22},     {"Network is down", 50},
      {"No route to host", 65},      {"Can't assign requested address", 49}};
  for (const auto& [text, number] : known)
    if (reason == text) return number;
  return 22;
}

RoutingMessage routeMessage(RouteEvent what, const Route& r, int pid) {
  const char* type = what == RouteEvent::add      ? "RTM_ADD: Add Route"
                     : what == RouteEvent::remove ? "RTM_DELETE: Delete Route"
                                                  : "RTM_CHANGE: Change Metrics or flags";
  // A deleted route is no longer up.
  unsigned flags = (flagsOf(r) & ~(what == RouteEvent::remove ? UP : 0u)) | DONE;
  // A pid of 0 stands for a message no process asked for and goes with seq 0; a message caused by
  // a process carries seq 1. Deleting a network route bound to an interface prints flags 0x840:
  // 0x801 without UP, with DONE.
  return routeBlock(type, pid, pid ? 1 : 0, 0, flags, routeAddresses(r));
}

// Describes the request as the tool made it, not a route in the table, so addresses that the
// command left out are missing here too. DONE is set only when error is 0.
RoutingMessage requestMessage(const Command& c, int pid, int error) {
  unsigned flags = UP | (c.viaInterface ? 0 : GATEWAYFLAG) | (c.host ? HOST : 0) | STATIC | (error ? 0 : DONE);
  std::vector<Sockaddr> addrs = {address(DST, c.dest)};
  // A named interface takes the gateway's place in the address list even if a gateway is present,
  // while the GATEWAY flag above depends on viaInterface alone.
  if (!c.iface.empty()) {
    addrs.push_back(link(GATEWAY, c.iface));
  } else if (c.gateway) {
    addrs.push_back(address(GATEWAY, *c.gateway));
  }
  if (c.mask) addrs.push_back(mask(c.family, *c.mask));
  // A get also asks which interface the route uses, by means of an empty link address.
  if (c.verb == "get") addrs.push_back(link(IFP, ""));
  return routeBlock(typeOf(c.verb), pid, 1, error, flags, addrs);
}

// Unlike the request, the answer describes the route that was found, so its destination and mask
// are those of the table entry. It adds the interface and the source address; without a usable
// source, the interface's link address stands in.
RoutingMessage getReply(const Route& r, int pid) {
  std::vector<Sockaddr> addrs = routeAddresses(r);
  addrs.push_back(link(IFP, r.iface));
  auto source = parseAddr(r.source);
  addrs.push_back(source ? address(IFA, *source) : link(IFA, r.iface));
  return routeBlock("RTM_GET: Report Metrics", pid, 1, 0, flagsOf(r) | DONE, addrs);
}

RoutingMessage interfaceMessage(const Interface& i, bool gone) {
  unsigned flags = interfaceFlags(i);
  // Clears UP and RUNNING: a tunnel's 0x8051 becomes 0x8010.
  if (gone) flags &= ~0x41u;  // down before it detaches
  RoutingMessage m{interfaceHeader,
                   "RTM_IFINFO: iface status change: len " + std::to_string(interfaceHeader) + ", if# " +
                       std::to_string(i.index) + ", flags:" + bits(flags, interfaceFlagNames) + "\n"};
  // These two travel beside the text and are not printed in it.
  m.engine = i.enginePid;
  m.gone = gone;
  return m;
}

std::vector<Address> addressesOf(const Interface& i) {
  std::vector<Address> out;
  if (auto a = parseAddr(i.inet, AF_INET)) {
    Address x{*a, i.inetPrefix, std::nullopt, i.inet + "/" + std::to_string(i.inetPrefix) + ">" + i.inetDest,
              formatPrefix(Prefix{masked(*a, i.inetPrefix), i.inetPrefix})};
    if (!i.inetDest.empty()) {
      x.other = parseAddr(i.inetDest, AF_INET);
      // On a point-to-point interface the route belonging to the address is a host route to the
      // other end, not the network of the address itself.
      if (x.other) x.prefixRoute = formatPrefix(hostPrefix(*x.other));
    } else if (i.kind == "ethernet") {
      Addr broadcast = *a;
      Addr m = maskOf(AF_INET, i.inetPrefix);
      for (size_t n = 0; n < 4; ++n) broadcast.bytes[n] = static_cast<unsigned char>(broadcast.bytes[n] | ~m.bytes[n]);
      x.other = broadcast;
    }
    out.push_back(x);
  }
  for (const auto& six : i.inet6)
    if (auto p = parsePrefix(six, AF_INET6))
      if (auto a = parseAddr(six.substr(0, six.find('/')), AF_INET6))
        out.push_back({*a, p->len, std::nullopt, six, formatPrefix(*p)});
  return out;
}

RoutingMessage addressMessage(bool added, const Interface& i, const Address& a) {
  // This list is not sorted later, so it has to be written in ascending bit order: NETMASK, IFP,
  // IFA, then BRD. The names from bits line up with the values only because of that.
  std::vector<Sockaddr> addrs = {mask(a.addr.family, a.len), link(IFP, i.name), address(IFA, a.addr)};
  if (a.other) addrs.push_back(address(BRD, *a.other));
  int length = addressHeader;
  std::string line;
  for (const auto& x : addrs) {
    length += x.size;
    line += " " + x.text;
  }
  std::string text = std::string(added ? "RTM_NEWADDR: address being added to iface"
                                       : "RTM_DELADDR: address being removed from iface") +
                     ": len " + std::to_string(length) + ", metric 0, flags:<UP>\nsockaddrs: " +
                     bits(NETMASK | IFP | IFA | (a.other ? BRD : 0), addressNames) + "\n" + line + "\n";
  return {length, text};
}

// For each address, the removal of its prefix route comes before the removal of the address, and
// the interface's own message closes the list. A route with a gateway is passed over even if its
// destination matches. Both arguments must still describe the interface as it was before anything
// was erased.
std::vector<RoutingMessage> detachMessages(const Interface& i, const std::vector<Route>& routes) {
  std::vector<RoutingMessage> out;
  for (const auto& a : addressesOf(i)) {
    for (const auto& r : routes)
      if (r.dest == a.prefixRoute && r.iface == i.name && r.gateway.empty()) out.push_back(routeMessage(RouteEvent::remove, r));
    out.push_back(addressMessage(false, i, a));
  }
  out.push_back(interfaceMessage(i, true));
  return out;
}

}  // namespace simmac

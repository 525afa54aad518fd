// /sbin/route: queries and changes the simulated routing table. The command
// line is read the way route(8) reads it (newroute, getaddr), and the kernel's
// answers are those of xnu's routing socket.
#include "simmac/addr.h"
#include "simmac/host.h"
#include "simmac/messages.h"
#include "simmac/tool.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

Outcome usage(const std::string& keyword = "") {
  std::string err = keyword.empty() ? "" : "route: bad keyword: " + keyword + "\n";
  return {64, "", err + "usage: route [-dnqtv] command [[modifiers] args]\n"};
}
Outcome badAddress(const std::string& word) { return {68, "", "route: bad address: " + word + "\n"}; }
Outcome badValue(const std::string& word) { return {64, "", "route: " + word + ": bad value\n"}; }

// One command line as route(8) understood it.
struct Command {
  std::string verb;  // add, delete, change, get
  int family = AF_INET;
  std::string destWord;     // as typed, for the result line
  std::string gatewayWord;  // as typed; empty when none was given
  Addr dest;                // what is sent: IPv4 masked by route(8) itself, IPv6 as typed
  std::optional<int> mask;  // none: a host, looked up by longest prefix
  bool host = false;        // "host" or "net" in the result line
  bool viaInterface = false;  // -interface: a route to the interface, not through a gateway
  std::optional<Addr> gateway;
  std::string iface;  // the interface named after -interface
};

std::optional<int> decimal(const std::string& text, int max) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int n = std::stoi(text);
  return n <= max ? std::optional<int>(n) : std::nullopt;
}

uint32_t toNumber(const Addr& a) {
  return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}

Addr fromNumber(uint32_t n) {
  Addr a;
  a.family = AF_INET;
  for (size_t i = 0; i < 4; ++i) a.bytes[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
  return a;
}

// inet_lnaof: the host part of the address's class.
uint32_t classfulHostPart(uint32_t n) {
  if (n >> 31 == 0) return n & 0xffffff;
  if (n >> 30 == 2) return n & 0xffff;
  return n & 0xff;
}

// inet_makenetandmask without a length: a network number below 2^24 is
// shifted into place by its size, a whole address gets the mask its trailing
// zero bytes suggest.
void netAndMask(uint32_t net, Command& c) {
  int len = 32;
  if (net == 0) {
    len = 0;
  } else if (net < 128) {
    len = 8;
  } else if (net < 65536) {
    len = 16;
  } else if (net < 16777216) {
    len = 24;
  } else {
    len = (net & 0xffffff) == 0 ? 8 : (net & 0xffff) == 0 ? 16 : (net & 0xff) == 0 ? 24 : 32;
  }
  uint32_t addr = net >= 16777216 || net == 0 ? net : net << (32 - len);
  c.dest = masked(fromNumber(addr), len);
  c.mask = len;
}

// getaddr for the destination word. Sets dest, mask and host, or says why not.
std::optional<Outcome> readDestination(const std::string& word, bool forceNet, Command& c) {
  c.destWord = word;
  c.host = false;
  c.mask.reset();
  if (word == "default") {
    c.dest = Addr{c.family, {}};
    c.mask = 0;
    return std::nullopt;
  }
  auto slash = word.find('/');
  auto a = parseAddr(word.substr(0, slash), c.family);
  if (!a) return badAddress(word);
  if (c.family == AF_INET6) {
    c.dest = *a;
    if (slash != std::string::npos) {
      auto len = decimal(word.substr(slash + 1), 128);
      if (!len) return badValue(word.substr(slash + 1));
      if (*len < 128) c.mask = *len;
    } else if (*a == Addr{AF_INET6, {}}) {
      c.mask = 0;
    } else if ((a->bytes[0] & 0xe0) == 0x20 && masked(*a, 64) == *a) {
      c.mask = 64;  // a global unicast address with no interface part names its /64
    }
    c.host = !c.mask;
    return std::nullopt;
  }
  if (slash != std::string::npos) {
    auto len = decimal(word.substr(slash + 1), 32);
    if (!len) return badAddress(word);
    c.dest = masked(*a, *len);
    c.mask = *len;
    return std::nullopt;
  }
  uint32_t n = toNumber(*a);
  if (!forceNet && classfulHostPart(n) != 0) {
    c.dest = *a;
    c.host = true;
    return std::nullopt;
  }
  netAndMask(n, c);
  return std::nullopt;
}

// getaddr for the gateway word: an address of the family, or after
// -interface the name of an interface.
std::optional<Outcome> readGateway(const std::string& word, const State& s, Command& c) {
  c.gatewayWord = word;
  if (c.viaInterface && findInterface(s, word)) {
    c.iface = word;
    return std::nullopt;
  }
  c.gateway = parseAddr(word, c.family);
  if (!c.gateway) return badAddress(word);
  return std::nullopt;
}

// Where the command word is, after route's options [-dnqtv]; none on a bad option.
std::optional<size_t> commandAt(const Args& args) {
  size_t n = 0;
  for (; n < args.size() && args[n].size() > 1 && args[n][0] == '-'; ++n) {
    if (args[n] == "--") return n + 1 < args.size() ? std::optional<size_t>(n + 1) : std::nullopt;
    if (args[n].find_first_not_of("dnqtv", 1) != std::string::npos) return std::nullopt;
  }
  return n < args.size() ? std::optional<size_t>(n) : std::nullopt;
}

// route [-dnqtv] command [[modifiers] args]: the words in the order route(8)
// takes them, each read as it comes with the modifiers seen so far.
std::variant<Command, Outcome> readCommand(const Args& args, const State& s) {
  auto at = commandAt(args);
  if (!at) return usage();
  size_t n = *at;
  Command c;
  c.verb = args[n++];
  if (c.verb != "add" && c.verb != "delete" && c.verb != "change" && c.verb != "get") return usage(c.verb);
  bool forceHost = false, forceNet = false, haveDest = false, haveGateway = false;
  for (; n < args.size(); ++n) {
    const std::string& w = args[n];
    if (w.size() > 1 && w[0] == '-') {
      std::string key = w.substr(1);
      if (key == "inet") {
        c.family = AF_INET;
      } else if (key == "inet6") {
        c.family = AF_INET6;
      } else if (key == "host") {
        forceHost = true;
      } else if (key == "net") {
        forceNet = true;
      } else if (key == "interface" || key == "iface") {
        c.viaInterface = true;
      } else {
        return usage(key);
      }
      continue;
    }
    std::optional<Outcome> bad;
    if (!haveDest) {
      bad = readDestination(w, forceNet, c);
      haveDest = true;
      forceNet = forceNet || w == "default";
    } else if (!haveGateway) {
      bad = readGateway(w, s, c);
      haveGateway = true;
    } else {
      return usage();
    }
    if (bad) return *bad;
  }
  if (!haveDest || (!haveGateway && (c.verb == "add" || c.verb == "change"))) return usage();
  if (forceHost) {
    c.host = true;
    c.mask.reset();
  }
  if (forceNet) c.host = false;
  return c;
}

// The key the kernel files the route under.
std::string routeKey(const Command& c) {
  int len = c.mask.value_or(addressBits(c.family));
  return formatPrefix(Prefix{masked(c.dest, len), len});
}

// "add net 10.0.0.0/8: gateway 192.168.1.1", with the words as typed; empty for a query.
std::string resultLine(const Command& c) {
  if (c.verb == "get") return "";
  std::string line = c.verb + (c.host ? " host " : " net ") + c.destWord;
  if (!c.gatewayWord.empty()) line += ": gateway " + c.gatewayWord;
  return line;
}

// The kernel refused the change or the query: route still exits 0 and says so
// only in its output.
Outcome refused(const Command& c, const std::string& reason) {
  std::string line = resultLine(c);
  return {0, line.empty() ? "" : line + ": " + reason + "\n", "route: writing to routing socket: " + reason + "\n"};
}

Outcome refusal(const Args& args, const std::string& reason, const State& s) {
  auto read = readCommand(args, s);
  if (auto* c = std::get_if<Command>(&read)) return refused(*c, reason);
  return {0, "", "route: writing to routing socket: " + reason + "\n"};
}

const Route* exactRoute(const State& s, const std::string& key) {
  int i = findRoute(s, key);
  return i < 0 ? nullptr : &s.routes[static_cast<size_t>(i)];
}

std::string flagsOf(const Route& r) {
  std::string f = "<UP";
  if (!r.gateway.empty()) f += ",GATEWAY";
  if (r.host) f += ",HOST";
  return f + ",DONE,STATIC>";
}

// RTM_GET: with a mask the route with exactly that key and mask, else the
// default route; without one the longest prefix that holds the address.
Outcome get(const Command& c, const State& s) {
  const Route* r = nullptr;
  if (c.mask) {
    r = exactRoute(s, routeKey(c));
    if (!r) r = exactRoute(s, c.family == AF_INET ? "0.0.0.0/0" : "::/0");
  } else {
    r = lookupRoute(s, c.dest);
  }
  if (!r) return refused(c, "not in table");
  auto p = parsePrefix(r->dest, c.family);
  std::string out = "   route to: " + routeName(c.dest) + "\n";
  out += "destination: " + routeName(p->addr) + "\n";
  if (!r->host) out += "       mask: " + maskName(c.family, p->len) + "\n";
  if (!r->gateway.empty()) out += "    gateway: " + r->gateway + "\n";
  out += "  interface: " + r->iface + "\n";
  out += "      flags: " + flagsOf(*r) + "\n";
  const Interface* i = findInterface(s, r->iface);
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
// the route to the gateway uses. False when the gateway is unreachable.
bool setNextHop(const Command& c, const State& s, Route& r) {
  r.gateway.clear();
  if (!c.iface.empty()) {
    r.iface = c.iface;
    return true;
  }
  if (const Interface* owner = c.viaInterface ? holding(s, *c.gateway) : nullptr) {
    r.iface = owner->name;
    return true;
  }
  const Route* toGateway = lookupRoute(s, *c.gateway);
  if (!toGateway) return false;
  if (!c.viaInterface) r.gateway = formatAddr(*c.gateway);
  r.iface = toGateway->iface;
  return true;
}

Outcome add(const Command& c, State& s) {
  Route r;
  r.dest = routeKey(c);
  r.host = !c.mask;
  if (!setNextHop(c, s, r)) return refused(c, "Network is unreachable");
  if (findRoute(s, r.dest) >= 0) return refused(c, "File exists");
  s.routes.push_back(r);
  return {0, resultLine(c) + "\n", ""};
}

// The gateway, if one is given, is not compared.
Outcome remove(const Command& c, State& s) {
  int i = findRoute(s, routeKey(c));
  if (i < 0) return refused(c, "not in table");
  s.routes.erase(s.routes.begin() + i);
  return {0, resultLine(c) + "\n", ""};
}

// A new gateway re-derives the interface, as rt_setif does.
Outcome change(const Command& c, State& s) {
  int i = findRoute(s, routeKey(c));
  if (i < 0) return refused(c, "not in table");
  Route r = s.routes[static_cast<size_t>(i)];
  if (!setNextHop(c, s, r)) return refused(c, "Network is unreachable");
  s.routes[static_cast<size_t>(i)] = r;
  return {0, resultLine(c) + "\n", ""};
}

// Runs until killed, printing each routing message from now on; the lock is
// released before it waits.
Outcome monitor(const State& s) {
  MessageCursor from = messagesEnd();
  std::set<int> engines;
  for (const auto& i : s.interfaces)
    if (i.enginePid > 0) engines.insert(i.enginePid);
  Outcome o;
  o.then = [from, engines] {
    followMessages(from, engines);
    return 0;
  };
  return o;
}

Outcome act(const Args& args, const Input&, State& s) {
  auto at = commandAt(args);
  if (at && args[*at] == "monitor") return monitor(s);
  auto read = readCommand(args, s);
  if (auto* o = std::get_if<Outcome>(&read)) return *o;
  const Command& c = std::get<Command>(read);
  reportChangeAs(static_cast<int>(::getpid()), routeKey(c));
  if (c.verb == "get") return get(c, s);
  if (c.verb == "add") return add(c, s);
  if (c.verb == "delete") return remove(c, s);
  return change(c, s);
}

}  // namespace

int main(int argc, char** argv) { return runTool({"route", nullptr, act, refusal}, argc, argv); }

// /sbin/route: queries and changes the simulated routing table.
#include "simmac/addr.h"
#include "simmac/host.h"
#include "simmac/tool.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

Outcome usage() {
  return {64, "", "usage: route [-dnqtv] command [[modifiers] args]\n"};
}
Outcome socketError(const std::string& why) { return {1, "", "route: writing to routing socket: " + why + "\n"}; }
Outcome badAddress(const std::string& what) { return {68, "", "route: bad address: " + what + "\n"}; }

std::string flagsOf(const Route& r) {
  std::string f = "<UP";
  if (!r.gateway.empty()) f += ",GATEWAY";
  if (r.host) f += ",HOST";
  return f + ",DONE,STATIC>";
}

Outcome get(const Args& rest, const State& s) {
  size_t n = 0;
  int family = AF_INET;
  if (n < rest.size() && (rest[n] == "-inet" || rest[n] == "-inet6")) family = rest[n++] == "-inet" ? AF_INET : AF_INET6;
  if (n + 1 != rest.size()) return usage();
  const std::string& target = rest[n];
  const Route* r = nullptr;
  std::string routeTo;
  if (target == "default") {
    int i = findRoute(s, family == AF_INET ? "0.0.0.0/0" : "::/0");
    r = i < 0 ? nullptr : &s.routes[static_cast<size_t>(i)];
    routeTo = "default";
  } else {
    auto a = parseAddr(target);
    if (!a) return badAddress(target);
    r = lookupRoute(s, *a);
    routeTo = formatAddr(*a);
  }
  if (!r) return socketError("not in table");
  auto p = parsePrefix(r->dest, r->dest.find(':') == std::string::npos ? AF_INET : AF_INET6);
  bool isDefault = p->len == 0;
  std::string out = "   route to: " + routeTo + "\n";
  out += "destination: " + (isDefault ? std::string("default") : formatAddr(p->addr)) + "\n";
  if (!r->host) out += "       mask: " + (isDefault ? std::string("default") : formatAddr(maskOf(p->addr.family, p->len))) + "\n";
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

// The destination words of an addition or deletion: "-net P", "-host A",
// "-inet P" or "-inet6 P". Sets dest to the canonical prefix.
bool destination(const std::string& kind, const std::string& text, std::string& dest, bool& host) {
  host = kind == "-host";
  if (host) {
    auto a = parseAddr(text, AF_INET);
    if (!a) return false;
    dest = formatPrefix(hostPrefix(*a));
    return true;
  }
  auto p = parsePrefix(text, kind == "-inet6" ? AF_INET6 : AF_INET);
  if (!p) return false;
  dest = formatPrefix(*p);
  return true;
}

Outcome add(const Args& rest, State& s) {
  if (rest.size() < 2) return usage();
  const std::string& kind = rest[0];
  Route r;
  bool viaGateway = (kind == "-net" || kind == "-host") && rest.size() == 3;
  bool onInterface = (kind == "-inet" || kind == "-inet6") && rest.size() == 4 && rest[2] == "-interface";
  if (!viaGateway && !onInterface) return usage();
  if (!destination(kind, rest[1], r.dest, r.host)) return badAddress(rest[1]);
  if (viaGateway) {
    auto gw = parseAddr(rest[2], AF_INET);
    if (!gw) return badAddress(rest[2]);
    const Route* toGateway = lookupRoute(s, *gw);
    if (!toGateway) return socketError("Network is unreachable");
    r.gateway = formatAddr(*gw);
    r.iface = toGateway->iface;
  } else {
    if (!findInterface(s, rest[3])) return badAddress(rest[3]);
    r.iface = rest[3];
  }
  if (findRoute(s, r.dest) >= 0) return socketError("File exists");
  s.routes.push_back(r);
  return {0, "", ""};
}

Outcome remove(const Args& rest, State& s) {
  if (rest.size() < 2) return usage();
  const std::string& kind = rest[0];
  // A gateway or "-interface IFACE" after the destination is accepted and not compared.
  bool shape = ((kind == "-net" || kind == "-host") && rest.size() <= 3) ||
               ((kind == "-inet" || kind == "-inet6") && (rest.size() == 2 || (rest.size() == 4 && rest[2] == "-interface")));
  if (!shape) return usage();
  std::string dest;
  bool host = false;
  if (!destination(kind, rest[1], dest, host)) return badAddress(rest[1]);
  int i = findRoute(s, dest);
  if (i < 0) return socketError("not in table");
  s.routes.erase(s.routes.begin() + i);
  return {0, "", ""};
}

Outcome act(const Args& args, const Input&, State& s) {
  size_t n = 0;
  while (n < args.size() && (args[n] == "-n" || args[n] == "-q" || args[n] == "-v")) ++n;
  if (n == args.size()) return usage();
  const std::string& command = args[n];
  Args rest(args.begin() + static_cast<long>(n) + 1, args.end());
  if (command == "get") return get(rest, s);
  if (command == "add") return add(rest, s);
  if (command == "delete") return remove(rest, s);
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return runTool({"route", nullptr, act}, argc, argv); }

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
Outcome badAddress(const std::string& what) { return {68, "", "route: bad address: " + what + "\n"}; }

// The words after the options: the command and what follows it.
Args commandWords(const Args& args) {
  size_t n = 0;
  while (n < args.size() && (args[n] == "-n" || args[n] == "-q" || args[n] == "-v")) ++n;
  return Args(args.begin() + static_cast<long>(n), args.end());
}

// The line macOS's route prints for an addition or deletion, with the
// destination and gateway as given: "add net 10.0.0.0/8: gateway 192.168.1.1",
// "delete host 203.0.113.7". Empty for a query.
std::string resultLine(const Args& args) {
  Args words = commandWords(args);
  if (words.size() < 3 || (words[0] != "add" && words[0] != "delete")) return "";
  std::string line = words[0] + (words[1] == "-host" ? " host " : " net ") + words[2];
  if (words.size() == 4) line += ": gateway " + words[3];
  if (words.size() == 5 && words[3] == "-interface") line += ": gateway " + words[4];
  return line;
}

// The kernel refused the change or the query: route still exits 0 and says so
// only in its output.
Outcome refusal(const Args& args, const std::string& reason, const State&) {
  Outcome o{0, "", "route: writing to routing socket: " + reason + "\n"};
  std::string line = resultLine(args);
  if (!line.empty()) o.out = line + ": " + reason + "\n";
  return o;
}

Outcome changed(const Args& args, const State&) { return {0, resultLine(args) + "\n", ""}; }

std::string flagsOf(const Route& r) {
  std::string f = "<UP";
  if (!r.gateway.empty()) f += ",GATEWAY";
  if (r.host) f += ",HOST";
  return f + ",DONE,STATIC>";
}

Outcome get(const Args& args, const Args& rest, const State& s) {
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
  if (!r) return refusal(args, "not in table", s);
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

Outcome add(const Args& args, const Args& rest, State& s) {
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
    if (!toGateway) return refusal(args, "Network is unreachable", s);
    r.gateway = formatAddr(*gw);
    r.iface = toGateway->iface;
  } else {
    if (!findInterface(s, rest[3])) return badAddress(rest[3]);
    r.iface = rest[3];
  }
  if (findRoute(s, r.dest) >= 0) return refusal(args, "File exists", s);
  s.routes.push_back(r);
  return changed(args, s);
}

Outcome remove(const Args& args, const Args& rest, State& s) {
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
  if (i < 0) return refusal(args, "not in table", s);
  s.routes.erase(s.routes.begin() + i);
  return changed(args, s);
}

Outcome act(const Args& args, const Input&, State& s) {
  Args words = commandWords(args);
  if (words.empty()) return usage();
  Args rest(words.begin() + 1, words.end());
  if (words[0] == "get") return get(args, rest, s);
  if (words[0] == "add") return add(args, rest, s);
  if (words[0] == "delete") return remove(args, rest, s);
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return runTool({"route", nullptr, act, refusal}, argc, argv); }

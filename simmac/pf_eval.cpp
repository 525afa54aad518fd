/*
 * Decides whether one described packet would pass the loaded rules. pfVerdict turns the textual
 * description into a PfPacket, taking what is left out from the host's routes and interfaces, and
 * gives it to evaluatePf. That starts a recursive walk at the main ruleset, whose path is the
 * empty string, and follows anchor calls by path. One Walk is shared by reference through the
 * recursion, so a match inside an anchor replaces the one found by its caller.
 */
#include "simmac/pf_eval.h"

#include "simmac/host.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace simmac {

namespace {

constexpr uint32_t unknownUid = 0xffffffffu;
constexpr uint8_t tcpSyn = 0x02;
constexpr int maxAnchorDepth = 64;  // PF_ANCHOR_STACK_MAX
constexpr int ephemeralPort = 49152;

// State of one evaluation. last points into pf's rulesets, so pf must stay alive and unchanged
// until the verdict has been built; done tells every level of the recursion to stop.
struct Walk {
  const PfState& pf;
  const PfPacket& p;
  const PfRule* last = nullptr;
  bool done = false;
};

bool hostMatches(const Walk& w, const std::string& ruleset, const PfHost& h, const Addr& a) {
  switch (h.kind) {
    case PfHost::Kind::any:
      return true;
    case PfHost::Kind::prefix:
      return contains(h.prefix, a) != h.negated;
    case PfHost::Kind::table: {
      const PfTable* t = findTable(w.pf, ruleset, h.table);
      // A table that can't be found holds nothing, so <t> then matches no address and ! <t>
      // matches every one.
      return (t && tableHolds(*t, a)) != h.negated;
    }
  }
  return false;
}

bool tcpOrUdp(int proto) { return proto == IPPROTO_TCP || proto == IPPROTO_UDP; }

bool portMatches(const PfCompare& c, int proto, uint16_t port) {
  // A rule with a port comparison can't match a protocol without ports, whatever the port fields
  // hold.
  return c.op == PfOp::none || (tcpOrUdp(proto) && pfMatch(c, port));
}

// pf_match_uid: only TCP and UDP find their socket's owner; an unknown owner
// matches nothing but = and !=.
bool uidMatches(const PfCompare& c, const PfPacket& p) {
  if (c.op == PfOp::none) return true;
  uint32_t uid = tcpOrUdp(p.proto) ? p.uid : unknownUid;
  if (uid == unknownUid && c.op != PfOp::eq && c.op != PfOp::ne) return false;
  return pfMatch(c, uid);
}

bool matches(const Walk& w, const std::string& ruleset, const PfRule& r) {
  const PfPacket& p = w.p;
  if (!r.dir.empty() && (r.dir == "out") != p.out) return false;
  // For a rule on ! en0, a packet on en0 gives true == true and is turned away; one on en1 gives
  // false == true and goes on.
  if (!r.iface.empty() && (r.iface == p.iface) == r.ifaceNegated) return false;
  if (r.af != 0 && r.af != p.af) return false;
  if (r.proto != 0 && r.proto != p.proto) return false;
  if (!hostMatches(w, ruleset, r.src, p.src) || !portMatches(r.srcPort, p.proto, p.sport)) return false;
  if (!hostMatches(w, ruleset, r.dst, p.dst) || !portMatches(r.dstPort, p.proto, p.dport)) return false;
  if (!uidMatches(r.uid, p)) return false;
  if (r.icmpType >= 0 && r.icmpType != p.icmpType) return false;
  // A fresh TCP packet is a connection's SYN.
  if (r.flagset && p.proto == IPPROTO_TCP && (tcpSyn & r.flagset) != r.flags) return false;
  return true;
}

void evaluate(Walk& w, const std::string& path, int depth) {
  auto it = w.pf.rulesets.find(path);
  // The main ruleset runs at depth 0. The limit ends the recursion when anchors call each other in
  // a circle, and a path with no ruleset leaves w as it was.
  if (it == w.pf.rulesets.end() || depth > maxAnchorDepth) return;
  for (const auto& r : it->second.rules) {
    if (r.action != PfAction::pass && r.action != PfAction::block && r.action != PfAction::anchor) continue;
    if (!matches(w, path, r)) continue;
    if (r.action == PfAction::anchor) {
      // An anchor call never becomes the deciding rule itself. The old pointer is kept so that a
      // quick anchor ends the walk only if some rule inside it took over as last.
      const PfRule* before = w.last;
      bool wildcard = false;
      std::string called = anchorPath(path, r.anchor, &wildcard);
      if (wildcard) {
        for (const auto& child : childAnchors(w.pf, called)) {
          evaluate(w, child, depth + 1);
          if (w.done) return;
        }
      } else {
        evaluate(w, called, depth + 1);
      }
      if (w.done) return;
      if (r.quick && w.last != before) {
        w.done = true;
        return;
      }
      continue;
    }
    w.last = &r;
    if (r.quick) {
      w.done = true;
      return;
    }
  }
}

std::optional<Addr> interfaceAddress(const Interface& i, int af) {
  if (af == AF_INET) return i.inet.empty() ? std::nullopt : parseAddr(i.inet, AF_INET);
  if (i.inet6.empty()) return std::nullopt;
  // The stored IPv6 text may carry a /LEN suffix; without one find gives npos and the whole string
  // is parsed.
  return parseAddr(i.inet6[0].substr(0, i.inet6[0].find('/')), AF_INET6);
}

// pass is true here too, so a caller must look at error before it trusts pass.
Verdict refused(const std::string& why) { return {true, "", why}; }

}  // namespace

Verdict evaluatePf(const PfState& s, const PfPacket& p) {
  if (!s.enabled || std::find(s.skip.begin(), s.skip.end(), p.iface) != s.skip.end()) return {};
  Walk w{s, p};
  evaluate(w, "", 0);
  if (!w.last) return {};
  return {w.last->action == PfAction::pass, w.last->label, ""};
}

Verdict pfVerdict(const State& host, const PfState& pf, const Packet& packet) {
  PfPacket p;
  if (packet.dir != "out" && packet.dir != "in") return refused("the direction is out or in: " + packet.dir);
  p.out = packet.dir == "out";
  if (auto n = protoNumber(packet.proto)) {
    p.proto = *n;
  } else {
    int v = 0;
    // 1000 marks a bad number and sticks, since it fails v < 256 on the next character: "6x" and
    // "x6" both end at 1000. The same test keeps v from overflowing on long input.
    for (char c : packet.proto) v = c >= '0' && c <= '9' && v < 256 ? v * 10 + (c - '0') : 1000;
    if (packet.proto.empty() || v < 1 || v > 255) return refused("no such protocol: " + packet.proto);
    p.proto = v;
  }
  const std::string& remoteText = p.out ? packet.to : packet.from;
  if (remoteText.empty()) return refused(p.out ? "an outgoing packet needs --to" : "an incoming packet needs --from");
  auto remote = parseAddr(remoteText);
  if (!remote) return refused("not an address: " + remoteText);
  // The remote end fixes the address family, so it is parsed before the local address is read or
  // looked up.
  p.af = remote->family;
  std::string iface = packet.on;
  if (iface.empty()) {
    const Route* r = lookupRoute(host, *remote);
    if (!r) return refused("no route to " + remoteText + ": name the interface");
    iface = r->iface;
  }
  p.iface = iface;
  const std::string& localText = p.out ? packet.from : packet.to;
  std::optional<Addr> local;
  if (!localText.empty()) {
    local = parseAddr(localText, p.af);
    if (!local) return refused("not an address of the packet's family: " + localText);
  } else {
    const Interface* i = findInterface(host, iface);
    if (!i) return refused("no such interface: " + iface);
    local = interfaceAddress(*i, p.af);
    if (!local) return refused(iface + " has no address of that family: give the Mac's address");
  }
  p.src = p.out ? *local : *remote;
  p.dst = p.out ? *remote : *local;
  if (tcpOrUdp(p.proto)) {
    if (packet.port < 0 || packet.port > 65535) return refused("a TCP or UDP packet needs a destination port");
    if (packet.sport > 65535) return refused("no such port: " + std::to_string(packet.sport));
    p.dport = static_cast<uint16_t>(packet.port);
    p.sport = static_cast<uint16_t>(packet.sport < 0 ? ephemeralPort : packet.sport);
    if (packet.uid) p.uid = *packet.uid;
  }
  if (p.proto == IPPROTO_ICMP || p.proto == IPPROTO_ICMPV6) {
    if (p.proto == IPPROTO_ICMP ? p.af != AF_INET : p.af != AF_INET6) return refused("icmp is IPv4's, icmp6 IPv6's");
    p.icmpType = packet.icmpType >= 0 ? packet.icmpType : p.proto == IPPROTO_ICMP ? 8 : 128;
  }
  return evaluatePf(pf, p);
}

Verdict pfVerdict(const Packet& packet) {
  HostLock lock = lockHost();
  // The lock is held until the verdict is made, so host state and rules are read under the same
  // hold.
  return pfVerdict(loadState(), loadPf(), packet);
}

std::string verdictLine(const Verdict& v) {
  return std::string(v.pass ? "pass" : "block") + (v.label.empty() ? "" : " " + v.label);
}

}  // namespace simmac

// What pf does with one packet: the loaded rules evaluated as the kernel
// evaluates them. The packet is a fresh one: no state matches it (states are
// not simulated).
#pragma once

#include "simmac/addr.h"
#include "simmac/pf_state.h"
#include "simmac/state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace simmac {

// A packet as the kernel sees it.
struct PfPacket {
  bool out = true;
  int af = 0;  // AF_INET or AF_INET6
  int proto = 0;
  Addr src;
  Addr dst;
  uint16_t sport = 0;
  uint16_t dport = 0;
  int icmpType = -1;
  uint32_t uid = 0xffffffffu;  // the socket's owner; UID_MAX when there is none
  std::string iface;
};

struct Verdict {
  bool pass = true;
  std::string label;  // the deciding rule's; empty when it has none or none decided
  std::string error;  // the packet could not be described: nothing was evaluated
};

// pf off: pass. An interface in `set skip`: pass. Otherwise the main ruleset
// in order, into the anchors it calls; a matching quick rule ends everything,
// else the last matching rule decides; no match passes.
Verdict evaluatePf(const PfState& s, const PfPacket& p);

// A packet as a test or `simctl verdict` describes it; what is left out is
// taken from the simulated host.
struct Packet {
  std::string dir = "out";    // "out" or "in"
  std::string proto = "tcp";  // tcp, udp, icmp, icmp6 or a number
  std::string to;             // out: the destination; in: the Mac's address, by default its interface's
  std::string from;           // in: the sender; out: the Mac's address, by default its interface's
  int port = -1;              // destination port, needed for TCP and UDP
  int sport = -1;             // source port; -1: an ephemeral one
  int icmpType = -1;          // -1: an echo request
  std::optional<uint32_t> uid;  // the owner of the Mac's socket; none: no socket
  std::string on;               // the interface; empty: the one of the route to the other end
};

Verdict pfVerdict(const State& host, const PfState& pf, const Packet& packet);
// Takes the host lock and reads the simulated Mac's state.
Verdict pfVerdict(const Packet& packet);
// "pass" or "block", then the label when there is one.
std::string verdictLine(const Verdict& v);

}  // namespace simmac

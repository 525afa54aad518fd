/*
 * Compares, prints and parses the parts of pf rules and tables; what it keeps is constant name
 * tables. printRule builds a rule's line from the small printers above it, and numberOf and nameOf
 * turn words into numbers and back for the public name functions. The text is more than display:
 * pf_state.cpp stores rules and table entries as these lines and parses them again on the next
 * run, so a part that printing leaves out is lost once the state is saved. The table functions
 * rest on prefixes, where the longest match decides and a negated entry makes a hole in a wider
 * one.
 */
#include "simmac/pf_rules.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace simmac {

namespace {

// One spelling and its number. Several rows may share a number, so all their names can be read,
// but row order decides which one is printed.
struct Named {
  const char* name;
  int number;
};

// /etc/protocols of macOS, the names pfctl prints (getprotobynumber); "icmp6"
// is read as well, as pf.conf files commonly write it.
const Named protocols[] = {{"icmp", 1}, {"igmp", 2}, {"tcp", 6}, {"udp", 17}, {"gre", 47},
                           {"esp", 50}, {"ah", 51},  {"ipv6-icmp", 58}, {"icmp6", 58}};

// pfctl_parser.c's icmp_type and icmp6_type tables; a number prints as the
// first name it has.
const Named icmpTypes[] = {{"echorep", 0},     {"unreach", 3},    {"squench", 4},    {"redir", 5},
                           {"althost", 6},     {"echoreq", 8},    {"routeradv", 9},  {"routersol", 10},
                           {"timex", 11},      {"paramprob", 12}, {"timereq", 13},   {"timerep", 14},
                           {"inforeq", 15},    {"inforep", 16},   {"maskreq", 17},   {"maskrep", 18},
                           {"trace", 30},      {"dataconv", 31},  {"mobredir", 32},  {"ipv6-where", 33},
                           {"ipv6-here", 34},  {"mobregreq", 35}, {"mobregrep", 36}, {"skip", 39},
                           {"photuris", 40}};
const Named icmp6Types[] = {{"unreach", 1},     {"toobig", 2},      {"timex", 3},       {"paramprob", 4},
                            {"echoreq", 128},   {"echorep", 129},   {"groupqry", 130},  {"listqry", 130},
                            {"grouprep", 131},  {"listenrep", 131}, {"groupterm", 132}, {"listendone", 132},
                            {"routersol", 133}, {"routeradv", 134}, {"neighbrsol", 135}, {"neighbradv", 136},
                            {"redir", 137},     {"routrrenum", 138}, {"wrureq", 139},   {"wrurep", 140},
                            {"fqdnreq", 139},   {"fqdnrep", 140},   {"niqry", 139},     {"nirep", 140},
                            {"mtraceresp", 200}, {"mtrace", 201}};

// The entries of macOS's /etc/services that pf rules commonly name; the same
// for TCP and UDP.
const Named services[] = {{"ftp-data", 20}, {"ftp", 21},       {"ssh", 22},           {"telnet", 23},
                          {"smtp", 25},     {"domain", 53},    {"bootps", 67},        {"bootpc", 68},
                          {"http", 80},     {"ntp", 123},      {"https", 443},        {"isakmp", 500},
                          {"dhcpv6-client", 546}, {"dhcpv6-server", 547}};

// An exact, case-sensitive search; the array's length is deduced, so a table can grow without
// touching its callers. Digits such as "443" find nothing here.
template <size_t N>
std::optional<int> numberOf(const Named (&table)[N], std::string_view name) {
  for (const auto& n : table)
    if (name == n.name) return n.number;
  return std::nullopt;
}

// Takes the first row with the number: 58 gives "ipv6-icmp" because that row stands before
// "icmp6". Reordering a table therefore changes printed rules. Null when the number has no name,
// which callers must test.
template <size_t N>
const char* nameOf(const Named (&table)[N], int number) {
  for (const auto& n : table)
    if (n.number == number) return n.name;
  return nullptr;
}

// A letter's index is its bit in the flags byte: F is 0x01, S 0x02, A 0x10 and W 0x80.
const char* const flagLetters = "FSRPAUEW";

// Goes from the lowest bit up, so 0x12 gives "SA". No bits give an empty string, and the slash
// between flags and mask is printRule's.
std::string printFlags(uint8_t bits) {
  std::string out;
  for (int i = 0; i < 8; ++i)
    if (bits & (1u << i)) out += flagLetters[i];
  return out;
}

// print_op: how pfctl writes a comparison after its keyword.
std::string printOp(const PfCompare& c, const std::string& a1) {
  // The first operand comes in as text so that printPort can pass a service name, while the second
  // is printed as a number. Results start with a blank so they can be appended straight after the
  // keyword.
  std::string a2 = std::to_string(c.b);
  switch (c.op) {
    case PfOp::none:
      return "";
    case PfOp::eq:
      return " = " + a1;
    case PfOp::ne:
      return " != " + a1;
    case PfOp::lt:
      return " < " + a1;
    case PfOp::le:
      return " <= " + a1;
    case PfOp::gt:
      return " > " + a1;
    case PfOp::ge:
      return " >= " + a1;
    case PfOp::range:
      return " " + a1 + ":" + a2;
    case PfOp::inside:
      return " " + a1 + " >< " + a2;
    case PfOp::outside:
      return " " + a1 + " <> " + a2;
  }
  return "";
}

// print_port: a service's name stands for its number with = and !=.
std::string printPort(const PfCompare& c) {
  // An eq of 443 gives " port = https", while a range from 20 to 22 stays " port 20:22" although
  // those numbers have names.
  std::string a1 = std::to_string(c.a);
  if (c.op == PfOp::eq || c.op == PfOp::ne)
    if (const char* name = nameOf(services, static_cast<int>(c.a))) a1 = name;
  return " port" + printOp(c, a1);
}

// True for an address that restricts nothing, whether held as any or as a prefix of length 0. A
// negated one does not count, since its "! " would be lost if printRule shortened the rule to
// "all".
bool zero(const PfHost& h) { return !h.negated && (h.kind == PfHost::Kind::any || (h.kind == PfHost::Kind::prefix && h.prefix.len == 0)); }

std::string printHost(const PfHost& h) {
  std::string out = h.negated ? "! " : "";
  if (h.kind == PfHost::Kind::table) return out + "<" + h.table + ">";
  if (h.kind == PfHost::Kind::any || h.prefix.len == 0) return out + "any";
  if (h.prefix.len == addressBits(h.prefix.addr.family)) return out + formatAddr(h.prefix.addr);
  return out + formatPrefix(h.prefix);
}

std::string actionWord(const PfRule& r) {
  switch (r.action) {
    case PfAction::pass:
      return "pass";
    case PfAction::block:
      return r.blockReturn ? "block return" : "block drop";
    case PfAction::anchor:
      return "anchor \"" + r.anchor + "\"";
    case PfAction::scrubAnchor:
      return "scrub-anchor \"" + r.anchor + "\"";
    case PfAction::natAnchor:
      return "nat-anchor \"" + r.anchor + "\"";
    case PfAction::rdrAnchor:
      return "rdr-anchor \"" + r.anchor + "\"";
    case PfAction::dummynetAnchor:
      return "dummynet-anchor \"" + r.anchor + "\"";
  }
  return "";
}

}  // namespace

// The three two-operand forms differ at their ends. With a = 10 and b = 20, range matches 10 to
// 20, inside matches 11 to 19, and outside matches up to 9 and from 21 on, so 10 and 20 match
// neither of the last two.
bool pfMatch(const PfCompare& c, uint32_t v) {
  switch (c.op) {
    case PfOp::none:
      return true;
    case PfOp::eq:
      return v == c.a;
    case PfOp::ne:
      return v != c.a;
    case PfOp::lt:
      return v < c.a;
    case PfOp::le:
      return v <= c.a;
    case PfOp::gt:
      return v > c.a;
    case PfOp::ge:
      return v >= c.a;
    case PfOp::range:
      return v >= c.a && v <= c.b;
    case PfOp::inside:
      return v > c.a && v < c.b;
    case PfOp::outside:
      return v < c.a || v > c.b;
  }
  return false;
}

// Everything but pass and block calls an anchor, so a new action added to PfAction counts as a
// call unless it is excluded here.
bool isAnchorCall(const PfRule& r) { return r.action != PfAction::pass && r.action != PfAction::block; }

bool shownWithRules(const PfRule& r) {
  return r.action == PfAction::pass || r.action == PfAction::block || r.action == PfAction::anchor ||
         r.action == PfAction::scrubAnchor;
}

// A dummynet-anchor rule is in neither this group nor shownWithRules, so neither listing prints
// it.
bool shownWithNat(const PfRule& r) { return r.action == PfAction::natAnchor || r.action == PfAction::rdrAnchor; }

// print_rule, for the parts a simulated rule has.
std::string printRule(const PfRule& r) {
  // The parts follow in a fixed order. A stateful pass out rule for TCP to port 443 with flags
  // 0x02 of 0x12 becomes "pass out proto tcp from any to any port = https flags S/SA keep state".
  std::string out = actionWord(r);
  if (!r.dir.empty()) out += " " + r.dir;
  if (r.log) out += " log";
  if (r.quick) out += " quick";
  if (!r.iface.empty()) out += std::string(" on ") + (r.ifaceNegated ? "! " : "") + r.iface;
  if (r.af == AF_INET) out += " inet";
  if (r.af == AF_INET6) out += " inet6";
  if (r.proto != 0) out += " proto " + protoName(r.proto);
  // The short form needs both addresses and both ports unrestricted; a single port is enough to
  // bring back the full from and to.
  if (zero(r.src) && zero(r.dst) && r.srcPort.op == PfOp::none && r.dstPort.op == PfOp::none) {
    out += " all";
  } else {
    out += " from " + printHost(r.src);
    if (r.srcPort.op != PfOp::none) out += printPort(r.srcPort);
    out += " to " + printHost(r.dst);
    if (r.dstPort.op != PfOp::none) out += printPort(r.dstPort);
  }
  if (r.uid.op != PfOp::none) out += " user" + printOp(r.uid, std::to_string(r.uid.a));
  // Without flags or mask, a stateful pass rule that can match TCP says "flags any", which keeps
  // the absence of a flag check visible in the line. Other rules print nothing about flags.
  if (r.flags || r.flagset) {
    out += " flags " + printFlags(r.flags) + "/" + printFlags(r.flagset);
  } else if (r.action == PfAction::pass && (r.proto == 0 || r.proto == IPPROTO_TCP) && r.keepState) {
    out += " flags any";
  }
  // Type 0 is a real type, echorep, so the test is against -1 and not against zero. The family
  // picks both the keyword and the name table.
  if (r.icmpType >= 0) out += (r.af == AF_INET6 ? " icmp6-type " : " icmp-type ") + icmpTypeName(r.icmpType, r.af);
  if (r.action == PfAction::pass) out += r.keepState ? " keep state" : " no state";
  if (r.action == PfAction::scrubAnchor) out += " fragment reassemble";
  if (!r.label.empty()) out += " label \"" + r.label + "\"";
  return out;
}

// Reads an optional "!" and then an address or a prefix. Nothing is returned when the rest does
// not parse.
std::optional<PfTableEntry> parseTableEntry(std::string_view text) {
  PfTableEntry e;
  if (!text.empty() && text[0] == '!') {
    e.negated = true;
    text.remove_prefix(1);
  }
  // A colon is enough to tell IPv6 from IPv4, as no IPv4 address or length contains one.
  int family = text.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
  if (text.find('/') == std::string_view::npos) {
    auto a = parseAddr(text, family);
    if (!a) return std::nullopt;
    // A bare address becomes a full-length prefix, so hosts and networks are compared, sorted and
    // matched alike.
    e.prefix = hostPrefix(*a);
    return e;
  }
  auto p = parsePrefix(text, family);
  if (!p) return std::nullopt;
  e.prefix = *p;
  return e;
}

std::string printTableEntry(const PfTableEntry& e) {
  std::string out = e.negated ? "!" : "";
  if (e.prefix.len == addressBits(e.prefix.addr.family)) return out + formatAddr(e.prefix.addr);
  return out + formatPrefix(e.prefix);
}

void sortTableEntries(std::vector<PfTableEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const PfTableEntry& x, const PfTableEntry& y) {
    if (x.prefix.addr.family != y.prefix.addr.family) return x.prefix.addr.family == AF_INET;
    if (x.prefix.addr.bytes != y.prefix.addr.bytes) return x.prefix.addr.bytes < y.prefix.addr.bytes;
    return x.prefix.len < y.prefix.len;
  });
}

bool tableHolds(const PfTable& t, const Addr& a) {
  const PfTableEntry* best = nullptr;
  for (const auto& e : t.entries)
    if (e.prefix.addr.family == a.family && contains(e.prefix, a) && (!best || e.prefix.len > best->prefix.len))
      best = &e;
  return best && !best->negated;
}

std::string protoName(int proto) {
  const char* name = nameOf(protocols, proto);
  return name ? name : std::to_string(proto);
}

std::optional<int> protoNumber(std::string_view name) { return numberOf(protocols, name); }

// A family other than AF_INET6, 0 included, uses the ICMPv4 table: 128 is "echoreq" for IPv6 and
// plain "128" otherwise. icmpTypeNumber chooses in the same way, so names read back to the same
// number.
std::string icmpTypeName(int type, int af) {
  const char* name = af == AF_INET6 ? nameOf(icmp6Types, type) : nameOf(icmpTypes, type);
  return name ? name : std::to_string(type);
}

std::optional<int> icmpTypeNumber(std::string_view name, int af) {
  return af == AF_INET6 ? numberOf(icmp6Types, name) : numberOf(icmpTypes, name);
}

std::optional<int> servicePort(std::string_view name) { return numberOf(services, name); }

}  // namespace simmac

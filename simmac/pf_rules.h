// pf's rules and tables as the kernel holds them once pfctl has expanded a
// rule's lists, and the one line pfctl prints for each (`pfctl -s rules`).
#pragma once

#include "simmac/addr.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simmac {

// A comparison of a port or a user id with one or two operands (pf's PF_OP_*).
enum class PfOp { none, eq, ne, lt, le, gt, ge, range, inside, outside };  // range a:b, inside a >< b, outside a <> b

struct PfCompare {
  PfOp op = PfOp::none;
  uint32_t a = 0;
  uint32_t b = 0;
};
bool pfMatch(const PfCompare& c, uint32_t value);

// An address of a rule: any, a prefix (a host is a full-length one) or a table.
struct PfHost {
  enum class Kind { any, prefix, table };
  Kind kind = Kind::any;
  bool negated = false;
  Prefix prefix;
  std::string table;
};

enum class PfAction { pass, block, anchor, scrubAnchor, natAnchor, rdrAnchor, dummynetAnchor };

// One rule after expansion: no lists left.
struct PfRule {
  PfAction action = PfAction::pass;
  bool blockReturn = false;  // block return rather than block drop
  std::string anchor;        // the anchor called, as written ("com.apple/*")
  std::string dir;           // "", "in" or "out"
  bool log = false;
  bool quick = false;
  std::string iface;  // empty: every interface
  bool ifaceNegated = false;
  int af = 0;     // 0 (both), AF_INET or AF_INET6
  int proto = 0;  // 0: every protocol
  PfHost src;
  PfHost dst;
  PfCompare srcPort;
  PfCompare dstPort;
  PfCompare uid;
  int icmpType = -1;  // -1: any type
  uint8_t flags = 0;
  uint8_t flagset = 0;
  bool keepState = false;
  std::string label;
};

bool isAnchorCall(const PfRule& r);
// Printed by `pfctl -s rules` (scrub and filter rules) or `pfctl -s nat`.
bool shownWithRules(const PfRule& r);
bool shownWithNat(const PfRule& r);

// The line pfctl prints for the rule, without its newline.
std::string printRule(const PfRule& r);

// A table's entry: a prefix, negated or not ("!10.1.0.0/16").
struct PfTableEntry {
  Prefix prefix;
  bool negated = false;
};
std::optional<PfTableEntry> parseTableEntry(std::string_view text);
// As `pfctl -T show` prints it, without its indent: a host without its length.
std::string printTableEntry(const PfTableEntry& e);
// In the order the kernel's radix tree gives them: IPv4 first, then by address and length.
void sortTableEntries(std::vector<PfTableEntry>& entries);

struct PfTable {
  std::string name;
  bool persist = false;
  bool isConst = false;
  std::vector<PfTableEntry> entries;
};
// Whether the table holds the address: its longest matching entry, unless negated.
bool tableHolds(const PfTable& t, const Addr& a);

// Names pfctl reads and prints: protocols (getprotobynumber), ICMP and ICMPv6
// types (pfctl's own tables), services (getservbyport, for = and != only).
std::string protoName(int proto);
std::optional<int> protoNumber(std::string_view name);
std::string icmpTypeName(int type, int af);
std::optional<int> icmpTypeNumber(std::string_view name, int af);
std::optional<int> servicePort(std::string_view name);

}  // namespace simmac

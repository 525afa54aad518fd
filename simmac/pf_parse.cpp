/*
 * Turns pf.conf text into rules, tables, skipped interfaces and anchor loads. lex cuts the text
 * into tokens, parsePfConfig splits them at newline tokens, and statement sends each piece to the
 * reader for its first word. Readers advance a shared Cursor and return false on failure, with the
 * first error kept in the Cursor. Rule readers collect lists in a Written, which expand multiplies
 * out into single rules. Settings that later statements depend on, such as block-policy, travel in
 * the Context.
 */
#include "simmac/pf_parse.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <set>
#include <type_traits>
#include <utility>

namespace simmac {

namespace {

// ---- Tokens -----------------------------------------------------------------

struct Token {
  enum class Kind { word, string, punct, newline, bad };
  Kind kind = Kind::word;
  std::string text;
  int line = 1;
};

bool special(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '{': case '}': case '(': case ')': case ',':
    case '<': case '>': case '!': case '=': case '#': case '"': case '\\':
      return true;
    default:
      return false;
  }
}

// Newlines end a statement except inside braces; a backslash before one
// joins two lines.
std::vector<Token> lex(std::string_view text) {
  std::vector<Token> out;
  int line = 1;
  // Count of open braces. An unclosed { keeps it above zero, so everything after it joins the same
  // statement; a stray } can't take it below zero.
  int depth = 0;
  size_t i = 0;
  auto push = [&](Token::Kind kind, std::string t) { out.push_back({kind, std::move(t), line}); };
  while (i < text.size()) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\\' && (next == '\n' || (next == '\r' && i + 2 < text.size() && text[i + 2] == '\n'))) {
      i += next == '\n' ? 2 : 3;
      ++line;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '\n') {
      // Pushed before line is raised, so the newline token carries the number of the line it ends.
      if (depth == 0) push(Token::Kind::newline, "\n");
      ++line;
      ++i;
    } else if (c == '"') {
      size_t close = text.find_first_of("\"\n", i + 1);
      // A string must close on its own line. If it doesn't, i stops at the newline, which is then
      // read as usual and limits the error to this statement.
      if (close == std::string_view::npos || text[close] == '\n') {
        push(Token::Kind::bad, "\"");
        i = close == std::string_view::npos ? text.size() : close;
      } else {
        push(Token::Kind::string, std::string(text.substr(i + 1, close - i - 1)));
        i = close + 1;
      }
    } else if ((c == '!' || c == '<' || c == '>') && next == '=') {
      // Two-character operators are taken before the single ones, so the parser can compare whole
      // tokens and never sees != as ! and =.
      push(Token::Kind::punct, std::string{c, '='});
      i += 2;
    } else if ((c == '<' && next == '>') || (c == '>' && next == '<')) {
      push(Token::Kind::punct, std::string{c, next});
      i += 2;
    } else if (c == '{' || c == '}' || c == '(' || c == ')' || c == ',' || c == '<' || c == '>' || c == '!' ||
               c == '=') {
      if (c == '{') ++depth;
      if (c == '}' && depth > 0) --depth;
      push(Token::Kind::punct, std::string(1, c));
      ++i;
    } else if (c == '\\') {
      push(Token::Kind::bad, "\\");
      ++i;
    } else {
      size_t start = i;
      while (i < text.size() && !special(text[i])) ++i;
      push(Token::Kind::word, std::string(text.substr(start, i - start)));
    }
  }
  return out;
}

// ---- Reading one statement -------------------------------------------------

struct Cursor {
  // A view of one statement, the tokens from pos up to but not including end. The token vector
  // must outlive it, and the range must start out non-empty because fail reads tokens[end - 1].
  const std::vector<Token>& tokens;
  size_t pos;
  size_t end;
  int failLine = 0;
  std::string why;

  bool atEnd() const { return pos >= end; }
  const Token* peek() const { return atEnd() ? nullptr : &tokens[pos]; }
  bool is(std::string_view text) const {
    const Token* t = peek();
    // Quoted strings never count as keywords or punctuation, so a label "quick" can't be mistaken
    // for the option.
    return t && (t->kind == Token::Kind::word || t->kind == Token::Kind::punct) && t->text == text;
  }
  bool accept(std::string_view text) {
    if (!is(text)) return false;
    ++pos;
    return true;
  }
  // A bare word or a quoted string.
  std::optional<std::string> name() {
    const Token* t = peek();
    if (!t || (t->kind != Token::Kind::word && t->kind != Token::Kind::string)) return std::nullopt;
    ++pos;
    return t->text;
  }
  std::optional<std::string> word() {
    const Token* t = peek();
    if (!t || t->kind != Token::Kind::word) return std::nullopt;
    ++pos;
    return t->text;
  }
  // Only the first failure is recorded, so callers may call fail again on the way out without
  // losing the more exact line or message. It returns false so that readers can return its result
  // directly.
  bool fail(std::string message = "syntax error") {
    if (failLine == 0) {
      failLine = atEnd() ? tokens[end - 1].line : tokens[pos].line;
      why = std::move(message);
    }
    return false;
  }
  bool expect(std::string_view text) { return accept(text) || fail(); }
};

// A brace-enclosed list whose items may be separated by commas, or a single item.
bool listOrOne(Cursor& c, const std::function<bool()>& item) {
  if (!c.accept("{")) return item();
  bool any = false;
  while (!c.accept("}")) {
    if (c.atEnd()) return c.fail();
    // Commas are skipped only after a first item, so "{ 80, 443, }" and "{ 80 443 }" both give two
    // items, while "{ , 80 }" and "{ }" fail.
    if (any && c.accept(",")) continue;
    if (!item()) return false;
    any = true;
  }
  return any || c.fail();
}

std::optional<uint32_t> number(std::string_view text, uint32_t max) {
  // Ten digits fit easily in 64 bits, so n can't overflow before it is compared with max. Longer
  // text is refused even when it is only leading zeros.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (n > max) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<PfOp> unaryOp(Cursor& c) {
  static const std::pair<const char*, PfOp> ops[] = {{"=", PfOp::eq}, {"!=", PfOp::ne}, {"<", PfOp::lt},
                                                     {"<=", PfOp::le}, {">", PfOp::gt}, {">=", PfOp::ge}};
  for (const auto& [text, op] : ops)
    if (c.accept(text)) return op;
  return std::nullopt;
}

// A port or user comparison: [op] V, V:V, V >< V, V <> V.
bool compareItem(Cursor& c, std::vector<PfCompare>& out, const std::function<std::optional<uint32_t>(std::string_view)>& value) {
  if (auto op = unaryOp(c)) {
    auto w = c.word();
    auto v = w ? value(*w) : std::nullopt;
    if (!v) return c.fail();
    out.push_back({*op, *v, 0});
    return true;
  }
  auto w = c.word();
  if (!w) return c.fail();
  auto colon = w->find(':');
  // The lexer keeps "1000:2000" as one word, so it is split here into range 1000, 2000. The ends
  // aren't put in order: "2000:1000" is stored as written.
  if (colon != std::string::npos) {
    auto a = value(w->substr(0, colon));
    auto b = value(w->substr(colon + 1));
    if (!a || !b) return c.fail();
    out.push_back({PfOp::range, *a, *b});
    return true;
  }
  auto a = value(*w);
  if (!a) return c.fail();
  // The spaced forms take their operator from the next token: "1000 >< 2000" becomes inside 1000,
  // 2000. If neither operator follows, the lone value means equality.
  for (auto [text, op] : {std::pair{"><", PfOp::inside}, std::pair{"<>", PfOp::outside}}) {
    if (!c.accept(text)) continue;
    auto w2 = c.word();
    auto b = w2 ? value(*w2) : std::nullopt;
    if (!b) return c.fail();
    out.push_back({op, *a, *b});
    return true;
  }
  out.push_back({PfOp::eq, *a, 0});
  return true;
}

std::optional<uint32_t> portValue(std::string_view w) {
  if (auto n = number(w, 65535)) return n;
  if (auto s = servicePort(w)) return static_cast<uint32_t>(*s);
  return std::nullopt;
}

constexpr uint32_t unknownUid = 0xffffffffu;  // UID_MAX: no socket, or not TCP or UDP

std::optional<uint32_t> uidValue(std::string_view w) {
  if (w == "root") return 0u;
  if (w == "unknown") return unknownUid;
  // The largest value is reserved for the word "unknown", so 4294967295 written as a number is
  // refused.
  return number(w, unknownUid - 1);
}

std::optional<PfHost> hostWord(std::string_view w) {
  auto e = parseTableEntry(w);
  // A ! in a rule is a token of its own and is handled by xhost, so negation inside the word is
  // not accepted.
  if (!e || e->negated) return std::nullopt;
  PfHost h;
  h.kind = PfHost::Kind::prefix;
  h.prefix = e->prefix;
  return h;
}

bool validTableName(std::string_view n) {
  if (n.empty() || n.size() > 31) return false;
  for (char ch : n)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-' || ch == '.')) return false;
  return true;
}

// [!] ADDRESS[/LEN] or [!] <TABLE>
bool xhost(Cursor& c, std::vector<PfHost>& out) {
  bool negated = c.accept("!");
  PfHost h;
  if (c.accept("<")) {
    auto n = c.word();
    if (!n || !validTableName(*n) || !c.accept(">")) return c.fail();
    h.kind = PfHost::Kind::table;
    h.table = *n;
  } else {
    auto w = c.word();
    auto parsed = w ? hostWord(*w) : std::nullopt;
    if (!parsed) return c.fail();
    h = *parsed;
  }
  // Set last, because the address branch replaces h as a whole and would wipe out an earlier
  // value.
  h.negated = negated;
  out.push_back(h);
  return true;
}

bool ports(Cursor& c, std::vector<PfCompare>& out) {
  return listOrOne(c, [&] { return compareItem(c, out, portValue); });
}

// ipspec [port portspec] | port portspec
bool ipportspec(Cursor& c, std::vector<PfHost>& hosts, std::vector<PfCompare>& portList) {
  if (c.accept("port")) return ports(c, portList);
  // "any" adds nothing to hosts; expand reads an empty list as no restriction.
  if (!c.accept("any") && !listOrOne(c, [&] { return xhost(c, hosts); })) return false;
  if (c.accept("port")) return ports(c, portList);
  return true;
}

bool validIfname(std::string_view n) {
  if (n.empty() || n.size() > 15 || !std::isalpha(static_cast<unsigned char>(n[0]))) return false;
  for (char ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '.') return false;
  return true;
}

struct Iface {
  std::string name;
  bool negated = false;
};

bool interfaces(Cursor& c, std::vector<Iface>& out) {
  return listOrOne(c, [&] {
    bool negated = c.accept("!");
    auto w = c.word();
    if (!w || !validIfname(*w)) return c.fail();
    out.push_back({*w, negated});
    return true;
  });
}

// A rule as written, its lists not yet expanded.
struct Written {
  // An empty list means the rule doesn't restrict that field. base holds what all the expanded
  // rules share.
  PfRule base;
  std::vector<Iface> ifaces;
  std::vector<int> protos;
  std::vector<PfHost> src, dst;
  std::vector<PfCompare> srcPorts, dstPorts, uids;
  std::vector<int> icmpTypes;
  int icmpAf = 0;
  // The two Given flags tell an option that was written from one left out. "flags any" leaves
  // flags and flagset at zero just as silence does, but it must stop filterRule from filling in
  // S/SA.
  bool flagsGiven = false;
  bool stateGiven = false;
};

bool protocols(Cursor& c, std::vector<int>& out) {
  return listOrOne(c, [&] {
    auto w = c.word();
    if (!w) return c.fail();
    auto n = protoNumber(*w);
    if (!n) {
      auto v = number(*w, 255);
      // Zero is refused because a rule with proto 0 matches any protocol.
      if (!v || *v == 0) return c.fail();
      n = static_cast<int>(*v);
    }
    out.push_back(*n);
    return true;
  });
}

// all | [from ipportspec] [to ipportspec]
bool fromTo(Cursor& c, Written& w) {
  if (c.accept("all")) return true;
  if (c.accept("from") && !ipportspec(c, w.src, w.srcPorts)) return false;
  if (c.accept("to") && !ipportspec(c, w.dst, w.dstPorts)) return false;
  return true;
}

std::optional<uint8_t> flagBits(std::string_view letters) {
  uint8_t bits = 0;
  // A letter's position is its bit number: S is at 1 and gives 0x02, A is at 4 and gives 0x10, so
  // "SA" gives 0x12. An empty string gives 0, which the caller allows before the slash but not
  // after it.
  static const std::string_view all = "FSRPAUEW";
  for (char ch : letters) {
    auto at = all.find(ch);
    if (at == std::string_view::npos) return std::nullopt;
    bits = static_cast<uint8_t>(bits | (1u << at));
  }
  return bits;
}

// Reads options in any order until the statement ends, so an unknown word or one out of place in
// matchPart also fails here. With filter false, as for anchor calls, label is the only option
// taken. Repeated user and icmp-type options add to their lists, while a later label replaces the
// earlier one.
bool filterOptions(Cursor& c, Written& w, bool filter) {
  while (!c.atEnd()) {
    if (filter && c.accept("user")) {
      if (!listOrOne(c, [&] { return compareItem(c, w.uids, uidValue); })) return false;
    } else if (filter && c.accept("flags")) {
      w.flagsGiven = true;
      if (c.accept("any")) continue;
      auto word = c.word();
      auto slash = word ? word->find('/') : std::string::npos;
      if (slash == std::string::npos) return c.fail();
      auto set = flagBits(word->substr(0, slash));
      auto mask = flagBits(word->substr(slash + 1));
      if (!set || !mask || *mask == 0) return c.fail();
      w.base.flags = *set;
      w.base.flagset = *mask;
    } else if (filter && (c.is("icmp-type") || c.is("icmp6-type"))) {
      int af = c.is("icmp6-type") ? AF_INET6 : AF_INET;
      ++c.pos;
      // A rule has one icmpAf for all its types, so icmp-type and icmp6-type can't be mixed in it.
      if (w.icmpAf != 0 && w.icmpAf != af) return c.fail();
      w.icmpAf = af;
      bool ok = listOrOne(c, [&] {
        auto t = c.word();
        if (!t) return c.fail();
        auto n = icmpTypeNumber(*t, af);
        if (!n) {
          auto v = number(*t, 255);
          if (!v) return c.fail();
          n = static_cast<int>(*v);
        }
        w.icmpTypes.push_back(*n);
        return true;
      });
      if (!ok) return false;
      if (c.is("code")) return c.fail();
    } else if (filter && w.base.action == PfAction::pass && (c.is("keep") || c.is("no"))) {
      bool keep = c.accept("keep");
      if (!keep) c.accept("no");
      if (!c.expect("state")) return false;
      if (c.is("(")) return c.fail();
      w.stateGiven = true;
      w.base.keepState = keep;
    } else if (c.accept("label")) {
      auto l = c.name();
      if (!l) return c.fail();
      if (l->size() > 63) return c.fail("rule label too long (max 63 chars)");
      w.base.label = *l;
    } else {
      return c.fail();
    }
  }
  return true;
}

// [on ifspec] [inet|inet6] [proto protospec] fromto
bool matchPart(Cursor& c, Written& w) {
  if (c.accept("on") && !interfaces(c, w.ifaces)) return false;
  if (c.accept("inet")) {
    w.base.af = AF_INET;
  } else if (c.accept("inet6")) {
    w.base.af = AF_INET6;
  }
  if (c.accept("proto") && !protocols(c, w.protos)) return false;
  return fromTo(c, w);
}

// A table name tells nothing about the family of its entries, so it gives 0 and never conflicts
// with the rest of the rule.
int hostFamily(const PfHost& h) { return h.kind == PfHost::Kind::prefix ? h.prefix.addr.family : 0; }

// expand_rule: one rule per combination of interface, protocol, ICMP type,
// source, source port, destination, destination port and user, in that
// order; a combination whose address families disagree is left out.
bool expand(Cursor& c, const Written& w, std::vector<PfRule>& out) {
  // An empty list becomes one empty optional, so its loop still runs once and leaves that field
  // unrestricted. For example, proto { tcp udp } with port { 53 80 } gives 2 x 2 = 4 rules: tcp
  // 53, tcp 80, udp 53, udp 80.
  auto orAny = [](const auto& list) {
    using Item = typename std::decay_t<decltype(list)>::value_type;
    return list.empty() ? std::vector<std::optional<Item>>{std::nullopt}
                        : std::vector<std::optional<Item>>(list.begin(), list.end());
  };
  const bool filter = !isAnchorCall(w.base);
  if (!w.icmpTypes.empty()) {
    const int want = w.icmpAf == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    if (w.protos.empty()) return c.fail("icmp-type requires proto");
    for (int p : w.protos)
      if (p != want) return c.fail("icmp-type/icmp6-type mismatch");
  }
  size_t before = out.size();
  for (const auto& iface : orAny(w.ifaces))
    for (const auto& proto : orAny(w.protos))
      for (const auto& icmp : orAny(w.icmpTypes))
        for (const auto& src : orAny(w.src))
          for (const auto& sport : orAny(w.srcPorts))
            for (const auto& dst : orAny(w.dst))
              for (const auto& dport : orAny(w.dstPorts))
                for (const auto& uid : orAny(w.uids)) {
                  PfRule r = w.base;
                  if (iface) {
                    r.iface = iface->name;
                    r.ifaceNegated = iface->negated;
                  }
                  r.proto = proto.value_or(0);
                  int af = r.af;
                  for (int f : {src ? hostFamily(*src) : 0, dst ? hostFamily(*dst) : 0, icmp ? w.icmpAf : 0}) {
                    if (f == 0) continue;
                    if (af != 0 && af != f) af = -1;
                    if (af == 0) af = f;
                  }
                  if (af < 0) continue;
                  r.af = af;
                  if (src) r.src = *src;
                  if (dst) r.dst = *dst;
                  if (sport) r.srcPort = *sport;
                  if (dport) r.dstPort = *dport;
                  if (uid) r.uid = *uid;
                  r.icmpType = icmp.value_or(-1);
                  // Checked for each combination, so "proto { tcp icmp } port 80" fails at icmp.
                  // Rules pushed before the failure stay in out until parsePfConfig cuts them off.
                  if ((sport || dport) && r.proto != IPPROTO_TCP && r.proto != IPPROTO_UDP)
                    return c.fail("port only applies to tcp/udp");
                  if (filter && r.proto != 0 && r.proto != IPPROTO_TCP) {
                    // Explicit flags are an error only if the sole protocol isn't TCP. In a mixed
                    // list such as { tcp udp } the tcp rule keeps its flags and the udp rule has
                    // them cleared.
                    if (w.flagsGiven && w.protos.size() == 1 && (w.base.flags || w.base.flagset))
                      return c.fail("flags only apply to tcp");
                    r.flags = r.flagset = 0;
                  }
                  out.push_back(r);
                }
  // Happens when each combination mixed IPv4 with IPv6; a rule that silently vanished would be
  // hard to notice.
  if (out.size() == before) return c.fail("rule expands to no valid combination");
  return true;
}

// Lives for one parsePfConfig call, so table names must be unique within one text only. config is
// borrowed from that call.
struct Context {
  bool mainRuleset = false;
  bool blockReturn = false;  // set block-policy return
  PfConfig* config = nullptr;
  std::set<std::string> tableNames;
};

bool filterRule(Cursor& c, Context& ctx) {
  Written w;
  if (c.accept("pass")) {
    w.base.action = PfAction::pass;
  } else {
    c.accept("block");
    w.base.action = PfAction::block;
    if (c.accept("drop")) {
      w.base.blockReturn = false;
    } else if (c.accept("return")) {
      w.base.blockReturn = true;
    } else {
      // Read when the rule is parsed, so a block-policy statement affects only the block rules
      // that come after it.
      w.base.blockReturn = ctx.blockReturn;
    }
  }
  if (c.accept("in")) {
    w.base.dir = "in";
  } else if (c.accept("out")) {
    w.base.dir = "out";
  }
  // log and quick in either order
  for (int n = 0; n < 2; ++n) {
    // Each round takes a word only if it hasn't been seen, so a second "log" or "quick" stays
    // unread and fails later as a syntax error.
    if (!w.base.log && c.accept("log")) {
      w.base.log = true;
      if (c.is("(")) return c.fail();
    } else if (!w.base.quick && c.accept("quick")) {
      w.base.quick = true;
    }
  }
  if (!matchPart(c, w) || !filterOptions(c, w, true)) return false;
  if (w.base.action == PfAction::pass) {
    if (!w.stateGiven) w.base.keepState = true;
    // Stateful rules look at a connection's first packet only: flags S/SA unless told otherwise.
    if (w.base.keepState && !w.flagsGiven) {
      w.base.flags = 0x02;
      w.base.flagset = 0x12;
    }
  }
  return expand(c, w, ctx.config->rules);
}

bool anchorRule(Cursor& c, Context& ctx) {
  Written w;
  static const std::pair<const char*, PfAction> kinds[] = {{"anchor", PfAction::anchor},
                                                           {"scrub-anchor", PfAction::scrubAnchor},
                                                           {"nat-anchor", PfAction::natAnchor},
                                                           {"rdr-anchor", PfAction::rdrAnchor},
                                                           {"dummynet-anchor", PfAction::dummynetAnchor}};
  for (const auto& [word, action] : kinds)
    if (c.accept(word)) w.base.action = action;
  auto n = c.name();
  if (!n || n->empty()) return c.fail();
  w.base.anchor = *n;
  const PfAction a = w.base.action;
  // nat-anchor and rdr-anchor take no direction; a following "in" stays unread and fails in
  // filterOptions.
  if (a != PfAction::natAnchor && a != PfAction::rdrAnchor) {
    if (c.accept("in")) {
      w.base.dir = "in";
    } else if (c.accept("out")) {
      w.base.dir = "out";
    }
  }
  if (a == PfAction::anchor) w.base.quick = c.accept("quick");
  if (!matchPart(c, w)) return false;
  // "fragment reassemble" is accepted for scrub-anchor, but nothing of it is stored.
  if (a == PfAction::scrubAnchor && c.accept("fragment") && !c.expect("reassemble")) return false;
  if (c.is("{")) return c.fail();  // inline anchors are not read
  if (!filterOptions(c, w, false)) return false;
  return expand(c, w, ctx.config->rules);
}

bool table(Cursor& c, Context& ctx) {
  c.accept("table");
  PfTable t;
  if (!c.expect("<")) return false;
  auto n = c.word();
  if (!n || !validTableName(*n) || !c.expect(">")) return c.fail();
  t.name = *n;
  for (;;) {
    if (c.accept("persist")) {
      t.persist = true;
    } else if (c.accept("const")) {
      t.isConst = true;
    } else if (!c.accept("counters")) {
      break;
    }
  }
  if (c.accept("{")) {
    // Looser than listOrOne: "{ }" gives an empty table and commas may stand anywhere. A table
    // with no braces at all is also valid and empty.
    while (!c.accept("}")) {
      if (c.atEnd()) return c.fail();
      if (c.accept(",")) continue;
      bool negated = c.accept("!");
      auto w = c.word();
      auto e = w ? parseTableEntry(*w) : std::nullopt;
      if (!e || e->negated) return c.fail();
      e->negated = negated;
      t.entries.push_back(*e);
    }
  }
  if (!c.atEnd()) return c.fail();
  // The name is claimed only after the whole statement has been read, so a faulty definition
  // doesn't block a later good one. On a duplicate the first table stays as it is.
  if (!ctx.tableNames.insert(t.name).second) return c.fail("table <" + t.name + "> redefined");
  sortTableEntries(t.entries);
  ctx.config->tables.push_back(std::move(t));
  return true;
}

// Options the simulation takes no notice of: their values are not read.
bool inertOption(std::string_view w) {
  static const char* const names[] = {"optimization", "ruleset-optimization", "loginterface", "state-policy",
                                      "fingerprints", "debug",                "hostid",       "require-order",
                                      "timeout",      "limit",                "reassemble",   "state-defaults"};
  for (const char* n : names)
    if (w == n) return true;
  return false;
}

bool setOption(Cursor& c, Context& ctx) {
  c.accept("set");
  if (c.accept("skip")) {
    std::vector<Iface> list;
    if (!c.expect("on") || !interfaces(c, list)) return false;
    if (!c.atEnd()) return c.fail();
    // Outside the main ruleset the statement is still checked for syntax but changes nothing.
    if (ctx.mainRuleset) {
      std::vector<std::string> names;
      for (const auto& i : list) {
        if (i.negated) return c.fail();
        names.push_back(i.name);
      }
      // Replaces the list rather than adding to it, so the last valid "set skip" wins. names is
      // filled first, so a negated interface leaves the earlier list alone.
      ctx.config->skip = names;
    }
    return true;
  }
  if (c.accept("block-policy")) {
    bool ret = c.accept("return");
    if (!ret && !c.accept("drop")) return c.fail();
    if (!c.atEnd()) return c.fail();
    if (ctx.mainRuleset) ctx.blockReturn = ret;
    return true;
  }
  auto w = c.word();
  if (!w || !inertOption(*w) || c.atEnd()) return c.fail();
  // Jumps over the value, which must be present but may be anything, so that statement finds no
  // tokens left over.
  c.pos = c.end;
  return true;
}

bool loadAnchor(Cursor& c, Context& ctx) {
  c.accept("load");
  if (!c.expect("anchor")) return false;
  auto n = c.name();
  if (!n || n->empty() || !c.expect("from")) return c.fail();
  auto f = c.name();
  if (!f || f->empty() || !c.atEnd()) return c.fail();
  // Only the anchor and file names are noted, in the order written; the file isn't opened here.
  ctx.config->loads.push_back({*n, *f});
  return true;
}

// Looks at the first word without consuming it, since each reader accepts its own keyword. A
// reader that succeeds but leaves tokens behind still counts as a syntax error.
bool statement(Cursor& c, Context& ctx) {
  bool ok = false;
  if (c.is("pass") || c.is("block")) {
    ok = filterRule(c, ctx);
  } else if (c.is("anchor") || c.is("scrub-anchor") || c.is("nat-anchor") || c.is("rdr-anchor") ||
             c.is("dummynet-anchor")) {
    ok = anchorRule(c, ctx);
  } else if (c.is("table")) {
    ok = table(c, ctx);
  } else if (c.is("set")) {
    ok = setOption(c, ctx);
  } else if (c.is("load")) {
    ok = loadAnchor(c, ctx);
  } else {
    return c.fail();
  }
  return ok && (c.atEnd() || c.fail());
}

}  // namespace

PfConfig parsePfConfig(std::string_view text, const std::string& name, bool mainRuleset) {
  PfConfig config;
  Context ctx;
  ctx.mainRuleset = mainRuleset;
  ctx.config = &config;
  std::vector<Token> tokens = lex(text);
  size_t start = 0;
  while (start < tokens.size()) {
    size_t end = start;
    while (end < tokens.size() && tokens[end].kind != Token::Kind::newline) ++end;
    if (end > start) {
      Cursor c{tokens, start, end, 0, ""};
      size_t rules = config.rules.size();
      if (!statement(c, ctx)) {
        // A failed rule may already have added some of its combinations, so the list is cut back
        // to its old length. Tables, skip and loads need no such step because their readers store
        // only after all checks. Parsing goes on with the next statement, so one pass gathers an
        // error for each bad one.
        config.rules.resize(rules);
        config.errors.push_back(name + ":" + std::to_string(c.failLine) + ": " + c.why);
      }
    }
    // Steps over the newline token. After the last statement this may be one past the size, which
    // ends the loop.
    start = end + 1;
  }
  return config;
}

std::optional<PfRule> parsePfRule(std::string_view line) {
  PfConfig config = parsePfConfig(line, "rule", false);
  // The line must expand to exactly one rule: "pass proto { tcp udp }" gives two and is refused,
  // and so is a line that only sets an option.
  if (!config.errors.empty() || config.rules.size() != 1 || !config.tables.empty() || !config.loads.empty())
    return std::nullopt;
  return config.rules[0];
}

// Reads plain table text, where a word ends at white space, a comma or #. Unlike in lex, a ! stays
// joined to its address and goes to parseTableEntry with it. The first word that can't be read is
// put in bad and the whole result is dropped; otherwise bad is left untouched. Empty text gives an
// empty list, not a failure.
std::optional<std::vector<PfTableEntry>> parseTableWords(std::string_view text, std::string& bad) {
  std::vector<PfTableEntry> out;
  size_t i = 0;
  while (i < text.size()) {
    char ch = text[i];
    if (ch == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ',') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && std::string_view(" \t\r\n,#").find(text[i]) == std::string_view::npos) ++i;
    std::string_view word = text.substr(start, i - start);
    auto e = parseTableEntry(word);
    if (!e) {
      bad = std::string(word);
      return std::nullopt;
    }
    out.push_back(*e);
  }
  return out;
}

}  // namespace simmac

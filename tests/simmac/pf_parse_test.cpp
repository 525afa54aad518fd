// The pf.conf grammar as pfctl reads it: how lists expand, the form each rule
// prints in, and what is refused.
#include "simmac/pf_parse.h"
#include "simmac/pf_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using simmac::parsePfConfig;

// Keeps the order of the expansion, so the comparisons below check order as well as text.
std::vector<std::string> printed(const simmac::PfConfig& c) {
  std::vector<std::string> out;
  for (const auto& r : c.rules) out.push_back(simmac::printRule(r));
  return out;
}

// Each text goes through two checks: its rules must print as listed, and each printed line must
// then parse to a rule that prints the same again.
TEST(PfParse, RulesExpandAndPrintAsPfctlDoes) {
  struct Case {
    std::string text;
    std::vector<std::string> rules;
  };
  const Case cases[] = {
      {"pass", {"pass all flags S/SA keep state"}},
      {"block", {"block drop all"}},
      {"pass out proto udp all", {"pass out proto udp all keep state"}},
      {"pass out proto 47 all no state", {"pass out proto gre all no state"}},
      {"block return in on en0 proto tcp from any to any port 22",
       {"block return in on en0 proto tcp from any to any port = ssh"}},
      {"pass in on ! en0 inet proto tcp to port > 1023 no state",
       {"pass in on ! en0 inet proto tcp from any to any port > 1023 no state"}},
      {"pass out proto udp to 10.0.0.1 port 1000:2000", {"pass out inet proto udp from any to 10.0.0.1 port 1000:2000 keep state"}},
      {"pass out proto tcp to port 1000 >< 2000 flags any",
       {"pass out proto tcp from any to any port 1000 >< 2000 flags any keep state"}},
      {"pass out proto tcp to port { != 80, <= 1024 } flags S/SA",
       {"pass out proto tcp from any to any port != http flags S/SA keep state",
        "pass out proto tcp from any to any port <= 1024 flags S/SA keep state"}},
      {"pass proto udp from any port domain", {"pass proto udp from any port = domain to any keep state"}},
      {"pass out log quick on { en0 en1 } from ! 10.0.0.0/8 to any label \"x\"",
       {"pass out log quick on en0 inet from ! 10.0.0.0/8 to any flags S/SA keep state label \"x\"",
        "pass out log quick on en1 inet from ! 10.0.0.0/8 to any flags S/SA keep state label \"x\""}},
      {"pass in quick log on en0", {"pass in log quick on en0 all flags S/SA keep state"}},
      // An address of the other family drops out of the expansion.
      {"pass out inet from { 10.0.0.1, fd00::1 } to any no state", {"pass out inet from 10.0.0.1 to any no state"}},
      {"pass out from 10.1.2.3/8 to 0.0.0.0/0 no state", {"pass out inet from 10.0.0.0/8 to any no state"}},
      {"pass out inet6 from any to fd00::1/128 no state", {"pass out inet6 from any to fd00::1 no state"}},
      {"pass out proto icmp all icmp-type echoreq", {"pass out inet proto icmp all icmp-type echoreq keep state"}},
      {"pass in proto icmp6 icmp6-type { 128 1 }",
       {"pass in inet6 proto ipv6-icmp all icmp6-type echoreq keep state",
        "pass in inet6 proto ipv6-icmp all icmp6-type unreach keep state"}},
      {"pass out proto { tcp udp } user { root, 501 }",
       {"pass out proto tcp all user = 0 flags S/SA keep state", "pass out proto tcp all user = 501 flags S/SA keep state",
        "pass out proto udp all user = 0 keep state", "pass out proto udp all user = 501 keep state"}},
      {"pass out proto tcp from <t> to ! <u>", {"pass out proto tcp from <t> to ! <u> flags S/SA keep state"}},
      {"anchor \"foo/*\" in on en0", {"anchor \"foo/*\" in on en0 all"}},
      {"anchor bar quick inet", {"anchor \"bar\" quick inet all"}},
      {"scrub-anchor \"com.apple/*\"", {"scrub-anchor \"com.apple/*\" all fragment reassemble"}},
      {"nat-anchor \"com.apple/*\"\nrdr-anchor \"com.apple/*\"\ndummynet-anchor \"com.apple/*\"",
       {"nat-anchor \"com.apple/*\" all", "rdr-anchor \"com.apple/*\" all", "dummynet-anchor \"com.apple/*\" all"}},
      // Braces span lines; a backslash joins two; comments go.
      {"pass out proto tcp to {\n  10.0.0.1,   # first\n  10.0.0.2 } \\\n port 80 no state\n",
       {"pass out inet proto tcp from any to 10.0.0.1 port = http no state",
        "pass out inet proto tcp from any to 10.0.0.2 port = http no state"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // False reads the text as an anchor's, not as the main ruleset.
    simmac::PfConfig config = parsePfConfig(c.text, "stdin", false);
    // Comparing with an empty list, rather than testing for emptiness, makes a failure show the
    // messages.
    EXPECT_EQ(config.errors, std::vector<std::string>{});
    EXPECT_EQ(printed(config), c.rules);
    // Each printed line reads back as itself: the kernel keeps rules in this form.
    for (const auto& line : c.rules) {
      // Takes a single line and returns one optional rule, so a printed line must hold no list
      // that would expand again.
      auto again = simmac::parsePfRule(line);
      // Must stop the test when there is no rule, as the next line dereferences it.
      ASSERT_TRUE(again.has_value()) << line;
      EXPECT_EQ(simmac::printRule(*again), line);
    }
  }
}

// Each text must give exactly one message and no rules, whether it breaks the grammar or is well
// formed but contradicts itself.
TEST(PfParse, WhatIsNotReadIsAnError) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"pass out from any port 53", "stdin:1: port only applies to tcp/udp"},
      {"pass out proto udp all flags S/SA", "stdin:1: flags only apply to tcp"},
      {"pass out all icmp6-type 128", "stdin:1: icmp-type requires proto"},
      {"pass out proto tcp all icmp-type 8", "stdin:1: icmp-type/icmp6-type mismatch"},
      {"pass out on en0 inet6 from 10.0.0.1", "stdin:1: rule expands to no valid combination"},
      {"pass all label \"" + std::string(64, 'x') + "\"", "stdin:1: rule label too long (max 63 chars)"},
      {"table <t> { 10.0.0.1 }\ntable <t> { 10.0.0.2 }", "stdin:2: table <t> redefined"},
      {"\n\nfrobnicate", "stdin:3: syntax error"},
      {"pass all keep state (max 10)", "stdin:1: syntax error"},
      {"pass out proto tcp all modulate state", "stdin:1: syntax error"},
      {"nat on en0 from any to any -> 192.0.2.1", "stdin:1: syntax error"},
      {"scrub in all", "stdin:1: syntax error"},
      {"pass out route-to (en0 192.0.2.1) all", "stdin:1: syntax error"},
      {"pass out from $ext to any", "stdin:1: syntax error"},
      {"pass out from en0 to any", "stdin:1: syntax error"},
      {"pass out from self to any", "stdin:1: syntax error"},
      {"pass in proto tcp to any port www", "stdin:1: syntax error"},
      {"pass in proto tcp to any port 65536", "stdin:1: syntax error"},
      {"pass in proto frob", "stdin:1: syntax error"},
      {"pass all tag foo", "stdin:1: syntax error"},
      {"block return-rst all", "stdin:1: syntax error"},
      {"block all keep state", "stdin:1: syntax error"},
      {"pass all icmp6-type 128 code 0", "stdin:1: syntax error"},
      {"pass out all from any", "stdin:1: syntax error"},
      // The addresses come before the options.
      {"pass quick inet6 proto icmp6 icmp6-type 133 all", "stdin:1: syntax error"},
      {"pass out quick quick all", "stdin:1: syntax error"},
      {"pass out all label \"open", "stdin:1: syntax error"},
      {"anchor \"x\" {\npass\n}", "stdin:1: syntax error"},
      {"table <t> persist file \"/etc/t\"", "stdin:1: syntax error"},
      {"table <t> { 10.0.0.1", "stdin:1: syntax error"},
      {"table <t> { 10.0.0.0/33 }", "stdin:1: syntax error"},
      {"set skip on { lo0, ! en0 }", "stdin:1: syntax error"},
      {"set frobnicate yes", "stdin:1: syntax error"},
      {"set block-policy maybe", "stdin:1: syntax error"},
      {"load anchor \"x\"", "stdin:1: syntax error"},
      {"pass in on { } all", "stdin:1: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // True reads the text as the main ruleset, where set lines take effect, so the faulty ones are
    // tried there.
    simmac::PfConfig config = parsePfConfig(c.text, "stdin", true);
    // The whole list is compared, so a second message following from the first fault would fail
    // the case.
    EXPECT_EQ(config.errors, std::vector<std::string>{c.error});
    EXPECT_TRUE(config.rules.empty());
  }
}

// The same text is read twice, and only the last argument differs. An anchor accepts the set lines
// without an error but takes nothing from them.
TEST(PfParse, OptionsApplyToTheMainRulesetOnly) {
  // The limit and timeout lines need only be accepted; no value of theirs is checked below.
  const std::string text = "set skip on { lo0 en1 }\nset block-policy return\nset limit { states 10000, frags 5000 }\n"
                           "set timeout interval 10\nblock in all\n";
  simmac::PfConfig main = parsePfConfig(text, "/etc/pf.conf", true);
  EXPECT_EQ(main.errors, std::vector<std::string>{});
  EXPECT_EQ(main.skip, (std::vector<std::string>{"lo0", "en1"}));
  // The block rule names no action, so it takes the policy set above it and prints as block
  // return.
  EXPECT_EQ(printed(main), std::vector<std::string>{"block return in all"});
  simmac::PfConfig anchor = parsePfConfig(text, "stdin", false);
  EXPECT_EQ(anchor.errors, std::vector<std::string>{});
  // An unset optional, not an empty list, tells that the text asked for no change to the skipped
  // interfaces.
  EXPECT_FALSE(anchor.skip.has_value());
  // The policy line had no effect here, so the rule falls back to drop.
  EXPECT_EQ(printed(anchor), std::vector<std::string>{"block drop in all"});
}

TEST(PfParse, TablesAndLoads) {
  // Commas, spaces and newlines all separate entries. A table may come without braces, and a load
  // line yields just its anchor name and file path.
  simmac::PfConfig c = parsePfConfig(
      "table <a> persist const counters { 10.0.0.1, !10.0.0.0/8 192.168.0.0/16\n fd00::/8 }\n"
      "table <b>\nload anchor \"sub\" from \"/etc/pf.anchors/sub\"\n",
      "stdin", false);
  EXPECT_EQ(c.errors, std::vector<std::string>{});
  // Stops before the indexing below could reach past the end.
  ASSERT_EQ(c.tables.size(), 2u);
  // Refers into c, and the lambda further down captures it by reference, so c must stay unchanged
  // while either is in use.
  const simmac::PfTable& a = c.tables[0];
  EXPECT_TRUE(a.persist);
  EXPECT_TRUE(a.isConst);
  std::vector<std::string> entries;
  for (const auto& e : a.entries) entries.push_back(simmac::printTableEntry(e));
  EXPECT_EQ(entries, (std::vector<std::string>{"!10.0.0.0/8", "10.0.0.1", "192.168.0.0/16", "fd00::/8"}));
  EXPECT_TRUE(c.tables[1].entries.empty());
  ASSERT_EQ(c.loads.size(), 1u);
  EXPECT_EQ(c.loads[0].name, "sub");
  EXPECT_EQ(c.loads[0].file, "/etc/pf.anchors/sub");
  // The longest match decides; a negated one holds nothing.
  auto holds = [&](const char* addr) { return simmac::tableHolds(a, *simmac::parseAddr(addr)); };
  EXPECT_TRUE(holds("10.0.0.1"));
  // Here the negated /8 is the one match, so the address is out.
  EXPECT_FALSE(holds("10.0.0.2"));
  EXPECT_TRUE(holds("192.168.7.7"));
  // The first 8 bits of fd12::1 are fd, which is all that fd00::/8 compares.
  EXPECT_TRUE(holds("fd12::1"));
  // No entry matches at all, which also means not held.
  EXPECT_FALSE(holds("172.16.0.1"));
}

// A relative name is joined to the caller's path, a leading slash starts again from the root, and
// each path comes back without a slash in front.
TEST(PfParse, AnchorPaths) {
  struct Case {
    std::string caller, name, path;
    bool wildcard;
  };
  const Case cases[] = {
      {"", "com.apple/*", "com.apple", true},
      {"com.apple", "200.AirDrop/*", "com.apple/200.AirDrop", true},
      {"com.apple", "/top", "top", false},
      {"com.apple/x", "../y", "com.apple/y", false},
      {"", "*", "", true},
  };
  for (const auto& c : cases) {
    // The caller is part of the trace because the same name leads to different paths under
    // different callers.
    SCOPED_TRACE(c.caller + " " + c.name);
    bool wildcard = false;
    EXPECT_EQ(simmac::anchorPath(c.caller, c.name, &wildcard), c.path);
    EXPECT_EQ(wildcard, c.wildcard);
  }
}

}  // namespace

/*
 * Pins the pf rules that confine traffic to the tunnel, as text, without loading them into pf.
 * killSwitchRules turns a plan into the anchor's rules and the list of their labels; blockingRules
 * needs no plan and gives the shorter set for a lost tunnel. Because a quick rule ends evaluation,
 * the tests check where a rule stands as well as that it is there.
 */
#include "session/kill_switch_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok {
namespace {

// A plan with both address families among its servers; the tests start from it and change what
// they are about.
KillSwitchPlan plan(bool allowLan) {
  KillSwitchPlan p;
  p.iface = "utun4";
  p.endpoint = "203.0.113.7";
  p.port = "51820";
  p.servers = {"10.8.0.1", "fd00::1"};
  p.direct = {"10.0.0.0/8", "198.51.100.0/24"};
  p.allowLan = allowLan;
  return p;
}

// The whole text, in the order that decides: the first quick rule that
// matches ends evaluation.
TEST(KillSwitchRules, InTheOrderThatDecides) {
  // DNS to the tunnel's servers passes first, then all other DNS is blocked, and only then does
  // the general tunnel rule follow. With the block any lower, queries to other servers would pass
  // on utun4 or to a direct prefix. The endpoint rule stands above that block, so a server on port
  // 53 would still be reached.
  const AnchorText text = killSwitchRules(plan(false));
  EXPECT_EQ(text.rules,
            "table <varnok_direct> persist { 10.0.0.0/8, 198.51.100.0/24 }\n"
            "pass quick on lo0 all no state label \"varnok-loopback\"\n"
            "pass out quick inet proto udp from any port 68 to any port 67 no state label \"varnok-dhcp\"\n"
            "pass in quick inet proto udp from any port 67 to any port 68 no state label \"varnok-dhcp\"\n"
            "pass out quick inet6 proto udp from any port 546 to any port 547 no state label \"varnok-dhcp\"\n"
            "pass in quick inet6 proto udp from any port 547 to any port 546 no state label \"varnok-dhcp\"\n"
            "pass quick inet6 proto ipv6-icmp all icmp6-type { 133, 134, 135, 136 } no state label \"varnok-nd\"\n"
            "pass out quick inet proto udp from any to 203.0.113.7 port 51820 user root keep state label "
            "\"varnok-endpoint\"\n"
            "pass out quick on utun4 proto { tcp, udp } from any to { 10.8.0.1, fd00::1 } port { 53, 853 } keep "
            "state label \"varnok-dns\"\n"
            "block drop out quick proto { tcp, udp } from any to any port { 53, 853 } label \"varnok-dns-block\"\n"
            "pass quick on utun4 all keep state label \"varnok-tunnel\"\n"
            "pass out quick inet from any to <varnok_direct> keep state label \"varnok-direct\"\n"
            "block drop quick inet all label \"varnok-block\"\n"
            "block drop quick inet6 all label \"varnok-block\"\n");
  // Each label is listed once, in order of first use, though four rules carry varnok-dhcp and two
  // carry varnok-block.
  EXPECT_EQ(text.labels, (std::vector<std::string>{"varnok-loopback", "varnok-dhcp", "varnok-nd", "varnok-endpoint",
                                                   "varnok-dns", "varnok-dns-block", "varnok-tunnel",
                                                   "varnok-direct", "varnok-block"}));
}

TEST(KillSwitchRules, TheLocalNetworkOnlyWhenAllowed) {
  const AnchorText text = killSwitchRules(plan(true));
  EXPECT_NE(text.rules.find("pass out quick inet from any to { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, "
                            "169.254.0.0/16, 224.0.0.0/4 } keep state label \"varnok-lan\"\n"),
            std::string::npos);
  EXPECT_NE(text.rules.find("pass in quick inet6 from { fc00::/7, fe80::/10, ff00::/8 } to any keep state label "
                            "\"varnok-lan\"\n"),
            std::string::npos);
  // Before the block, after everything else.
  EXPECT_LT(text.rules.find("varnok-direct"), text.rules.find("varnok-lan"));
  // The last LAN rule is compared with the first final block. varnok-dns-block does not contain
  // the text varnok-block, so the search cannot stop at it.
  EXPECT_LT(text.rules.rfind("varnok-lan"), text.rules.find("varnok-block"));
  EXPECT_EQ(killSwitchRules(plan(false)).rules.find("varnok-lan"), std::string::npos);
}

// 2000 direct prefixes are one table and one rule: the load is one run
// whatever their number.
TEST(KillSwitchRules, DirectPrefixesAreOneTable) {
  KillSwitchPlan many = plan(false);
  many.direct.clear();
  for (int n = 0; n < 2000; ++n) {
    many.direct.push_back("10." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".0/24");
  }
  const AnchorText text = killSwitchRules(many);
  std::size_t lines = 0;
  for (char c : text.rules) lines += c == '\n';
  // The same 14 lines as with two prefixes: the table and 13 rules.
  EXPECT_EQ(lines, 14u);
  KillSwitchPlan none = plan(false);
  none.direct.clear();
  // With no prefixes, both the table and the rule that refers to it are left out.
  EXPECT_EQ(killSwitchRules(none).rules.find("varnok_direct"), std::string::npos);
}

// Only addresses reach pfctl, in their own canonical form.
TEST(KillSwitchRules, NothingButAddressesReachesTheRules) {
  KillSwitchPlan odd = plan(false);
  odd.servers = {"10.8.0.1", "10.8.0.2 } pass all {", "FD00:0:0::1"};
  const AnchorText text = killSwitchRules(odd);
  EXPECT_NE(text.rules.find("to { 10.8.0.1, fd00::1 } port"), std::string::npos);
  EXPECT_EQ(text.rules.find("pass all"), std::string::npos);
}

TEST(KillSwitchRules, OnceTheTunnelIsLostOnlyTheMacsOwnNeedsPass) {
  const AnchorText text = blockingRules();
  // The endpoint label is missing as well, so in this state not even the tunnel's server can be
  // reached.
  EXPECT_EQ(text.labels, (std::vector<std::string>{"varnok-loopback", "varnok-dhcp", "varnok-nd", "varnok-block"}));
  EXPECT_EQ(text.rules.find("utun"), std::string::npos);
  EXPECT_EQ(text.rules.find("table"), std::string::npos);
}

}  // namespace
}  // namespace varnok

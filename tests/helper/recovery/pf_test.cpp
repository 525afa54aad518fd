/*
 * Feeds fixed samples of pfctl output to the text readers of pf, so no test runs pfctl or touches
 * the firewall. The readers find the main ruleset's anchor point, the token of an enable, the
 * references held and the labels of an anchor's rules. A token or reference list that cannot be
 * read comes back as nothing at all, not as zero or a shortened list.
 */
#include "recovery/pf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok::pf {
namespace {

// Lines the readers have to skip, before the useful ones and also behind them. The final newline
// keeps the text that follows on a line of its own.
const std::string altq = "No ALTQ support in kernel\nALTQ related functions disabled\n";

TEST(Pf, TheAnchorPointIsFoundInTheMainRuleset) {
  struct Case {
    std::string output;
    bool evaluated;
  };
  // A scrub-anchor for the same pattern is not enough, and neither is an anchor limited to one
  // direction by "in". Spaces at the end of the line do no harm.
  const Case cases[] = {
      {altq + "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n", true},
      {"scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all  \n", true},
      // Another program's main ruleset, or a flushed one.
      {altq + "pass all flags S/SA keep state\n", false},
      {altq, false},
      // Only the anchor point itself counts.
      {"scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple.internet-sharing\" all\n", false},
      {"anchor \"com.apple/*\" in all\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluatesAppleAnchors(c.output), c.evaluated) << c.output;
}

TEST(Pf, TheTokenOfAnEnable) {
  EXPECT_EQ(enableToken(altq + "pf enabled\nToken : 18446743524161540224\n"), 18446743524161540224ull);
  EXPECT_EQ(enableToken("pf enabled\nToken : 42\n"), 42u);
  EXPECT_EQ(enableToken("pf enabled\n"), std::nullopt);
  EXPECT_EQ(enableToken("Token : 18446744073709551616\n"), std::nullopt);  // beyond 64 bits
  // Neither line counts: the first number is negative, and the second has no space before its
  // colon.
  EXPECT_EQ(enableToken("Token : -1\nToken: 5\n"), std::nullopt);
}

TEST(Pf, TheListOfReferences) {
  const std::string listed = altq +
                             "TOKENS:\n"
                             "PID      Process Name                 TOKEN                    TIMESTAMP\n"
                             "812      pfctl                        18446743524161540224     0 days 00:03:31\n"
                             "77       Example Firewall Agent       18446743524161539904     2 days 01:00:00\n" + altq;
  // A process name may contain spaces, so the columns cannot be found by counting words from the
  // left.
  auto references = parseReferences(listed);
  ASSERT_TRUE(references);
  ASSERT_EQ(references->size(), 2u);
  EXPECT_EQ((*references)[0].pid, 812);
  EXPECT_EQ((*references)[0].process, "pfctl");
  EXPECT_EQ((*references)[0].token, 18446743524161540224ull);
  // 0 days 00:03:31 is 3 * 60 + 31 = 211 seconds.
  EXPECT_EQ((*references)[0].age, std::chrono::seconds(211));
  EXPECT_EQ((*references)[1].process, "Example Firewall Agent");
  EXPECT_EQ((*references)[1].age, std::chrono::seconds(2 * 86400 + 3600));
  // Needs the namespace, because the local string of the same name hides the function.
  EXPECT_TRUE(pf::listed(*references, 18446743524161539904ull));
  EXPECT_FALSE(pf::listed(*references, 1));

  auto none = parseReferences(altq + "No pf starter references held\n");
  // Holding no references is a readable answer: an empty list, unlike the missing one for a bad
  // row.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A row that cannot be read makes the whole list unreadable: nothing is released on a guess.
  for (const std::string row : {"812 pfctl 1844674352416154022x 0 days 00:03:31", "812 pfctl 0 days 00:03:31",
                                "8x pfctl 5 0 days 00:03:31", "812 pfctl 5 0 days 3:31"}) {
    EXPECT_FALSE(parseReferences("TOKENS:\nPID      Process Name                 TOKEN                    TIMESTAMP\n" +
                                 row + "\n"))
        << row;
  }
}

TEST(Pf, TheLabelsAnAnchorLists) {
  const std::string rules = altq +
                            "pass quick on lo0 all no state label \"varnok-loopback\"\n"
                            "pass out quick on utun0 inet proto udp from any to 10.8.0.1 port = 53 keep state label "
                            "\"varnok-dns\"\n"
                            "pass out quick on utun0 inet proto tcp from any to 10.8.0.1 port = 53 keep state label "
                            "\"varnok-dns\"\n"
                            "block drop quick inet all label \"varnok-block\"\n";
  // Starts as true to show that the call resets it. It reports a rule without a label of the given
  // prefix.
  bool other = true;
  // The two "varnok-dns" rules give one label, and the order is that of first appearance.
  EXPECT_EQ(ruleLabels(rules, labelPrefix, other),
            (std::vector<std::string>{"varnok-loopback", "varnok-dns", "varnok-block"}));
  EXPECT_FALSE(other);
  EXPECT_TRUE(ruleLabels("pfctl: DIOCGETRULES: Invalid argument\n", labelPrefix, other).empty());
  EXPECT_FALSE(other);
  EXPECT_EQ(ruleLabels("pass all flags S/SA keep state\nblock drop quick inet all label \"varnok-block\"\n",
                       labelPrefix, other),
            std::vector<std::string>{"varnok-block"});
  EXPECT_TRUE(other);
}

}  // namespace
}  // namespace varnok::pf

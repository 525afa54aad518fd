// What the loaded rules do to packets: the helper's anchor under
// com.apple/100.varnok, and what others' main rulesets and anchors change.
#include "pf_fixture.h"

#include <algorithm>
#include <sstream>

using namespace simtest;

namespace {

// The Mac with a tunnel utun0 (10.8.0.2, fd00::2) and an IPv6 address on en0.
class PfVerdict : public ::testing::Test {
 protected:
  // The host is reset before the lock is taken; then the state is loaded, edited and saved under
  // that one lock, so the changes go back as a single step.
  void SetUp() override {
    simmac::ResetOptions opts;
    // The loop below looks for utun0 by name and does nothing if it is missing, so the host must
    // be reset with one tunnel for the addresses to land anywhere.
    opts.systemTunnels = 1;
    simmac::resetHost(opts);
    simmac::HostLock lock = simmac::lockHost();
    simmac::State s = simmac::loadState();
    // Taken by reference: a copy would leave s, and so the saved state, without the addresses.
    for (auto& i : s.interfaces) {
      if (i.name == "utun0") {
        i.inet = "10.8.0.2";
        i.inetDest = "10.8.0.1";
        i.inet6 = {"fd00::2/128"};
      }
      if (i.name == "en0") i.inet6 = {"2001:db8:1::10/64"};
    }
    // Until this call the addresses exist only in the local copy s; pfVerdict and the simulated
    // programs would not see them.
    simmac::saveState(s);
  }
};

// One row of a verdict table. The verdict is the whole line of verdictLine: the action, then the
// label of the deciding rule if it has one. A bare "pass" is what comes out when pf is off or no
// rule matched.
struct Case {
  const char* what;
  simmac::Packet packet;
  std::string verdict;
};

// An outgoing packet: dir stays at its default, and rules written "pass out" match it. The uid is
// that of the sending socket; std::nullopt stands for a socket whose owner is not known, which
// must not count as root.
simmac::Packet udp(const std::string& to, int port, const std::string& on, std::optional<uint32_t> uid = 501) {
  simmac::Packet p;
  p.proto = "udp";
  p.to = to;
  p.port = port;
  p.on = on;
  p.uid = uid;
  return p;
}

simmac::Packet tcp(const std::string& to, int port, const std::string& on, std::optional<uint32_t> uid = 501) {
  simmac::Packet p = udp(to, port, on, uid);
  p.proto = "tcp";
  return p;
}

// Only the source is given, as the LAN rules for incoming packets match on "from" alone. The port
// is the one connected to on this Mac, and no socket owner is set.
simmac::Packet incoming(const std::string& proto, const std::string& from, int port, const std::string& on) {
  simmac::Packet p;
  p.dir = "in";
  p.proto = proto;
  p.from = from;
  p.port = port;
  p.on = on;
  return p;
}

// ICMPv6 has types in place of ports. The cases use 135, neighbour solicitation, which the anchor
// passes by type, and 128, echo request, which falls through to the final block.
simmac::Packet icmp6(int type, const std::string& to, const std::string& on) {
  simmac::Packet p;
  p.proto = "icmp6";
  p.to = to;
  p.icmpType = type;
  p.on = on;
  return p;
}

// Checks with EXPECT, so one wrong verdict does not hide those after it; the trace names the row
// that failed.
void expectVerdicts(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    simmac::Verdict v = simmac::pfVerdict(c.packet);
    // An error is checked apart from the verdict, so a packet that could not be judged shows its
    // reason.
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(simmac::verdictLine(v), c.verdict);
  }
}

// Loads text from standard input, replacing the ruleset of the given anchor; an empty name means
// the main ruleset. It returns void because ASSERT_EQ needs that, and a failed assertion leaves
// this helper only, not the test that called it.
void load(const std::string& anchor, const std::string& text) {
  std::vector<std::string> args = {"-f", "-"};
  if (!anchor.empty()) args = {"-a", anchor, "-f", "-"};
  Pfctl r = pfctl(args, text);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The token is dropped on purpose of brevity: no test here releases it, and the reset in the next
// SetUp clears the references.
void enable() { ASSERT_EQ(pfctl({"-E"}).status, 0); }

simmac::Packet dhcpDiscover() {
  simmac::Packet p = udp("255.255.255.255", 67, "en0", 0);
  p.from = "0.0.0.0";
  p.sport = 68;
  return p;
}

// The brief's verdicts: what the kill switch lets through with the anchor in force.
const std::vector<Case>& anchorCases() {
  static const std::vector<Case> cases = {
      {"DNS to a public server on en0", udp("8.8.8.8", 53, "en0"), "block varnok-dns-block"},
      {"DNS to the tunnel's server", udp("10.8.0.1", 53, "utun0"), "pass varnok-dns"},
      {"DNS over TLS to the tunnel's IPv6 server", tcp("fd00::1", 853, "utun0"), "pass varnok-dns"},
      {"DNS to a public server through the tunnel", udp("8.8.8.8", 53, "utun0"), "block varnok-dns-block"},
      {"the endpoint from a user's socket", udp("203.0.113.7", 51820, "en0"), "block varnok-block"},
      {"the endpoint from root's socket", udp("203.0.113.7", 51820, "en0", 0), "pass varnok-endpoint"},
      {"the endpoint from an unknown socket", udp("203.0.113.7", 51820, "en0", std::nullopt), "block varnok-block"},
      {"TCP to a direct network", tcp("10.1.2.3", 443, "en0"), "pass varnok-direct"},
      {"TCP to the other direct network", tcp("198.51.100.9", 443, "en0"), "pass varnok-direct"},
      {"TCP to the Internet on en0", tcp("93.184.216.34", 443, "en0"), "block varnok-block"},
      {"TCP to the Internet through the tunnel", tcp("93.184.216.34", 443, "utun0"), "pass varnok-tunnel"},
      {"IPv6 to the Internet on en0", tcp("2001:db8::1", 443, "en0"), "block varnok-block"},
      {"DHCP discover", dhcpDiscover(), "pass varnok-dhcp"},
      {"the LAN", tcp("192.168.1.10", 22, "en0"), "pass varnok-lan"},
      {"a LAN peer connecting in", incoming("tcp", "192.168.1.20", 22, "en0"), "pass varnok-lan"},
      {"an Internet host connecting in", incoming("tcp", "93.184.216.34", 22, "en0"), "block varnok-block"},
      {"loopback", tcp("127.0.0.1", 631, "lo0"), "pass varnok-loopback"},
      {"neighbour solicitation", icmp6(135, "ff02::1:ff00:1", "en0"), "pass varnok-nd"},
      {"ping to the Internet over IPv6", icmp6(128, "2001:db8::1", "en0"), "block varnok-block"},
  };
  return cases;
}

// Compares the listing word for word and in order, because with quick rules the order is the
// policy.
TEST_F(PfVerdict, AnchorReadsBackExpanded) {
  load(ourAnchor, varnokAnchor);
  Pfctl r = pfctl({"-a", ourAnchor, "-s", "rules"});
  EXPECT_EQ(r.status, 0);
  // The eight DNS rules are two protocols times two servers times two ports, the port changing
  // fastest. They share this beginning.
  const std::string dns = "pass out quick on utun0 ";
  const std::string lan = " flags S/SA keep state label \"varnok-lan\"";
  // The listing shows what pf fills in: stateful pass rules that can match TCP gain "flags S/SA",
  // those for UDP only "keep state", and block rules neither. Ports with a service name are
  // printed by name, 853 stays a number, and a table stays one rule however many entries it has.
  EXPECT_EQ(r.out, slurpLines({
                       "pass quick on lo0 all no state label \"varnok-loopback\"",
                       "pass out quick inet proto udp from any port = bootpc to any port = bootps no state label \"varnok-dhcp\"",
                       "pass in quick inet proto udp from any port = bootps to any port = bootpc no state label \"varnok-dhcp\"",
                       "pass out quick inet6 proto udp from any port = dhcpv6-client to any port = dhcpv6-server no state label \"varnok-dhcp\"",
                       "pass in quick inet6 proto udp from any port = dhcpv6-server to any port = dhcpv6-client no state label \"varnok-dhcp\"",
                       "pass quick inet6 proto ipv6-icmp all icmp6-type routersol no state label \"varnok-nd\"",
                       "pass quick inet6 proto ipv6-icmp all icmp6-type routeradv no state label \"varnok-nd\"",
                       "pass quick inet6 proto ipv6-icmp all icmp6-type neighbrsol no state label \"varnok-nd\"",
                       "pass quick inet6 proto ipv6-icmp all icmp6-type neighbradv no state label \"varnok-nd\"",
                       "pass out quick inet proto udp from any to 203.0.113.7 port = 51820 user = 0 keep state label \"varnok-endpoint\"",
                       dns + "inet proto tcp from any to 10.8.0.1 port = domain flags S/SA keep state label \"varnok-dns\"",
                       dns + "inet proto tcp from any to 10.8.0.1 port = 853 flags S/SA keep state label \"varnok-dns\"",
                       dns + "inet6 proto tcp from any to fd00::1 port = domain flags S/SA keep state label \"varnok-dns\"",
                       dns + "inet6 proto tcp from any to fd00::1 port = 853 flags S/SA keep state label \"varnok-dns\"",
                       dns + "inet proto udp from any to 10.8.0.1 port = domain keep state label \"varnok-dns\"",
                       dns + "inet proto udp from any to 10.8.0.1 port = 853 keep state label \"varnok-dns\"",
                       dns + "inet6 proto udp from any to fd00::1 port = domain keep state label \"varnok-dns\"",
                       dns + "inet6 proto udp from any to fd00::1 port = 853 keep state label \"varnok-dns\"",
                       "block drop out quick proto tcp from any to any port = domain label \"varnok-dns-block\"",
                       "block drop out quick proto tcp from any to any port = 853 label \"varnok-dns-block\"",
                       "block drop out quick proto udp from any to any port = domain label \"varnok-dns-block\"",
                       "block drop out quick proto udp from any to any port = 853 label \"varnok-dns-block\"",
                       "pass quick on utun0 all flags S/SA keep state label \"varnok-tunnel\"",
                       "pass out quick inet from any to <varnok_direct> flags S/SA keep state label \"varnok-direct\"",
                       "pass out quick inet from any to 10.0.0.0/8" + lan,
                       "pass out quick inet from any to 172.16.0.0/12" + lan,
                       "pass out quick inet from any to 192.168.0.0/16" + lan,
                       "pass out quick inet from any to 169.254.0.0/16" + lan,
                       "pass out quick inet from any to 224.0.0.0/4" + lan,
                       "pass out quick inet from any to 255.255.255.255" + lan,
                       "pass in quick inet from 10.0.0.0/8 to any" + lan,
                       "pass in quick inet from 172.16.0.0/12 to any" + lan,
                       "pass in quick inet from 192.168.0.0/16 to any" + lan,
                       "pass in quick inet from 169.254.0.0/16 to any" + lan,
                       "pass in quick inet from 224.0.0.0/4 to any" + lan,
                       "pass out quick inet6 from any to fc00::/7" + lan,
                       "pass out quick inet6 from any to fe80::/10" + lan,
                       "pass out quick inet6 from any to ff00::/8" + lan,
                       "pass in quick inet6 from fc00::/7 to any" + lan,
                       "pass in quick inet6 from fe80::/10 to any" + lan,
                       "pass in quick inet6 from ff00::/8 to any" + lan,
                       "block drop quick inet all label \"varnok-block\"",
                       "block drop quick inet6 all label \"varnok-block\"",
                   }));
  // Table contents are not part of the rules listing, so they are read separately, through the
  // same anchor. Each entry is indented by three spaces.
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-t", "varnok_direct", "-T", "show"}).out, "   10.0.0.0/8\n   198.51.100.0/24\n");
  // What the kernel keeps reads back the same once more.
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-f", "-"}, r.out).status, 0);
  // The text loaded back holds no table line, only the name <varnok_direct>, and must still be
  // accepted and listed unchanged.
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, r.out);
}

// The rules are loaded first and pf is started afterwards, so the same packet can be judged on
// both sides of the switch.
TEST_F(PfVerdict, AnchorDecidesWhilePfRuns) {
  load(ourAnchor, varnokAnchor);
  // pf off: everything passes.
  expectVerdicts({{"DNS on en0, pf off", udp("8.8.8.8", 53, "en0"), "pass"}});
  // From here the rules count: the DNS packet that just passed is the first row of anchorCases and
  // is now blocked.
  enable();
  expectVerdicts(anchorCases());
}

// Shows that the LAN verdicts in anchorCases come from the varnok-lan rules and from no wider rule
// that happens to match.
TEST_F(PfVerdict, LanPassesOnlyByTheLanRules) {
  std::string withoutLan;
  std::istringstream in(varnokAnchor);
  // Works on the anchor's source text, where one line may expand to many rules, so dropping a line
  // drops all of them. getline strips the newline, hence it is added back.
  for (std::string line; std::getline(in, line);)
    if (line.find("varnok-lan") == std::string::npos) withoutLan += line + "\n";
  load(ourAnchor, withoutLan);
  enable();
  expectVerdicts({
      {"the LAN", tcp("192.168.1.10", 22, "en0"), "block varnok-block"},
      {"a LAN peer connecting in", incoming("tcp", "192.168.1.20", 22, "en0"), "block varnok-block"},
      {"a direct network", tcp("10.1.2.3", 443, "en0"), "pass varnok-direct"},
  });
}

// Others' main rulesets: without the anchor point our anchor is listed but
// never asked; /etc/pf.conf brings the point back.
TEST_F(PfVerdict, MainRulesetWithoutTheHookPassesEverything) {
  load(ourAnchor, varnokAnchor);
  enable();
  // Kept to compare after each change: our rules must read back the same even while nothing calls
  // them.
  const std::string ours = pfctl({"-a", ourAnchor, "-s", "rules"}).out;
  const std::vector<Case> blocked = {
      {"DNS on en0", udp("8.8.8.8", 53, "en0"), "block varnok-dns-block"},
      {"the Internet", tcp("93.184.216.34", 443, "en0"), "block varnok-block"},
  };
  // One command run against pf, its standard input, and the verdicts expected after it.
  struct Change {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::vector<Case> verdicts;
  };
  // The steps build on each other and their order matters: each loss of the anchor point starts
  // from a ruleset that has it, and each reload of /etc/pf.conf has to repair the step before.
  const std::vector<Change> changes = {
      {"another main ruleset", {"-f", "-"}, "pass all\n",
       {{"DNS on en0", udp("8.8.8.8", 53, "en0"), "pass"}, {"the Internet", tcp("93.184.216.34", 443, "en0"), "pass"}}},
      {"/etc/pf.conf again", {"-f", "/etc/pf.conf"}, "", blocked},
      {"the main ruleset flushed", {"-F", "all"}, "",
       {{"DNS on en0", udp("8.8.8.8", 53, "en0"), "pass"}, {"the Internet", tcp("93.184.216.34", 443, "en0"), "pass"}}},
      {"/etc/pf.conf once more", {"-f", "/etc/pf.conf"}, "", blocked},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    Pfctl r = pfctl(c.args, c.input);
    // Fatal, because the later steps start from the state this one leaves.
    ASSERT_EQ(r.status, 0) << r.err;
    // Neither pf's status nor the listing of our anchor gives the loss away: both look the same in
    // all four steps, and only the verdicts differ.
    EXPECT_TRUE(pfState().enabled);
    EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, ours);
    expectVerdicts(c.verdicts);
  }
}

// Rules after ours, appended to the main ruleset or in a later child of
// com.apple, never undo a quick match of ours; a child that sorts before ours
// is asked first.
TEST_F(PfVerdict, OthersAnchorsAroundOurs) {
  load(ourAnchor, varnokAnchor);
  enable();
  std::string stock = slurp(simmac::macPath("/etc/pf.conf"));
  load("", stock + "anchor \"com.apple.internet-sharing/*\"\npass out all label \"main-after\"\n");
  // This is a top-level anchor of its own, not a child of com.apple, despite the shared beginning
  // of the name. Within it the quick rule decides over the plain one above it.
  load("com.apple.internet-sharing/base", "pass out all label \"sharing\"\npass out quick all label \"sharing-quick\"\n");
  // The name sorts after 100.varnok, so this child is asked once ours has had its turn.
  load("com.apple/300.later", "pass out quick all label \"later\"\n");
  // Three other rulesets would pass the first two packets, but a quick match in our anchor ends
  // the evaluation before they are reached.
  expectVerdicts({
      {"DNS on en0", udp("8.8.8.8", 53, "en0"), "block varnok-dns-block"},
      {"the Internet", tcp("93.184.216.34", 443, "en0"), "block varnok-block"},
      {"the tunnel", tcp("93.184.216.34", 443, "utun0"), "pass varnok-tunnel"},
  });
  // Without a quick match of ours, later rules decide.
  load(ourAnchor, "pass out inet proto tcp from any to any port 443 label \"ours\"\n");
  // Our rule matches and is remembered, but evaluation goes on to 300.later, whose quick rule ends
  // it.
  expectVerdicts({{"HTTPS", tcp("93.184.216.34", 443, "en0"), "pass later"}});
  // Without quick this block is only the latest match. The sharing anchor comes next, and its
  // quick rule overrides it and stops before main-after.
  load("com.apple/300.later", "block out all label \"later\"\n");
  expectVerdicts({{"HTTPS", tcp("93.184.216.34", 443, "en0"), "pass sharing-quick"}});
  // A child sorted before ours with a quick rule decides first.
  load(ourAnchor, varnokAnchor);
  // Loaded last but asked first: children are taken in the order of their names, and 050 sorts
  // before 100.
  load("com.apple/050.early", "pass out quick all label \"early\"\n");
  expectVerdicts({{"the Internet", tcp("93.184.216.34", 443, "en0"), "pass early"}});
}

// A table is the anchor's own; a rule elsewhere sees the main ruleset's.
TEST_F(PfVerdict, TablesBelongToTheirRuleset) {
  // Our anchor defines its own <t>; the rule in 300.other uses the same name without defining it,
  // so it looks in the main ruleset's table.
  load(ourAnchor, "table <t> persist { 10.0.0.0/8 }\nblock drop out quick inet from any to <t> label \"ours\"\n");
  load("com.apple/300.other", "block drop out quick inet from any to <t> label \"other\"\n");
  // Without -a this fills the main ruleset's <t>. The rule that refers to it was loaded before the
  // table was made.
  ASSERT_EQ(pfctl({"-t", "t", "-T", "replace", "192.0.2.0/24"}).status, 0);
  enable();
  expectVerdicts({
      {"in our table", tcp("10.1.2.3", 443, "en0"), "block ours"},
      {"in the main ruleset's table", tcp("192.0.2.9", 443, "en0"), "block other"},
      {"in neither", tcp("198.51.100.1", 443, "en0"), "pass"},
  });
  // Swapped at once, ours only.
  ASSERT_EQ(pfctl({"-a", ourAnchor, "-t", "t", "-T", "replace", "198.51.100.0/24", "!198.51.100.7"}).status, 0);
  expectVerdicts({
      {"left our table", tcp("10.1.2.3", 443, "en0"), "pass"},
      {"now in it", tcp("198.51.100.1", 443, "en0"), "block ours"},
      {"a negated entry", tcp("198.51.100.7", 443, "en0"), "pass"},
  });
}

// A table of 2000 entries in one line loads, and each entry counts.
TEST_F(PfVerdict, LargeTableLoads) {
  std::string entries;
  for (int n = 0; n < 2000; ++n)
    entries += (n ? ", " : "") + std::string("10.") + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".0/24";
  load(ourAnchor, "table <big> persist { " + entries + " }\nblock drop out quick inet from any to <big> label \"big\"\n");
  enable();
  Pfctl r = pfctl({"-a", ourAnchor, "-t", "big", "-T", "show"});
  // The listing has one entry per line, so the newlines count the entries; a duplicate or a lost
  // one would change the number.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2000);
  expectVerdicts({
      {"first entry", tcp("10.0.0.1", 443, "en0"), "block big"},
      {"last entry", tcp("10.7.249.1", 443, "en0"), "block big"},
      {"outside", tcp("10.8.0.1", 443, "en0"), "pass"},
  });
}

TEST_F(PfVerdict, SkippedInterfacesAndSimctl) {
  load("", "set skip on lo0\nblock drop all label \"all\"\n");
  enable();
  // "block all" reads as the action block and the label "all", not as the text of the rule.
  expectVerdicts({
      {"loopback", tcp("127.0.0.1", 631, "lo0"), "pass"},
      {"en0", tcp("93.184.216.34", 443, "en0"), "block all"},
  });
  // The interface of the route to the destination, and its address, by default.
  simmac::Packet p;
  p.to = "93.184.216.34";
  p.port = 443;
  // The packet names neither interface, source nor direction; an empty interface must not slip
  // past the rule.
  EXPECT_EQ(simmac::verdictLine(simmac::pfVerdict(p)), "block all");
  // The same question through the simctl program, which prints the verdict line that verdictLine
  // returns.
  Result r = run(SIMCTL, {"verdict", "--proto", "udp", "--to", "8.8.8.8", "--port", "53", "--uid", "501"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "block all\n");
  // The block rule names no address family, so it stops IPv6 too.
  r = run(SIMCTL, {"verdict", "--to", "2001:db8::1", "--port", "443", "--on", "utun0"});
  EXPECT_EQ(r.output, "block all\n");
  // A packet that is well formed on the command line but incomplete ends with 1; an option value
  // that cannot be read, as the "x" below, ends with 64, the usual code for wrong usage.
  r = run(SIMCTL, {"verdict", "--proto", "udp", "--to", "8.8.8.8"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "simctl: a TCP or UDP packet needs a destination port\n");
  r = run(SIMCTL, {"verdict", "--port", "x"});
  EXPECT_EQ(r.status, 64);
  r = run(SIMCTL, {"pf"});
  EXPECT_EQ(r.status, 0);
  // The last digit of the seconds is left out of the comparison, which allows up to nine seconds
  // since pf was enabled.
  EXPECT_NE(r.output.find("pf: enabled for 0 days 00:00:0"), std::string::npos) << r.output;
  // The load at the start of the test dropped the anchor point, and the report has to say so.
  EXPECT_NE(r.output.find("main ruleset calls anchor \"com.apple/*\": no"), std::string::npos) << r.output;
}

}  // namespace

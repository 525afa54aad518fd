// pfctl against the simulated kernel's pf: enable references, the anchor
// point, loads and flushes, tables, and the words a Mac prints for each.
#include "pf_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

using namespace simtest;

namespace {

// The failure messages below are compared in full, so their wording is part of what the tests hold
// fixed.
const std::string notEnabled = "pfctl: pf not enabled\n";
const std::string noRules = "pfctl: DIOCGETRULES: Invalid argument\n";
// The filter part of the stock main ruleset as pfctl lists it; the nat and rdr anchor points
// appear only under -s nat.
const std::string stockRules = "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n";
const std::string hook = "anchor \"com.apple/*\" all\n";
const std::string notLoaded = "pfctl: Syntax error in config file: pf rules not loaded\n";
// Printed whenever -f replaces the main ruleset; loads into an anchor are silent.
const std::string mainWarning =
    "pfctl: Use of -f option, could result in flushing of rules\n"
    "present in the main ruleset added by the system at startup.\n"
    "See /etc/pf.conf for further details.\n\n";

std::string shown(const std::vector<std::string>& args) {
  std::string s = "pfctl";
  for (const auto& a : args) s += " " + a;
  return s;
}

// The rows of `pfctl -s References` below its two header lines.
std::vector<std::string> referenceRows() {
  // With no references held, pfctl prints one sentence in place of the table. It comes back as a
  // single row, so one row alone does not prove that a token is held.
  Pfctl r = pfctl({"-s", "References"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> rows;
  size_t start = 0;
  // Cuts the output at each newline; text after the last newline would be dropped.
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) rows.push_back(r.out.substr(start, nl - start));
  // The title and the column names are removed only when the title is really there.
  if (rows.size() >= 2 && rows[0] == "TOKENS:") rows.erase(rows.begin(), rows.begin() + 2);
  return rows;
}

// The number is searched with a space on both sides, so a token cannot be found inside a longer
// number.
bool listed(uint64_t token) {
  for (const auto& row : referenceRows())
    if (row.find(" " + std::to_string(token) + " ") != std::string::npos) return true;
  return false;
}

// Takes one reference with -E and returns its token. It uses EXPECT because ASSERT cannot be used
// in a function that returns a value. The messages go to standard error, and standard output stays
// empty.
uint64_t enableRef() {
  Pfctl r = pfctl({"-E"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(said(r).find("pf enabled\nToken : "), std::string::npos) << r.err;
  return tokenOf(r);
}

Pfctl release(uint64_t token) { return pfctl({"-X", std::to_string(token)}); }

// Follows two references from start to stop: pf runs as long as one is held. Tokens lie above
// 2^63, so they need an unsigned 64-bit type; a signed one cannot hold them.
TEST_F(Simmac, PfctlEnableReferencesAreTokensOfTheKernel) {
  EXPECT_FALSE(pfState().enabled);
  uint64_t first = enableRef();   // pf off: it starts
  uint64_t second = enableRef();  // pf on: another reference all the same
  EXPECT_NE(first, second);
  // Kernel addresses: above 2^63.
  EXPECT_GT(first, uint64_t{1} << 63);
  EXPECT_GT(second, uint64_t{1} << 63);
  EXPECT_TRUE(pfState().enabled);
  auto rows = referenceRows();
  // Fatal, as the rows are indexed next.
  ASSERT_EQ(rows.size(), 2u);
  // Newest first.
  EXPECT_NE(rows[0].find(std::to_string(second)), std::string::npos);
  EXPECT_NE(rows[1].find(std::to_string(first)), std::string::npos);

  // One of two released: pf stays on.
  Pfctl r = release(first);
  EXPECT_EQ(r.status, 0) << r.err;
  // The count is of references still held after this release, here the second one.
  EXPECT_EQ(said(r), "disable request successful. 1 more pf enable reference(s) remaining, pf still enabled.\n");
  EXPECT_TRUE(pfState().enabled);
  EXPECT_FALSE(listed(first));
  EXPECT_TRUE(listed(second));
  // The last one: pf stops.
  r = release(second);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(said(r), "pf disabled\n");
  EXPECT_FALSE(pfState().enabled);
  // The listing also works with pf off, and says in words that nothing is held.
  EXPECT_EQ(pfctl({"-s", "References"}).out, "No pf starter references held\n");
}

TEST_F(Simmac, PfctlReleaseThatFailsChangesNothing) {
  // pf off.
  Pfctl r = pfctl({"-X", "18446743524953686016"});
  EXPECT_EQ(r.status, 1);
  // With pf off the token is not looked at: the answer is about pf, whatever the number.
  EXPECT_EQ(said(r), notEnabled);
  EXPECT_FALSE(pfState().enabled);

  // With a valid reference held, pf is on and a wrong token gets a different message.
  uint64_t token = enableRef();
  // Unknown numbers, pf on.
  for (const std::string& bad : {std::to_string(token + 1), std::string("0"), std::string("garbage")}) {
    SCOPED_TRACE(bad);
    // One more than a real token, zero, and text that is no number are refused alike, and the real
    // reference has to survive each try.
    r = pfctl({"-X", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(said(r), "pfctl: pf: token invalid\n");
    EXPECT_TRUE(pfState().enabled);
    EXPECT_TRUE(listed(token));
  }
  // Twice the same number: the second fails.
  EXPECT_EQ(release(token).status, 0);
  r = release(token);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), notEnabled);  // that was the last reference
  // Two references this time: keep holds pf on after other is released, so the second release of
  // other is answered as an invalid token, not as pf being off.
  uint64_t other = enableRef();
  uint64_t keep = enableRef();
  EXPECT_EQ(release(other).status, 0);
  r = release(other);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), "pfctl: pf: token invalid\n");
  EXPECT_TRUE(listed(keep));
}

// The kernel hands a released number out again: a holder that releases its
// number late may release someone else's reference.
TEST_F(Simmac, PfctlReleasedNumberIsIssuedAgain) {
  uint64_t a = enableRef();
  // This second reference keeps pf running while a is released, so the number is reused within one
  // run of pf, not because pf was restarted.
  uint64_t b = enableRef();
  EXPECT_EQ(release(a).status, 0);
  uint64_t c = enableRef();
  // The new reference has the very number of the released one; a late second release of a would
  // now drop c.
  EXPECT_EQ(c, a);
  EXPECT_TRUE(listed(b));
  EXPECT_TRUE(listed(c));
}

// The row names the pfctl that took the token, long gone by then; anyone
// may release it.
TEST_F(Simmac, PfctlTokensBelongToNoProcess) {
  uint64_t token = enableRef();
  int taker = 0;
  // Finds the pid of the last logged pfctl run whose only argument was -E, which is the run inside
  // enableRef.
  for (const auto& line : simmac::readLog())
    if (line.at("name") == "pfctl" && line.at("args") == nlohmann::json::array({"-E"})) taker = line.at("pid").get<int>();
  ASSERT_GT(taker, 0);
  // The reference outlives the process that took it: pfctl has exited and pf still lists its pid.
  EXPECT_FALSE(simmac::processAlive(taker));
  auto rows = referenceRows();
  ASSERT_EQ(rows.size(), 1u);
  // Aligned under the header: PID, Process Name, TOKEN, TIMESTAMP at columns 0, 9, 38, 63.
  const std::string& row = rows[0];
  // Each field is padded with spaces to the width of its column: 9 for the pid, 29 for the name,
  // 25 for the token.
  EXPECT_EQ(row.substr(0, 9), std::to_string(taker) + std::string(9 - std::to_string(taker).size(), ' '));
  EXPECT_EQ(row.substr(9, 29), "pfctl" + std::string(24, ' '));
  EXPECT_EQ(row.substr(38, 25), std::to_string(token) + std::string(25 - std::to_string(token).size(), ' '));
  // Only 14 of the 15 characters are compared, as the last digit of the seconds may differ. The
  // row length of 78 is 63 plus those 15.
  EXPECT_EQ(row.substr(63, 14), "0 days 00:00:0") << row;
  EXPECT_EQ(row.size(), 78u) << row;
  // Released by another pfctl process than the one that took it.
  EXPECT_EQ(release(token).status, 0);
}

// -d stops pf no matter how many references are held, and the holders are not told: they find out
// when their own release fails.
TEST_F(Simmac, PfctlDisableVoidsEveryToken) {
  uint64_t ours = enableRef();
  enableRef();
  Pfctl r = pfctl({"-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(said(r), "pf disabled\n");
  EXPECT_FALSE(pfState().enabled);
  EXPECT_EQ(pfctl({"-s", "References"}).out, "No pf starter references held\n");
  r = release(ours);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), notEnabled);
  // A second -d has nothing to stop and fails, unlike the first.
  r = pfctl({"-d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), notEnabled);
}

// -e on a running pf fails and yet leaves one anonymous reference, which no
// -X releases and -s References does not list.
TEST_F(Simmac, PfctlEnableWithoutTokenKeepsPfOn) {
  uint64_t token = enableRef();
  // Run twice to show that the anonymous reference is a flag and not a count.
  for (int n = 0; n < 2; ++n) {
    Pfctl r = pfctl({"-e"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(said(r), "pfctl: pf already enabled\n");
  }
  // The exit status of -e said failure, but its effect shows here: the only token is released and
  // pf still runs.
  Pfctl r = release(token);
  EXPECT_EQ(r.status, 0);
  // One anonymous reference, not two.
  EXPECT_EQ(said(r), "disable request successful. 1 more pf enable reference(s) remaining, pf still enabled.\n");
  EXPECT_TRUE(pfState().enabled);
  EXPECT_EQ(pfctl({"-s", "References"}).out, "No pf starter references held\n");
  // rfind with position 0 tests whether the text starts with the given words; the time after them
  // is cut before its last digit.
  EXPECT_EQ(pfctl({"-s", "info"}).out.rfind("Status: Enabled for 0 days 00:00:0", 0), 0u);
  // -d clears the anonymous reference as well; without it the -e below would again meet a running
  // pf.
  EXPECT_EQ(pfctl({"-d"}).status, 0);
  // -e on a stopped pf starts it.
  r = pfctl({"-e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(said(r), "pf enabled\n");
  EXPECT_TRUE(pfState().enabled);
}

TEST_F(Simmac, PfctlInfoFirstLine) {
  Pfctl r = pfctl({"-s", "info"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Status: Disabled                              Debug: Urgent");
  EXPECT_NE(r.out.find("\nState Table                          Total             Rate\n"), std::string::npos);
  enableRef();
  r = pfctl({"-s", "info"});
  std::string first = r.out.substr(0, r.out.find('\n'));
  // The first 35 characters are the status with a one-digit day and the full time, and the
  // remaining 24 are the padding and the debug level, which makes 59.
  EXPECT_EQ(first.size(), 59u) << first;
  EXPECT_EQ(first.rfind("Status: Enabled for 0 days 00:00:0", 0), 0u) << first;
  EXPECT_EQ(first.substr(35), "           Debug: Urgent");
}

TEST_F(Simmac, PfctlStockRulesetIsPfConfs) {
  // The long word, the joined form and the single letter must all give the same listing.
  EXPECT_EQ(pfctl({"-s", "rules"}).out, stockRules);
  EXPECT_EQ(pfctl({"-sr"}).out, stockRules);
  EXPECT_EQ(pfctl({"-s", "r"}).out, stockRules);
  EXPECT_EQ(pfctl({"-s", "nat"}).out, "nat-anchor \"com.apple/*\" all\nrdr-anchor \"com.apple/*\" all\n");
  // Rules inside com.apple name their children relative to it, while -s Anchors below prints full
  // paths.
  EXPECT_EQ(pfctl({"-a", "com.apple", "-s", "rules"}).out,
            "anchor \"200.AirDrop/*\" all\nanchor \"250.ApplicationFirewall/*\" all\n");
  // Anchors named by a call exist, empty.
  Pfctl r = pfctl({"-a", "com.apple/200.AirDrop", "-s", "rules"});
  // An anchor that the stock rules call but nobody has filled answers with an empty listing and no
  // complaint. An anchor that does not exist gets the DIOCGETRULES error instead.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(said(r), "");
  EXPECT_EQ(pfctl({"-a", "com.apple", "-s", "Anchors"}).out,
            "  com.apple/200.AirDrop\n  com.apple/250.ApplicationFirewall\n");
}

// Takes our anchor through its whole life: absent, loaded, refused load, replaced, flushed, and
// flushed again.
TEST_F(Simmac, PfctlAnchorLoadReadBackAndFlush) {
  // Absent: nothing on standard output.
  Pfctl r = pfctl({"-a", ourAnchor, "-s", "rules"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(said(r), noRules);

  const std::string v1 = "table <direct> persist { 10.0.0.0/8 }\n"
                         "pass out quick inet from any to <direct> label \"one\"\n"
                         "block drop quick inet all\n";
  r = pfctl({"-a", ourAnchor, "-f", "-"}, v1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(said(r), "");
  // The listing differs from v1: the table line is gone, as tables are shown by -T show, and the
  // pass rule has gained the flags and state that pf adds by default.
  const std::string rules1 = "pass out quick inet from any to <direct> flags S/SA keep state label \"one\"\n"
                             "block drop quick inet all\n";
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, rules1);
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-t", "direct", "-T", "show"}).out, "   10.0.0.0/8\n");
  EXPECT_EQ(pfctl({"-a", "com.apple", "-s", "Anchors"}).out,
            "  com.apple/100.varnok\n  com.apple/200.AirDrop\n  com.apple/250.ApplicationFirewall\n");

  // A bad line: exit 1, the two lines, the old rules and table kept.
  const std::string bad = "table <direct> persist { 192.168.0.0/16 }\n"
                          "pass out quick inet from any to <direct>\n"
                          "pass out quick frobnicate all\n";
  r = pfctl({"-a", ourAnchor, "-f", "-"}, bad);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), "stdin:3: syntax error\n" + notLoaded);
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, rules1);
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-t", "direct", "-T", "show"}).out, "   10.0.0.0/8\n");

  // A good one replaces rules and the tables it defines together.
  const std::string v2 = "table <direct> persist { 192.168.0.0/16 203.0.113.7 }\n"
                         "pass out quick inet from any to <direct> no state\n";
  // Table entries may be separated by spaces as well as commas. "no state" keeps pf from adding
  // flags and state to the rule.
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-f", "-"}, v2).status, 0);
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, "pass out quick inet from any to <direct> no state\n");
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-t", "direct", "-T", "show"}).out, "   192.168.0.0/16\n   203.0.113.7\n");

  // Flushed: gone, and nothing else is.
  r = pfctl({"-a", ourAnchor, "-F", "all"});
  EXPECT_EQ(r.status, 0);
  // Rules, nat and tables are reported one by one; the plural in "1 tables" is part of the
  // expected text.
  EXPECT_EQ(said(r), "rules cleared\nnat cleared\n1 tables deleted.\n");
  r = pfctl({"-a", ourAnchor, "-s", "rules"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(said(r), noRules);
  // The flushed anchor is removed from the kernel's state, not left there empty.
  EXPECT_EQ(pfState().rulesets.count(ourAnchor), 0u);
  // The main ruleset and the siblings under com.apple must come through the flush unchanged.
  EXPECT_EQ(pfctl({"-s", "rules"}).out, stockRules);
  EXPECT_EQ(pfctl({"-a", "com.apple", "-s", "rules"}).out,
            "anchor \"200.AirDrop/*\" all\nanchor \"250.ApplicationFirewall/*\" all\n");
  // Absent: still exit 0, with a complaint.
  r = pfctl({"-a", ourAnchor, "-F", "all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(said(r), "rules cleared\nnat cleared\npfctl: Anchor or Ruleset does not exist.\n");
}

// Every refused line is named; nothing of the file is loaded.
TEST_F(Simmac, PfctlSyntaxErrorsNameEachLine) {
  const std::string text = "pass out all\n"
                           "\n"
                           "pass out quick on en0 from any to 10.0.0.0/33\n"
                           "table <t> { 10.0.0.1 }\n"
                           "pass in proto tcp from any to any port 99999\n";
  Pfctl r = pfctl({"-a", ourAnchor, "-f", "-"}, text);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), "stdin:3: syntax error\nstdin:5: syntax error\n" + notLoaded);
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, "");
  // A file is named as given.
  std::string path = ::testing::TempDir() + "pfctl-bad.conf";
  { std::ofstream(path) << "pass\nblock drop in on\n"; }
  // The message starts with the path exactly as given on the command line, where input from "-" is
  // called stdin.
  r = pfctl({"-a", ourAnchor, "-f", path});
  EXPECT_EQ(said(r), path + ":2: syntax error\n" + notLoaded);
  r = pfctl({"-a", ourAnchor, "-f", "/nonexistent/pf.conf"});
  // A file that cannot be opened is reported by name, without the line about rules not loaded.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), "pfctl: /nonexistent/pf.conf: No such file or directory\n");
  std::remove(path.c_str());
}

// Others change the main ruleset: /etc/pf.conf keeps the anchor point, any
// other ruleset or a flush of it leaves our anchor loaded but not called.
TEST_F(Simmac, PfctlMainRulesetReloadsAndFlushes) {
  ASSERT_EQ(pfctl({"-a", ourAnchor, "-f", "-"}, varnokAnchor).status, 0);
  const std::string ours = pfctl({"-a", ourAnchor, "-s", "rules"}).out;
  // An empty listing here would make the later comparisons with ours hold for nothing.
  ASSERT_FALSE(ours.empty());

  Pfctl r = pfctl({"-f", "/etc/pf.conf"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Tested on the raw standard error: the warning has to come before anything else pfctl prints.
  EXPECT_EQ(r.err.rfind(mainWarning, 0), 0u) << r.err;
  EXPECT_EQ(pfctl({"-s", "rules"}).out, stockRules);
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, ours);

  // This ruleset has no anchor point, so our anchor stays listed but is no longer reached.
  r = pfctl({"-f", "-"}, "pass all\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pfctl({"-s", "rules"}).out, "pass all flags S/SA keep state\n");
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, ours);

  // Brings the anchor point back first, so the flush below is tried on the stock ruleset.
  ASSERT_EQ(pfctl({"-f", "/etc/pf.conf"}).status, 0);
  r = pfctl({"-F", "all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(said(r).find("rules cleared\nnat cleared\n"), std::string::npos) << r.err;
  EXPECT_EQ(pfctl({"-s", "rules"}).out, "");
  EXPECT_EQ(pfctl({"-s", "rules"}).out.find(hook), std::string::npos);
  // -F all without -a empties the main ruleset only; the anchors keep their rules, ours and
  // com.apple alike.
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).out, ours);
  EXPECT_EQ(pfctl({"-a", "com.apple", "-s", "rules"}).out,
            "anchor \"200.AirDrop/*\" all\nanchor \"250.ApplicationFirewall/*\" all\n");
}

TEST_F(Simmac, PfctlResetAndRebootLeaveTheBootState) {
  // Both ways back to the boot state must clear the same things, so each pass dirties the host
  // afresh and then takes one of them.
  for (bool reboot : {false, true}) {
    SCOPED_TRACE(reboot ? "reboot" : "reset");
    enableRef();
    // Fails because pf is on, but leaves the anonymous reference, so there is one of each kind to
    // clear.
    ASSERT_EQ(pfctl({"-e"}).status, 1);
    ASSERT_EQ(pfctl({"-a", ourAnchor, "-f", "-"}, varnokAnchor).status, 0);
    // A second anchor and a changed main ruleset make sure that more than our own anchor is put
    // back.
    ASSERT_EQ(pfctl({"-a", "com.apple/300.other", "-f", "-"}, "pass all\n").status, 0);
    ASSERT_EQ(pfctl({"-f", "-"}, "pass all\n").status, 0);
    if (reboot) {
      simmac::rebootHost();
    } else {
      simmac::resetHost({});
    }
    // A snapshot taken before the pfctl runs below, so nothing they do shows up in the loop over
    // the rulesets.
    simmac::PfState pf = pfState();
    EXPECT_FALSE(pf.enabled);
    EXPECT_FALSE(pf.anonymousRef);
    EXPECT_TRUE(pf.tokens.empty());
    EXPECT_EQ(pfctl({"-s", "References"}).out, "No pf starter references held\n");
    EXPECT_EQ(pfctl({"-s", "rules"}).out, stockRules);
    EXPECT_EQ(pfctl({"-a", ourAnchor, "-s", "rules"}).err.find(noRules) != std::string::npos, true);
    // Only the main ruleset, whose path is empty, and com.apple may have an entry; our anchor and
    // 300.other must be gone.
    for (const auto& [path, rs] : pf.rulesets) EXPECT_TRUE(path.empty() || path == "com.apple") << path;
  }
}

// A table replaced from a file: made when missing, then filled, in one swap.
TEST_F(Simmac, PfctlTableReplace) {
  std::string path = ::testing::TempDir() + "pfctl-table.txt";
  { std::ofstream(path) << "# addresses\n10.0.0.0/8\n198.51.100.7 203.0.113.0/24\n"; }
  Pfctl r = pfctl({"-a", ourAnchor, "-t", "direct", "-T", "replace", "-f", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The comment line is skipped and the last line holds two addresses, so three are added.
  EXPECT_EQ(said(r), "1 table created.\n3 addresses added.\n");
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-t", "direct", "-T", "show"}).out,
            "   10.0.0.0/8\n   198.51.100.7\n   203.0.113.0/24\n");
  { std::ofstream(path) << "10.0.0.0/8\n192.168.0.0/16\n"; }
  r = pfctl({"-a", ourAnchor, "-t", "direct", "-T", "replace", "-f", path});
  EXPECT_EQ(said(r), "1 addresses added.\n2 addresses deleted.\n");
  r = pfctl({"-a", ourAnchor, "-t", "direct", "-T", "replace", "-f", path});
  // Replacing a table with the same contents is no error.
  EXPECT_EQ(said(r), "no changes.\n");
  const std::vector<std::string> direct = {"-a", ourAnchor, "-t", "direct", "-T"};
  // Puts the common arguments in front of its own copy of the list and returns the messages only,
  // not standard output.
  auto table = [&](std::vector<std::string> more) {
    more.insert(more.begin(), direct.begin(), direct.end());
    return said(pfctl(more));
  };
  EXPECT_EQ(table({"add", "10.0.0.0/8", "172.16.0.0/12"}), "1/2 addresses added.\n");
  EXPECT_EQ(table({"delete", "10.0.0.0/8", "192.0.2.1"}), "1/2 addresses deleted.\n");
  // The entries of show go to standard output, so no message is expected here; the next check
  // reads them.
  EXPECT_EQ(table({"show"}), "");
  EXPECT_EQ(pfctl({"-a", ourAnchor, "-t", "direct", "-T", "show"}).out, "   172.16.0.0/12\n   192.168.0.0/16\n");
  EXPECT_EQ(table({"flush"}), "2 addresses deleted.\n");
  // flush empties the table and keeps it; kill removes the table itself.
  EXPECT_EQ(table({"kill"}), "1 table deleted.\n");
  // The anchor held nothing else: it is gone with its table.
  EXPECT_EQ(said(pfctl({"-a", ourAnchor, "-s", "rules"})), noRules);
  // A table of the main ruleset; one made by -T outlives a flush of rules.
  r = pfctl({"-t", "mine", "-T", "replace", "192.0.2.1", "2001:db8::/32"});
  // One table may hold IPv4 and IPv6 entries together.
  EXPECT_EQ(said(r), "1 table created.\n2 addresses added.\n");
  EXPECT_EQ(pfctl({"-t", "mine", "-T", "show"}).out, "   192.0.2.1\n   2001:db8::/32\n");
  EXPECT_EQ(pfctl({"-s", "Tables"}).out, "mine\n");
  r = pfctl({"-t", "absent", "-T", "show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(said(r), "pfctl: Table does not exist.\n");
  // An entry that cannot be read refuses the whole replace, and the old contents stay.
  r = pfctl({"-t", "mine", "-T", "replace", "not-an-address"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(pfctl({"-t", "mine", "-T", "show"}).out, "   192.0.2.1\n   2001:db8::/32\n");
  std::remove(path.c_str());
}

// The notice on standard error comes and goes between runs, so whoever reads pfctl's messages must
// cope with both.
TEST_F(Simmac, PfctlAltqNoticeInMostRunsNotAll) {
  int with = 0;
  const int runs = 12;
  for (int n = 0; n < runs; ++n) {
    Pfctl r = pfctl({"-s", "References"});
    EXPECT_EQ(r.status, 0);
    if (r.err.rfind(altq, 0) == 0) ++with;
    // Apart from the notice, this command says nothing on standard error.
    EXPECT_TRUE(r.err.empty() || r.err == altq) << r.err;
  }
  // More than 6 and fewer than 12 of the runs must show it.
  EXPECT_GT(with, runs / 2);
  EXPECT_LT(with, runs);
  EXPECT_EQ(pfctl({"-q", "-s", "References"}).err, "");
}

TEST_F(Simmac, PfctlNotRoot) {
  Pfctl r;
  // Permission bits do not stop root, so a test run by root has pfctl run under another uid
  // instead of closing the device.
  if (::geteuid() == 0) {
    r = pfctl({"-s", "info"}, "", 65534);
  } else {
    // The device is the builder's: it can shut itself out.
    ASSERT_EQ(::chmod(simmac::pfDevicePath().c_str(), 0), 0);
    // The mode is put back right after this run, before anything is checked, so later runs can
    // open the device again.
    r = pfctl({"-s", "info"});
    ::chmod(simmac::pfDevicePath().c_str(), 0600);
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pfctl: /dev/pf: Permission denied\n");
}

TEST_F(Simmac, PfctlUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    // With "" here, standard error has to begin with the usage itself.
    std::string first;  // the line before the usage, "" for none
  };
  // The rows with "" are words pfctl knows but cannot use together: -T without a table, -t without
  // a command, and an argument left over.
  const Case cases[] = {
      {{}, ""},
      {{"-Z"}, "pfctl: illegal option -- Z\n"},
      {{"-a"}, "pfctl: option requires an argument -- a\n"},
      {{"-s", "frob"}, "pfctl: Unknown show modifier 'frob'\n"},
      {{"-F", "frob"}, "pfctl: Unknown flush modifier 'frob'\n"},
      {{"-T", "show"}, ""},
      {{"-t", "x"}, ""},
      {{"-s", "rules", "extra"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    Pfctl r = pfctl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Matches the start only: the rest of the usage text is not held fixed.
    EXPECT_EQ(r.err.rfind(c.first + "usage: pfctl ", 0), 0u) << r.err;
  }
}

// The helper's runs, each in the log as the helper made it; standard input
// of a load is kept.
TEST_F(Simmac, PfctlRunsAreLoggedAndFaultable) {
  ASSERT_EQ(pfctl({"-a", ourAnchor, "-f", "-"}, varnokAnchor).status, 0);
  auto log = simmac::readLog();
  // Fatal, because back() on an empty log is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().at("name"), "pfctl");
  EXPECT_EQ(log.back().at("stdin"), varnokAnchor);

  simmac::Fault f;
  f.program = "pfctl";
  // The fault applies to pfctl runs with these arguments, so the load above would not have met it.
  f.args = {"-E"};
  f.refuse = "DIOCSTARTREF: Cannot allocate memory";
  simmac::addFault(f);
  Pfctl r = pfctl({"-E"});
  EXPECT_EQ(r.status, 1);
  // The refusal text is printed after the program's name, as pfctl words its own errors.
  EXPECT_EQ(r.err, "pfctl: DIOCSTARTREF: Cannot allocate memory\n");
  // The refused run must leave no trace in pf: it is stopped before it takes a reference.
  EXPECT_FALSE(pfState().enabled);
  // The log entry names the fault that hit the run by its number; the one added here is 0.
  EXPECT_EQ(simmac::readLog().back().at("fault"), 0);
}

}  // namespace

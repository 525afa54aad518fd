// The kill switch on the simulated Mac: what pf lets out while connected, the
// block that outlives a lost tunnel until the app disconnects, pf kept in force
// against other programs, and pf left exactly as it was for everyone else.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"
#include "simmac/pf_eval.h"

namespace e2e {
namespace {

const std::vector<std::string> direct = {"10.0.0.0/8", "198.51.100.0/24"};
// The same code comes with state "connected" when the switch returns later in a session, so the
// two messages are not equal.
const Status killSwitchOn{"preparing", "KILL_SWITCH_ON"};
const Status tunnelLost{"blocked", "TUNNEL_LOST"};

std::vector<Status> upToConnectedWithKillSwitch() {
  std::vector<Status> expected = upToConnected;
  // Goes right behind interfaceCreated, which must be in upToConnected: if find returned end(),
  // the + 1 would step past it.
  expected.insert(std::find(expected.begin(), expected.end(), interfaceCreated) + 1, killSwitchOn);
  return expected;
}

struct Probe {
  const char* what;
  simmac::Packet packet;
  bool passes;
};

// Source address and source port keep their defaults; a probe that depends on them sets them
// afterwards.
simmac::Packet packet(const char* proto, const char* to, int port, uint32_t uid, const char* on) {
  simmac::Packet p;
  p.proto = proto;
  p.to = to;
  p.port = port;
  p.uid = uid;
  p.on = on;
  return p;
}

// The simulated en0 has no IPv6 address of its own: the packet names its source.
simmac::Packet v6(const char* on) {
  simmac::Packet p = packet("tcp", "2001:db8::1", 443, 501, on);
  p.from = "2001:db8:1::10";
  return p;
}

bool passes(const simmac::Packet& p) {
  auto verdict = simmac::pfVerdict(p);
  // Without this, a packet that could not be evaluated might pass for one that was blocked.
  EXPECT_EQ(verdict.error, "");
  return verdict.pass;
}

void expectVerdicts(const std::vector<Probe>& probes) {
  for (const auto& probe : probes) EXPECT_EQ(passes(probe.packet), probe.passes) << probe.what;
}

// A user's query to a public resolver, outside the tunnel.
const simmac::Packet leakedQuery = packet("udp", "8.8.8.8", 53, 501, "en0");

// Runs pfctl as another program on the Mac would.
void otherPfctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {simmac::toolPath("pfctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  // The -1 makes the assertion below fail if runTool sets no status.
  int status = -1;
  runTool(argv, &status);
  ASSERT_TRUE(status == 0 || status == 1) << status;
}

// Starts one helper per test and keeps the host state to compare with. The helper is a member, so
// it is already running when SetUp resets the host; its request goes out only later, from
// connect() or the test itself.
class KillSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    before = snapshot();
  }

  void connect(bool allowLan = false) {
    ASSERT_TRUE(helper.greeted());
    helper.send(killSwitchLine(normalProfile, direct, allowLan));
    // Comparing the whole list also pins the order: the switch must be on before "connected" is
    // reported.
    ASSERT_EQ(helper.until(connected), upToConnectedWithKillSwitch());
  }

  void disconnect() {
    // An empty line is enough to disconnect. rest() reads to the end of the stream, so the
    // comparison also rules out further messages, and wait() makes sure the session's process has
    // ended before a test looks at the host.
    helper.send("\n");
    EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
    EXPECT_EQ(helper.wait(), 0);
  }

  HostSnapshot before;
  HelperRun helper;
};

TEST_F(KillSwitch, WhileConnectedNothingLeavesOutsideTheTunnelButWhatTheSessionAllows) {
  connect();
  expectVerdicts({
      {"a user's DNS query outside the tunnel", leakedQuery, false},
      {"the same through the tunnel", packet("udp", "8.8.8.8", 53, 501, "utun0"), false},
      {"a query to the profile's server through the tunnel", packet("udp", "10.8.0.1", 53, 501, "utun0"), true},
      {"DNS over TLS to it", packet("tcp", "10.8.0.1", 853, 501, "utun0"), true},
      {"and to it outside the tunnel", packet("udp", "10.8.0.1", 53, 501, "en0"), false},
      {"a user's packet to the server", packet("udp", "203.0.113.7", 51820, 501, "en0"), false},
      {"the engine's (root's)", packet("udp", "203.0.113.7", 51820, 0, "en0"), true},
      {"a direct prefix", packet("tcp", "10.1.2.3", 443, 501, "en0"), true},
      {"the other direct prefix", packet("udp", "198.51.100.9", 443, 501, "en0"), true},
      {"any other address outside the tunnel", packet("tcp", "93.184.216.34", 443, 501, "en0"), false},
      {"IPv6 outside the tunnel", v6("en0"), false},
      {"anything through the tunnel", packet("tcp", "93.184.216.34", 443, 501, "utun0"), true},
      {"IPv6 through the tunnel", v6("utun0"), true},
      {"the local network", packet("tcp", "192.168.1.10", 445, 501, "en0"), false},
  });
  simmac::Packet dhcp = packet("udp", "255.255.255.255", 67, 0, "en0");
  // A DHCP client sends from port 68 to port 67.
  dhcp.sport = 68;
  EXPECT_TRUE(passes(dhcp)) << "DHCP";
  disconnect();
  expectHostRestored(before);
}

TEST_F(KillSwitch, TheLocalNetworkPassesOnlyWhenAllowed) {
  connect(true);
  expectVerdicts({
      {"a host of the local network", packet("tcp", "192.168.1.10", 445, 501, "en0"), true},
      {"a link-local address", packet("udp", "169.254.3.4", 5353, 501, "en0"), true},
      {"still not a public address", packet("tcp", "93.184.216.34", 443, 501, "en0"), false},
      {"still no DNS outside the tunnel", packet("udp", "192.168.1.1", 53, 501, "en0"), false},
  });
  disconnect();
  expectHostRestored(before);
}

TEST_F(KillSwitch, ATunnelLostKeepsTheMacBlockedUntilTheAppDisconnects) {
  connect();
  pid_t engine = -1;
  {
    // The lock lives in a block of its own, so it is released before the engine is killed and
    // before snapshot() takes it again.
    auto lock = simmac::lockHost();
    for (const auto& i : simmac::loadState().interfaces) {
      if (i.enginePid > 0) engine = i.enginePid;
    }
  }
  // Guards the kill below: with -1 it would signal every process the test may signal.
  ASSERT_GT(engine, 0);
  ::kill(engine, SIGKILL);
  EXPECT_EQ(helper.until(tunnelLost), (std::vector<Status>{cleanupStarted, tunnelLost}));
  // Routes and DNS are undone; only DHCP, neighbour discovery and loopback pass.
  HostSnapshot blocked = snapshot();
  // Routes and DNS are compared one by one, since pf still holds the block and a whole snapshot
  // would differ.
  EXPECT_EQ(blocked.routes, before.routes);
  EXPECT_EQ(blocked.dns, before.dns);
  simmac::Packet dhcp = packet("udp", "255.255.255.255", 67, 0, "en0");
  dhcp.sport = 68;
  // The last two rows passed while connected: the exceptions for direct prefixes and for the
  // engine end with the tunnel.
  expectVerdicts({
      {"DHCP", dhcp, true},
      {"loopback", packet("tcp", "127.0.0.1", 8080, 501, "lo0"), true},
      {"a DNS query", leakedQuery, false},
      {"a direct prefix", packet("tcp", "10.1.2.3", 443, 501, "en0"), false},
      {"the server, even for root", packet("udp", "203.0.113.7", 51820, 0, "en0"), false},
  });
  // Nothing more until the app disconnects, however long it waits.
  EXPECT_FALSE(helper.next(1s).has_value());
  EXPECT_FALSE(passes(leakedQuery));
  disconnect();
  expectHostRestored(before);
}

// Another program has pf running with an anchor of its own: it all stays.
TEST_F(KillSwitch, PfIsLeftAsItWasForEveryoneElse) {
  const std::string theirs = systemRoot() + "/.simmac/their-anchor.conf";
  { std::ofstream(theirs) << "pass quick on en0 proto tcp from any to any port 22 label \"theirs\"\n"; }
  // -E turns pf on and takes a reference of its own, so pf has to stay enabled when the helper
  // gives up its reference.
  otherPfctl({"-E"});
  otherPfctl({"-a", "com.apple/300.theirs", "-f", theirs});
  const HostSnapshot withTheirs = snapshot();
  // If the setup above had changed nothing, the final comparison with withTheirs would prove
  // nothing.
  ASSERT_NE(withTheirs, before);
  connect();
  EXPECT_FALSE(passes(leakedQuery));
  disconnect();
  expectHostRestored(withTheirs);
  // pf is still enabled here, so the query passing shows that the helper's rules are gone, not
  // that pf is off.
  EXPECT_TRUE(passes(leakedQuery));
}

TEST_F(KillSwitch, BlockedAgainSoonAfterAnotherProgramTurnsPfOff) {
  connect();
  otherPfctl({"-d"});
  // Shows that -d really opened a gap, so the block seen next must have been set up again.
  EXPECT_TRUE(passes(leakedQuery));
  EXPECT_TRUE(eventually([] { return !passes(leakedQuery); }, 20s));
  // Taken anew without a word to the app: it never stopped being in force for long.
  EXPECT_FALSE(helper.next(100ms).has_value());
  disconnect();
  expectHostRestored(before);
}

TEST_F(KillSwitch, TheAppIsToldWhileAnotherMainRulesetLeavesOutTheAnchorPoint) {
  connect();
  const std::string theirs = systemRoot() + "/.simmac/their-main.conf";
  { std::ofstream(theirs) << "pass all\n"; }
  // Loading a main ruleset with -f replaces the old one. This one has no anchor line, so rules
  // inside anchors are no longer evaluated, even though pf stays enabled.
  otherPfctl({"-f", theirs});
  EXPECT_TRUE(passes(leakedQuery));
  // The state remains "connected" because the tunnel itself is still up; only the code tells of
  // the switch.
  EXPECT_EQ(helper.next(20s), (Status{"connected", "KILL_SWITCH_OFF"}));
  otherPfctl({"-f", "/etc/pf.conf"});
  EXPECT_EQ(helper.next(20s), (Status{"connected", "KILL_SWITCH_ON"}));
  EXPECT_FALSE(passes(leakedQuery));
  disconnect();
  expectHostRestored(before);
}

TEST_F(KillSwitch, WithoutTheAnchorPointNoTunnelStarts) {
  const std::string theirs = systemRoot() + "/.simmac/their-main.conf";
  { std::ofstream(theirs) << "pass all\n"; }
  otherPfctl({"-f", theirs});
  // Taken after the foreign ruleset is loaded, so the helper is held to leaving that ruleset in
  // place.
  const HostSnapshot withTheirs = snapshot();
  ASSERT_TRUE(helper.greeted());
  helper.send(killSwitchLine(normalProfile, direct));
  // The failure comes right after interfaceCreated, where KILL_SWITCH_ON would otherwise follow,
  // and the tunnel is taken down without "connected" ever being sent.
  EXPECT_EQ(helper.rest(), (std::vector<Status>{validated, engineStarting, interfaceCreated, cleanupStarted,
                                                error("TUNNEL_START_FAILED")}));
  EXPECT_EQ(helper.wait(), 1);
  expectHostRestored(withTheirs);
}

TEST_F(KillSwitch, AQuietNetworkCostsAFewShortToolRuns) {
  connect();
  // The monitor's start marks the beginning of the quiet phase; counting earlier would include the
  // session's own setup.
  ASSERT_TRUE(eventually([] { return !monitorRuns().empty(); }, 5s));
  std::this_thread::sleep_for(1s);  // the first look at the network once the monitor runs
  const std::size_t from = toolInvocations().size();
  std::this_thread::sleep_for(10s);
  // The engine and the monitor are not in this count. With 40 invocations before the ten seconds,
  // 45 after them pass and 46 fail.
  EXPECT_LE(toolInvocations().size() - from, 5u);
  disconnect();
  expectHostRestored(before);
}

}  // namespace
}  // namespace e2e

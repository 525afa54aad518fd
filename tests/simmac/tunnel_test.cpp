/*
 * Checks how a simulated Mac host handles tunnel engines, reboots, tunnel configuration and
 * connectivity probes. The tests start an Engine, confirm the utun name it announces, change the
 * host by running simulated commands, and read the outcome back with state(). Each State held in a
 * variable is a snapshot, so it has to be fetched again after a change. Where a test resets the
 * host, it does so before starting the engine, because the number of system tunnels decides which
 * utun number comes next. Engines end through Child::stop, which clears the pid once the process
 * is reaped, so the destructor has nothing left to kill.
 */
#include "fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

using namespace simtest;

namespace {

// Shared valid input: one [Interface] and one [Peer] section, the peer with a public key. Tests
// compare the stored configuration with this exact text, so spacing and line order count too.
const std::string config =
    "[Interface]\nPrivateKey = aGVsbG8=\nJc = 4\nH1 = 1-9\nI1 = <b 0x01>\n"
    "[Peer]\nPublicKey = d29ybGQ=\nEndpoint = 203.0.113.7:443\nAllowedIPs = 0.0.0.0/0, ::/0\n";

// The order and values of these 15 arguments matter: the curl test below expects status 2 when two
// of them trade places or one more follows.
std::vector<std::string> curlArgs(const std::string& iface, const std::string& url) {
  return {"-4", "--noproxy", "*", "--interface", iface, "--connect-timeout", "3", "--max-time", "4",
          "--silent", "--output", "/dev/null", "--write-out", "%{http_code}", url};
}

// The text travels over the child's standard input and awg reads it by the path /dev/stdin, so no
// temporary file is needed.
Result setconf(const std::string& iface, const std::string& text) {
  Options opt;
  opt.input = text;
  return tool("awg", {"setconf", iface, "/dev/stdin"}, opt);
}

TEST_F(Simmac, EngineAnnouncesTheNextTunnelAndCleansUpOnSigterm) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 3;
  simmac::resetHost(opts);
  Engine engine("engine");
  ASSERT_EQ(engine.name(), "utun3\n");
  simmac::State s = state();
  const simmac::Interface* tun = simmac::findInterface(s, "utun3");
  ASSERT_NE(tun, nullptr);
  EXPECT_EQ(tun->enginePid, engine.child.pid);
  EXPECT_FALSE(tun->up);

  play({
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun3"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "8000::/1", "-interface", "utun3"}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
  });
  // stop returns nullopt on a timeout, which does not equal 0, so this demands a clean exit within
  // five seconds.
  ASSERT_EQ(engine.child.stop(SIGTERM, std::chrono::seconds(5)), 0);
  simmac::State after = state();
  EXPECT_EQ(simmac::findInterface(after, "utun3"), nullptr);
  EXPECT_NE(simmac::findInterface(after, "utun2"), nullptr);
  EXPECT_EQ(simmac::findRoute(after, "0.0.0.0/1"), -1);
  EXPECT_EQ(simmac::findRoute(after, "8000::/1"), -1);
  // findRoute gives -1 for no match, so zero or more means the route was found.
  EXPECT_GE(simmac::findRoute(after, "10.0.0.0/8"), 0);
}

// SIGKILL cannot be caught, so here the engine has no chance to clean up after itself, yet the
// outcome must match that of an orderly stop.
TEST_F(Simmac, AnEngineThatDiesTakesItsTunnelAndItsRoutesAlong) {
  Engine engine("engine");
  ASSERT_EQ(engine.name(), "utun0\n");
  play({
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
  });
  // A death by signal is reported as 128 plus its number, here 128 + 9 = 137.
  ASSERT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  play({{"route", {"-n", "get", "0.0.0.0"}, 0, "destination: default"}});
  simmac::State after = state();
  EXPECT_EQ(simmac::findInterface(after, "utun0"), nullptr);
  EXPECT_EQ(simmac::findRoute(after, "0.0.0.0/1"), -1);
  EXPECT_GE(simmac::findRoute(after, "10.0.0.0/8"), 0);
}

TEST_F(Simmac, ARebootKeepsOnlyTheBaselineAndTheServicesDns) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  // Taken before the engine starts, so it holds the baseline with its single system tunnel and
  // nothing the test adds.
  const simmac::State fresh = state();
  Engine engine("engine");
  ASSERT_EQ(engine.name(), "utun1\n");
  play({
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "delete", "-net", "127.0.0.0/8"}, 0, ""},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "10.8.0.1"}, 0, ""},
  });
  // A leftover run directory with a file in it, to show that the reboot empties /private/var/run
  // recursively.
  const std::string leftover = simmac::rootDir() + "/private/var/run/varnok-7";
  std::filesystem::create_directories(leftover);
  std::ofstream(leftover + "/interface") << "utun1\n";

  simmac::rebootHost();
  // The process has not been reaped yet, so its pid cannot have been reused and the SIGTERM cannot
  // reach a stranger.
  EXPECT_NE(engine.child.stop(SIGTERM, std::chrono::seconds(5)), 0);  // it was ended by the reboot
  simmac::State after = state();
  std::vector<std::string> names, dests, freshNames, freshDests;
  for (const auto& i : after.interfaces) names.push_back(i.name);
  for (const auto& i : fresh.interfaces) freshNames.push_back(i.name);
  for (const auto& r : after.routes) dests.push_back(r.dest);
  for (const auto& r : fresh.routes) freshDests.push_back(r.dest);
  EXPECT_EQ(names, freshNames);
  // A baseline route deleted before the restart stays deleted: the reboot only takes away.
  freshDests.erase(std::find(freshDests.begin(), freshDests.end(), "127.0.0.0/8"));
  EXPECT_EQ(dests, freshDests);
  EXPECT_EQ(simmac::findService(after, "Wi-Fi")->dns, std::vector<std::string>{"10.8.0.1"});
  EXPECT_TRUE(std::filesystem::is_empty(simmac::rootDir() + "/private/var/run"));
}

// A random UUID and a newline, as Linux's boot_id.
bool isBootId(const std::string& text) {
  // 36 characters plus the newline make 37. The size is tested first, which keeps back() and
  // text[14] within bounds for short or empty text. Index 14 opens the third group, where a random
  // UUID carries its version digit 4.
  if (text.size() != 37 || text.back() != '\n' || text[14] != '4') return false;
  for (size_t n = 0; n < 36; ++n) {
    bool dash = n == 8 || n == 13 || n == 18 || n == 23;
    // Dashes belong at 8, 13, 18 and 23, from group lengths 8-4-4-4-12; every other position must
    // be a lowercase hex digit.
    if (dash ? text[n] != '-' : std::string("0123456789abcdef").find(text[n]) == std::string::npos) return false;
  }
  return true;
}

// Returns 0 when stat fails, which equals none of the modes expected below, so a missing path
// fails the check. The mask keeps the setuid, setgid and sticky bits, so a stray one shows up as
// well.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Simmac, ARebootEndsEverySimulatedProgramAndChangesTheBootId) {
  const std::string first = slurp(simmac::bootIdPath());
  EXPECT_TRUE(isBootId(first)) << first;
  EXPECT_EQ(modeOf(simmac::bootIdPath()), 0444u);
  for (const char* dir : {"/proc", "/proc/sys", "/proc/sys/kernel", "/proc/sys/kernel/random"})
    EXPECT_EQ(modeOf(simmac::rootDir() + dir), 0755u) << dir;
  // A reset is a fresh machine: a new boot.
  simmac::resetHost({});
  const std::string beforeReboot = slurp(simmac::bootIdPath());
  EXPECT_TRUE(isBootId(beforeReboot));
  EXPECT_NE(beforeReboot, first);

  Result r = run(SIMCTL, {"fault", R"({"program":"curl","hang":true})"});
  ASSERT_EQ(r.status, 0) << r.output;
  Options background;
  background.waitForExit = false;
  // With waitForExit off, run puts the pid in status, and Child takes over killing and reaping it.
  Child hung(run(simmac::toolPath("curl"), {"-4"}, background).status);
  Child bystander(run("/bin/sleep", {"60"}, background).status);
  Engine engine("reboot");
  ASSERT_EQ(engine.name(), "utun0\n");
  Monitor monitor;
  ASSERT_TRUE(monitor.started());
  // The hung curl has logged its run, so it hangs by now.
  for (int n = 0; n < 500 && simmac::readLog().size() < 3; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  r = run(SIMCTL, {"reboot"});
  ASSERT_EQ(r.status, 0) << r.output;
  // Killed by the reboot, not by anyone here; reaped, they are no longer the test's to end.
  for (pid_t* pid : {&hung.pid, &monitor.child.pid, &engine.child.pid}) {
    auto status = waitFor(*pid, std::chrono::seconds(5));
    EXPECT_EQ(status, 128 + SIGKILL);
    // Writes through the pointer into the owning Child; otherwise its destructor would signal a
    // pid the system may have given to another process.
    if (status) *pid = -1;
  }
  // nullopt means the sleep is still running after 200 ms. Its Child ends it when the test
  // returns.
  EXPECT_FALSE(waitFor(bystander.pid, std::chrono::milliseconds(200)));  // not one of the Mac's programs

  const std::string afterReboot = slurp(simmac::bootIdPath());
  EXPECT_TRUE(isBootId(afterReboot)) << afterReboot;
  EXPECT_NE(afterReboot, beforeReboot);
  EXPECT_EQ(modeOf(simmac::bootIdPath()), 0444u);
}

TEST_F(Simmac, AwgSetconfStoresTheConfigurationForARunningEngine) {
  Engine engine("awg");
  ASSERT_EQ(engine.name(), "utun0\n");
  struct Case {
    std::string iface;
    std::string text;
    int status;
    std::string output;
  };
  // The output column is a fragment to be found in the message, not the whole of it.
  const Case refused[] = {
      {"utun5", config, 1, "No such device"},
      {"en0", config, 1, "No such device"},
      {"utun0", "[Peer]\nPublicKey = d29ybGQ=\n", 1, "Line unrecognized: `[Peer]'"},
      {"utun0", "[Interface]\nPrivateKey = aGVsbG8=\n", 1, "no [Peer]"},
      // The keys that only the profile knows must never reach the engine.
      {"utun0", "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nPublicKey = d29ybGQ=\n", 1, "Line unrecognized: `Address"},
      {"utun0", "[Interface]\n[Peer]\nPublicKey = d29ybGQ=\nDNS = 1.1.1.1\n", 1, "Line unrecognized: `DNS"},
      {"utun0", "[Interface]\n[Peer]\nEndpoint = 1.2.3.4:5\n", 1, "missing a public key"},
      {"utun0", "[Interface]\nPrivateKey\n[Peer]\nPublicKey = d29ybGQ=\n", 1, "Line unrecognized"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    Result r = setconf(c.iface, c.text);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
  // None of the refused texts may have left a configuration behind, not even in part.
  EXPECT_FALSE(simmac::findInterface(state(), "utun0")->config);

  Result ok = setconf("utun0", config);
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(simmac::findInterface(state(), "utun0")->config, config);

  Result usage = tool("awg", {"setconf", "utun0"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_NE(usage.output.find("Usage: awg setconf"), std::string::npos);
}

// utun0 exists here as a system tunnel but has no engine, so the refusal differs from the one for
// an unknown device.
TEST_F(Simmac, AwgSetconfRefusesAnInterfaceWhoseEngineIsGone) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  Result r = setconf("utun0", config);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("no running engine"), std::string::npos) << r.output;

  // A killed engine takes its interface along, as on macOS.
  Engine engine("killed");
  ASSERT_EQ(engine.name(), "utun1\n");
  ASSERT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  EXPECT_EQ(simmac::findInterface(state(), "utun1"), nullptr);
  EXPECT_EQ(setconf("utun1", config).status, 1);
}

TEST_F(Simmac, CurlAnswers204OnlyThroughAConfiguredCoveredTunnel) {
  const std::string url = "https://connectivitycheck.gstatic.com/generate_204";
  Engine engine("curl");
  ASSERT_EQ(engine.name(), "utun0\n");
  // Runs the same probe at every stage. Curl exits with 28 on a timeout and prints 000 when no
  // HTTP response arrived.
  auto check = [&](int status, const std::string& output) {
    Result r = tool("curl", curlArgs("utun0", url));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.output, output);
  };
  // Each step supplies one more of the conditions; only the last one passes.
  check(28, "000");
  ASSERT_EQ(setconf("utun0", config).status, 0);
  check(28, "000");
  play({{"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "mtu", "1280", "up"}, 0, ""}});
  check(28, "000");
  play({{"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""}});
  check(28, "000");
  play({{"route", {"-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", "utun0"}, 0, ""}});
  check(0, "204");
  // The tunnel is complete by now, but the answer depends on the interface named in the command.
  EXPECT_EQ(tool("curl", curlArgs("en0", url)).output, "000");
  EXPECT_EQ(tool("curl", curlArgs("utun7", url)).output, "000");

  // Not the connectivity-check command line: refused before anything is looked at.
  std::vector<std::vector<std::string>> wrong = {
      curlArgs("utun0", "http://connectivitycheck.gstatic.com/generate_204"),
      curlArgs("utun0", "https://connectivitycheck.gstatic.com/generate_200"),
      curlArgs("utun0", "https:///generate_204"),
      curlArgs("utun0", "https://www.gstatic.com/generate_204?x"),
      {"-4", "--interface", "utun0", url},
      {},
  };
  auto swapped = curlArgs("utun0", url);
  // Indexes 6 and 8 hold the two timeouts, so this yields a connect timeout of 4 and a total of 3.
  std::swap(swapped[6], swapped[8]);
  wrong.push_back(swapped);
  auto longer = curlArgs("utun0", url);
  longer.push_back(url);
  wrong.push_back(longer);
  for (const auto& args : wrong) {
    Result r = tool("curl", args);
    EXPECT_EQ(r.status, 2) << r.output;
  }

  // Ending the engine must undo the success: the identical command times out again.
  ASSERT_EQ(engine.child.stop(SIGTERM, std::chrono::seconds(5)), 0);
  check(28, "000");
}

}  // namespace

// A helper that dies in the middle of a session, an engine that dies under a
// connected session, a Mac that restarts: the host comes back as it was before
// the first session, and the next session works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"

namespace e2e {
namespace {

// Direct routes that a bare network address would not ask macOS about (it
// guesses /16, /16, /24 and /8 for them), and an overlapping pair.
const std::vector<std::string> awkwardRoutes = {"172.16.0.0/12", "176.96.0.0/14", "194.58.8.0/21",
                                                "91.0.0.0/10",   "95.24.0.0/16",  "95.24.0.0/13"};
const std::string normalRequest = requestLine(normalProfile, false, "ru", awkwardRoutes);
const std::string probeRequest = requestLine(probeProfile, true, "ru", awkwardRoutes);
const std::string killSwitchRequest = killSwitchLine(normalProfile, awkwardRoutes);

// The Mac of these tests: a scoped DNS server on the first service, which is
// listed before another with servers of its own, and a disabled one.
void resetCrashHost() {
  simmac::ResetOptions options;
  options.services = {{"Wi-Fi", true, {"fe80::1%en0", "192.168.1.1"}},
                      {"Thunderbolt Ethernet", true, {"9.9.9.9"}},
                      {"Bluetooth PAN", false, {"10.0.0.53"}}};
  simmac::resetHost(options);
}

enum class Crash { helper, helperAndEngine, helperAndWatchdog, reboot };

const char* name(Crash crash) {
  switch (crash) {
    case Crash::helper: return "the helper's process group killed, as launchd ends a job";
    case Crash::helperAndEngine: return "helper and engine killed";
    case Crash::helperAndWatchdog: return "helper and its watchdog killed";
    case Crash::reboot: return "everything killed, then the Mac restarted";
  }
  return "";
}

pid_t enginePid() {
  auto lock = simmac::lockHost();
  for (const auto& i : simmac::loadState().interfaces) {
    if (i.enginePid > 0) return i.enginePid;
  }
  return -1;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Drives a session until its k-th tool run has started (that run hangs or is
// delayed by a fault rule) or, with k == 0, until it is connected. A connected
// session is asked to disconnect, so that k can reach into its undo run.
bool driveTo(HelperRun& helper, const std::string& request, std::size_t k) {
  if (!helper.greeted()) return false;
  helper.send(request);
  auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < giveUp) {
    if (k > 0 && toolInvocations().size() >= k) return true;
    auto status = helper.next(20ms);
    if (status && *status == connected) {
      if (k == 0) return true;
      helper.send("\n");
    }
  }
  return false;
}


// Kills the way asked, at once. What the helper started is left to the
// helper's own recovery: a hung or delayed tool, the engine.
void crash(HelperRun& helper, Crash how) {
  const pid_t engine = enginePid();
  const pid_t watchdog = watchdogOf(helper.pid());
  ASSERT_GT(watchdog, 0);
  switch (how) {
    case Crash::helper: ::kill(-helper.pid(), SIGKILL); break;
    case Crash::helperAndEngine:
      if (engine > 0) ::kill(engine, SIGKILL);  // none yet at the first runs
      helper.signal(SIGKILL);
      break;
    case Crash::helperAndWatchdog:
    case Crash::reboot:
      ::kill(watchdog, SIGKILL);
      helper.signal(SIGKILL);
      break;
  }
  helper.wait();
  if (how == Crash::helperAndWatchdog || how == Crash::reboot) {
    ASSERT_TRUE(waitFor([&] { return !isAlive(watchdog); }));
  }
  if (how == Crash::reboot) simmac::rebootHost();
}

void expectNoProfileServers() {
  for (const auto& line : snapshot().dns) {
    EXPECT_EQ(line.find("10.8.0.1"), std::string::npos) << line;
  }
}

void expectCleanSession(const std::string& request, bool probe) {
  auto next = runSession(request);
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  const Status last = probe ? cleanupStarted : disconnected;
  EXPECT_FALSE(next.messages.empty() || next.messages.back() != last) << describe(next.messages);
}

// Kills a session at every tool run it makes (the run hangs, or with `delay`
// is held back and then completes) in the given way, and checks that nothing
// is left: the watchdog restores the Mac when it lives, the next start does
// otherwise, and that next session connects.
void crashSweep(const std::string& request, bool probe, Crash how, bool delay = false) {
  resetCrashHost();
  const HostSnapshot before = snapshot();
  auto clean = runSession(request);
  ASSERT_EQ(clean.exitStatus, 0) << describe(clean.messages);
  const std::size_t runs = toolInvocations().size();
  ASSERT_GT(runs, 5u);

  // k == 0: killed while connected and waiting (a probe never waits).
  for (std::size_t k = probe ? 1 : 0; k <= runs; ++k) {
    SCOPED_TRACE(std::string(name(how)) + " at tool run " + std::to_string(k) + (delay ? " (delayed)" : " (hung)"));
    resetCrashHost();
    if (k > 0) {
      addFault(R"({"program":"*",)" + std::string(delay ? R"("delay_ms":300)" : R"("hang":true)") +
               R"(,"nth":)" + std::to_string(k) + "}");
    }
    {
      HelperRun helper;
      ASSERT_TRUE(driveTo(helper, request, k));
      crash(helper, how);
    }
    clearFaults();
    if (how == Crash::helper || how == Crash::helperAndEngine) {
      // The watchdog holds the lock until its replay is over.
      ASSERT_TRUE(waitFor(lockIsFree));
      EXPECT_EQ(snapshot(), before) << describe(snapshot());
      EXPECT_EQ(runningEngines(), 0);
      EXPECT_EQ(runningTools(), 0);
      EXPECT_TRUE(runtimeDirs().empty());
    }
    expectCleanSession(request, probe);
    expectHostRestored(before);
    EXPECT_EQ(runningTools(), 0);
    expectNoProfileServers();
  }
}

// Every tool run of a normal session with awkward direct routes and two
// enabled services, and of a probe session, for each way of dying.
TEST(CrashSweep, NormalSessionHelperKilled) { crashSweep(normalRequest, false, Crash::helper); }
TEST(CrashSweep, NormalSessionHelperAndEngineKilled) { crashSweep(normalRequest, false, Crash::helperAndEngine); }
TEST(CrashSweep, NormalSessionHelperAndWatchdogKilled) {
  crashSweep(normalRequest, false, Crash::helperAndWatchdog);
}
TEST(CrashSweep, NormalSessionThenRestart) { crashSweep(normalRequest, false, Crash::reboot); }
TEST(CrashSweep, ProbeSessionHelperKilled) { crashSweep(probeRequest, true, Crash::helper); }
TEST(CrashSweep, ProbeSessionHelperAndEngineKilled) { crashSweep(probeRequest, true, Crash::helperAndEngine); }
TEST(CrashSweep, ProbeSessionHelperAndWatchdogKilled) { crashSweep(probeRequest, true, Crash::helperAndWatchdog); }
TEST(CrashSweep, ProbeSessionThenRestart) { crashSweep(probeRequest, true, Crash::reboot); }
// A tool the dead helper started completes its change after the kill: the
// watchdog ends it before it judges anything, or the next start undoes it.
TEST(CrashSweep, NormalSessionToolsThatCompleteAfterTheKill) {
  crashSweep(normalRequest, false, Crash::helper, true);
  crashSweep(normalRequest, false, Crash::helperAndWatchdog, true);
}
// With the kill switch: pf as before too (the snapshot holds it), whoever
// undoes the session; a "pfctl -E" that completes after the kill is found by
// the pfctl that ran it.
TEST(CrashSweep, KillSwitchSessionHelperKilled) { crashSweep(killSwitchRequest, false, Crash::helper); }
TEST(CrashSweep, KillSwitchSessionHelperAndEngineKilled) {
  crashSweep(killSwitchRequest, false, Crash::helperAndEngine);
}
TEST(CrashSweep, KillSwitchSessionHelperAndWatchdogKilled) {
  crashSweep(killSwitchRequest, false, Crash::helperAndWatchdog);
}
TEST(CrashSweep, KillSwitchSessionThenRestart) { crashSweep(killSwitchRequest, false, Crash::reboot); }
TEST(CrashSweep, KillSwitchSessionToolsThatCompleteAfterTheKill) {
  crashSweep(killSwitchRequest, false, Crash::helper, true);
  crashSweep(killSwitchRequest, false, Crash::helperAndWatchdog, true);
}

// Leaves the Mac as a session killed at run `k` together with its watchdog
// left it: changed, with a journal for the next start.
void strandAt(std::size_t k) {
  addFault(R"({"program":"*","hang":true,"nth":)" + std::to_string(k) + "}");
  HelperRun helper;
  ASSERT_TRUE(driveTo(helper, normalRequest, k));
  crash(helper, Crash::reboot);
  clearFaults();
}

std::size_t strandedDnsRun() {
  auto runs = toolInvocations();
  for (std::size_t n = 0; n < runs.size(); ++n) {
    if (runs[n].at("name") == "curl") return n + 1;
  }
  return 0;
}

TEST(Crash, AKilledReplayIsFinishedByTheNextStart) {
  resetCrashHost();
  const HostSnapshot before = snapshot();
  ASSERT_EQ(runSession(normalRequest).exitStatus, 0);
  const std::size_t k = strandedDnsRun();  // every change made, the check under way
  ASSERT_GT(k, 0u);

  // How many tool runs the replay of such a journal takes: those before the
  // next session starts its engine.
  resetCrashHost();
  strandAt(k);
  const std::size_t start = toolInvocations().size();
  ASSERT_EQ(runSession(normalRequest).exitStatus, 0);
  std::size_t replayRuns = 0;
  {
    auto log = toolInvocations();
    while (start + replayRuns < log.size() && log[start + replayRuns].at("args") != nlohmann::json({"-n", "get", "default"})) {
      ++replayRuns;
    }
  }
  ASSERT_GT(replayRuns, 3u);

  for (std::size_t j = 1; j <= replayRuns; ++j) {
    SCOPED_TRACE("replay killed at its tool run " + std::to_string(j));
    resetCrashHost();
    strandAt(k);
    addFault(R"({"program":"*","hang":true,"nth":)" + std::to_string(j) + "}");
    const std::size_t strandedRuns = toolInvocations().size();
    {
      HelperRun helper;
      ASSERT_TRUE(driveTo(helper, normalRequest, strandedRuns + j));
      crash(helper, Crash::reboot);
    }
    clearFaults();
    auto next = runSession(normalRequest);
    EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
    EXPECT_EQ(next.messages, concat({validated, cleanupStarted}, concat(std::vector<Status>(upToConnected.begin() + 1,
                                                                                             upToConnected.end()),
                                                                        {cleanupStarted, disconnected})))
        << describe(next.messages);
    expectHostRestored(before);
  }
}

TEST(Crash, AnEngineThatDiesWhileConnectedEndsTheSession) {
  resetCrashHost();
  const HostSnapshot before = snapshot();
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(normalRequest);
  ASSERT_EQ(helper.until(connected), upToConnected);
  const pid_t engine = enginePid();
  ASSERT_GT(engine, 0);
  ::kill(engine, SIGKILL);
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, error("TUNNEL_CHECK_FAILED")}));
  EXPECT_EQ(helper.wait(), 1);
  expectHostRestored(before);
}

}  // namespace
}  // namespace e2e

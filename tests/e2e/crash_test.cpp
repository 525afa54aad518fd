// A helper that dies in the middle of a session, an engine that dies under a
// connected session, a Mac that restarts: the host comes back as it was before
// the first session, and the next session works.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

const std::string normalRequest = requestLine(normalProfile, false, "ru", {"10.0.0.0/8", "198.51.100.0/24"});
const std::string probeRequest = requestLine(probeProfile, true, "ru", {"10.0.0.0/8", "198.51.100.0/24"});

enum class Crash { helper, helperAndEngine, reboot };

const char* name(Crash crash) {
  switch (crash) {
    case Crash::helper: return "helper killed";
    case Crash::helperAndEngine: return "helper and engine killed";
    case Crash::reboot: return "helper killed, then the Mac restarted";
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

std::vector<nlohmann::json> logLines() {
  auto lock = simmac::lockHost();
  return simmac::readLog();
}

void clearFaults() {
  auto lock = simmac::lockHost();
  simmac::State state = simmac::loadState();
  state.faults.clear();
  simmac::saveState(state);
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
  auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Drives a session until its k-th tool run has started (that run hangs on a
// fault rule) or, with k == 0, until it is connected. A connected session is
// asked to disconnect, so that k can reach into its undo run.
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

// Ends what a killed helper leaves running besides the engine: the hung tool.
void killHungTool() {
  auto runs = toolInvocations();
  for (const auto& run : runs) {
    if (run.contains("fault")) ::kill(run.at("pid").get<pid_t>(), SIGKILL);
  }
}

void crash(HelperRun& helper, Crash how) {
  const pid_t engine = enginePid();
  if (how == Crash::reboot) {
    ::kill(-helper.pid(), SIGKILL);  // the helper and everything in its group
  } else {
    helper.signal(SIGKILL);
  }
  helper.wait();
  if (how == Crash::helperAndEngine && engine > 0) ::kill(engine, SIGKILL);
  killHungTool();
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

void crashSweep(const std::string& request, bool probe, Crash how) {
  resetHost();
  const HostSnapshot before = snapshot();
  auto clean = runSession(request);
  ASSERT_EQ(clean.exitStatus, 0) << describe(clean.messages);
  const std::size_t runs = toolInvocations().size();
  ASSERT_GT(runs, 5u);

  // k == 0: killed while connected and waiting (a probe never waits).
  for (std::size_t k = probe ? 1 : 0; k <= runs; ++k) {
    SCOPED_TRACE(std::string(name(how)) + " at tool run " + std::to_string(k));
    resetHost();
    if (k > 0) addFault(R"({"program":"*","hang":true,"nth":)" + std::to_string(k) + "}");
    {
      HelperRun helper;
      ASSERT_TRUE(driveTo(helper, request, k));
      crash(helper, how);
    }
    clearFaults();
    if (how != Crash::reboot) {
      // The watchdog holds the lock until its replay is over.
      ASSERT_TRUE(waitFor(lockIsFree));
      EXPECT_EQ(snapshot(), before) << describe(snapshot());
      EXPECT_EQ(runningEngines(), 0);
      EXPECT_TRUE(runtimeDirs().empty());
    }
    expectCleanSession(request, probe);
    expectHostRestored(before);
    expectNoProfileServers();
  }
}

// Every tool run of a normal session with two direct routes and two enabled
// services, and of a probe session, for each way of dying.
TEST(CrashSweep, NormalSessionHelperKilled) { crashSweep(normalRequest, false, Crash::helper); }
TEST(CrashSweep, NormalSessionHelperAndEngineKilled) { crashSweep(normalRequest, false, Crash::helperAndEngine); }
TEST(CrashSweep, NormalSessionThenRestart) { crashSweep(normalRequest, false, Crash::reboot); }
TEST(CrashSweep, ProbeSessionHelperKilled) { crashSweep(probeRequest, true, Crash::helper); }
TEST(CrashSweep, ProbeSessionHelperAndEngineKilled) { crashSweep(probeRequest, true, Crash::helperAndEngine); }
TEST(CrashSweep, ProbeSessionThenRestart) { crashSweep(probeRequest, true, Crash::reboot); }

// Leaves the Mac as a helper killed at run `k` with its watchdog left it: changed.
void strandAt(std::size_t k) {
  addFault(R"({"program":"*","hang":true,"nth":)" + std::to_string(k) + "}");
  HelperRun helper;
  ASSERT_TRUE(driveTo(helper, normalRequest, k));
  crash(helper, Crash::reboot);
  clearFaults();
  // What the reboot took away comes back: the engine ended, the DNS stayed.
}

std::size_t strandedDnsRun() {
  auto runs = toolInvocations();
  for (std::size_t n = 0; n < runs.size(); ++n) {
    if (runs[n].at("name") == "curl") return n + 1;
  }
  return 0;
}

TEST(Crash, AKilledReplayIsFinishedByTheNextStart) {
  resetHost();
  const HostSnapshot before = snapshot();
  ASSERT_EQ(runSession(normalRequest).exitStatus, 0);
  const std::size_t k = strandedDnsRun();  // every change made, the check under way
  ASSERT_GT(k, 0u);

  // How many tool runs the replay of such a journal takes: those before the
  // next session starts its engine.
  resetHost();
  strandAt(k);
  const std::size_t start = logLines().size();
  ASSERT_EQ(runSession(normalRequest).exitStatus, 0);
  const auto log = logLines();
  std::size_t replayRuns = 0;
  while (start + replayRuns < log.size() && log[start + replayRuns].at("name") != "amneziawg-go") ++replayRuns;
  ASSERT_GT(replayRuns, 3u);

  for (std::size_t j = 1; j <= replayRuns; ++j) {
    SCOPED_TRACE("replay killed at its tool run " + std::to_string(j));
    resetHost();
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

TEST(Crash, AReplayWhoseDnsRestoreFailsKeepsTheJournalForTheNextStart) {
  resetHost();
  const HostSnapshot before = snapshot();
  ASSERT_EQ(runSession(normalRequest).exitStatus, 0);
  const std::size_t k = strandedDnsRun();
  resetHost();
  strandAt(k);
  const HostSnapshot stranded = snapshot();
  ASSERT_NE(stranded.dns, before.dns);

  addFault(R"({"program":"networksetup","args":["-setdnsservers","Wi-Fi"],"exit":1})");
  auto failed = runSession(normalRequest);
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.messages, (std::vector<Status>{validated, cleanupStarted, error("CLEANUP_FAILED")}))
      << describe(failed.messages);
  // Only the one service is left as the dead session set it; no tunnel was started.
  HostSnapshot now = snapshot();
  EXPECT_EQ(now.routes, before.routes);
  EXPECT_EQ(now.dns[0], stranded.dns[0]);
  EXPECT_EQ(now.dns[1], before.dns[1]);
  EXPECT_EQ(runningEngines(), 0);
  EXPECT_TRUE(runtimeDirs().empty());
  EXPECT_TRUE(lockIsFree());

  clearFaults();
  auto next = runSession(normalRequest);
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  ASSERT_GE(next.messages.size(), 2u);
  EXPECT_EQ(next.messages[1], cleanupStarted);
  expectHostRestored(before);
}

TEST(Crash, AnEngineThatDiesWhileConnectedEndsTheSession) {
  resetHost();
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

TEST(Crash, ACorruptJournalIsReportedOnceAndSetAside) {
  resetHost();
  const HostSnapshot before = snapshot();
  const std::string journal = systemRoot() + "/Library/Application Support/VarnokVPN/session.journal";
  ::unlink((journal + ".corrupt").c_str());
  {
    FILE* f = std::fopen(journal.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("varnok-journal 1\nnot a record\n{\"step\":\"engine\"}\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
  auto reported = runSession(normalRequest);
  EXPECT_EQ(reported.exitStatus, 1);
  EXPECT_EQ(reported.messages, (std::vector<Status>{validated, cleanupStarted, error("CLEANUP_FAILED")}));
  EXPECT_EQ(::access((journal + ".corrupt").c_str(), F_OK), 0);
  expectCleanSession(normalRequest, false);
  expectHostRestored(before);
}

}  // namespace
}  // namespace e2e

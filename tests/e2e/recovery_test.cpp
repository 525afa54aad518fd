// What the next start does with a journal left behind: undoes it first, keeps
// whatever it could not undo, sets aside what it cannot read, gives up on an
// undo that failed at three starts in a row, and after a restart leaves alone
// what the restart has undone already.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"
#include "support/child.h"

namespace e2e {
namespace {

const std::string installDir = "/Library/Application Support/VarnokVPN";
std::string journalPath() { return systemRoot() + installDir + "/session.journal"; }
std::string abandonedPath() { return journalPath() + ".abandoned"; }

std::string contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeJournal(const std::string& text) {
  {
    std::ofstream out(journalPath(), std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(::chmod(journalPath().c_str(), 0600), 0);
}

// The helper and its watchdog killed while connected, the Mac still running.
void killConnected(HelperRun& helper) {
  const pid_t watchdog = watchdogOf(helper.pid());
  ASSERT_GT(watchdog, 0);
  ::kill(watchdog, SIGKILL);
  helper.signal(SIGKILL);
  helper.wait();
  while (isAlive(watchdog)) std::this_thread::sleep_for(10ms);
}

const std::vector<Status> refusedStart = {validated, cleanupStarted, error("CLEANUP_FAILED")};

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    before = snapshot();
    for (const std::string& path : {journalPath(), journalPath() + ".corrupt", abandonedPath()}) {
      ::unlink(path.c_str());
    }
  }

  // A session whose helper and watchdog died while connected, then the Mac
  // restarted: the profile's DNS servers stay, with a journal.
  void strandConnected(const std::vector<std::string>& direct = {"172.16.0.0/12"}) {
    HelperRun helper;
    ASSERT_TRUE(helper.greeted());
    helper.send(requestLine(normalProfile, false, "ru", direct));
    ASSERT_EQ(helper.until(connected), upToConnected);
    killConnected(helper);
    simmac::rebootHost();
    ASSERT_NE(snapshot().dns, before.dns);
  }

  HostSnapshot before;
};

TEST_F(Recovery, AnUndoThatKeepsFailingIsGivenUpAtTheThirdStartAndTheFourthGoesOn) {
  strandConnected();
  const HostSnapshot stranded = snapshot();
  // Wi-Fi's servers can no longer be set: networksetup fails and changes nothing.
  addFault(R"({"program":"networksetup","args":["-setdnsservers","Wi-Fi"],"exit":4})");
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto refused = runSession(requestLine(normalProfile));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.messages, refusedStart) << describe(refused.messages);
    // The other service is restored at the first try; no tunnel was started.
    HostSnapshot now = snapshot();
    EXPECT_EQ(now.dns[0], stranded.dns[0]);
    EXPECT_EQ(now.dns[1], before.dns[1]);
    EXPECT_EQ(now.routes, before.routes);
    EXPECT_EQ(runningEngines(), 0);
    EXPECT_TRUE(runtimeDirs().empty());
    EXPECT_TRUE(lockIsFree());
    EXPECT_EQ(::access(abandonedPath().c_str(), F_OK) == 0, start == 3);
  }
  // Given up with its reason, once; the journal no longer holds it.
  const std::string abandoned = contents(abandonedPath());
  EXPECT_NE(abandoned.find("\"reason\":\"DNS_NOT_RESTORED\""), std::string::npos) << abandoned;
  EXPECT_NE(abandoned.find("Wi-Fi"), std::string::npos) << abandoned;
  EXPECT_EQ(std::count(abandoned.begin(), abandoned.end(), '\n'), 1) << abandoned;
  EXPECT_EQ(contents(journalPath()), "");

  auto next = runSession(requestLine(normalProfile));
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  EXPECT_EQ(next.messages, concat(upToConnected, {cleanupStarted, disconnected})) << describe(next.messages);
}

TEST_F(Recovery, AFailedUndoIsTriedAgainByTheNextStartUntilItWorks) {
  strandConnected();
  addFault(R"({"program":"networksetup","args":["-setdnsservers","Wi-Fi"],"exit":4})");
  EXPECT_EQ(runSession(requestLine(normalProfile)).messages, refusedStart);
  clearFaults();
  auto next = runSession(requestLine(normalProfile));
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  EXPECT_EQ(next.messages, concat({validated, cleanupStarted}, concat(std::vector<Status>(upToConnected.begin() + 1,
                                                                                           upToConnected.end()),
                                                                      {cleanupStarted, disconnected})));
  expectHostRestored(before);
  EXPECT_EQ(::access(abandonedPath().c_str(), F_OK), -1);
}

TEST_F(Recovery, ACorruptJournalIsSetAsideAndWhatCouldNotBeUndoneIsKept) {
  strandConnected();
  // A line the journal cannot read after the records of the stranded session.
  { std::ofstream(journalPath(), std::ios::app) << "not a record\n{\"step\":\"failed\"}\n"; }
  const std::string original = contents(journalPath());
  addFault(R"({"program":"networksetup","args":["-setdnsservers","Wi-Fi"],"exit":4})");
  auto reported = runSession(requestLine(normalProfile));
  EXPECT_EQ(reported.exitStatus, 1);
  EXPECT_EQ(reported.messages, refusedStart) << describe(reported.messages);
  EXPECT_EQ(contents(journalPath() + ".corrupt"), original);
  // The record of what is still changed went back into the journal.
  EXPECT_NE(contents(journalPath()).find("\"service\":\"Wi-Fi\""), std::string::npos) << contents(journalPath());

  clearFaults();
  auto next = runSession(requestLine(normalProfile));
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  ASSERT_GE(next.messages.size(), 2u);
  EXPECT_EQ(next.messages[1], cleanupStarted);
  expectHostRestored(before);
}

TEST_F(Recovery, AnUnreadableJournalIsReportedOnceAndSetAside) {
  for (const std::string& text : {std::string("garbage\n"), std::string("varnok-journal 9\n{\"step\":\"failed\"}\n")}) {
    SCOPED_TRACE(text);
    writeJournal(text);
    auto reported = runSession(requestLine(normalProfile));
    EXPECT_EQ(reported.exitStatus, 1);
    EXPECT_EQ(reported.messages, refusedStart) << describe(reported.messages);
    EXPECT_EQ(contents(journalPath() + ".corrupt"), text);
    auto next = runSession(requestLine(normalProfile));
    EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
    EXPECT_EQ(next.messages, concat(upToConnected, {cleanupStarted, disconnected}));
    expectHostRestored(before);
  }
}

// A route led through a new gateway and then not deleted by a start is kept
// in the journal with that gateway: the next start deletes it, instead of
// taking it for someone else's and leaving it in every later session's way.
TEST_F(Recovery, ARouteKeptByAFailedStartKeepsTheGatewaysItWasLedThrough) {
  simmac::setGateway("10.20.0.1");
  const HostSnapshot moved = snapshot();
  resetHost();
  {
    HelperRun helper;
    ASSERT_TRUE(helper.greeted());
    helper.send(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}));
    ASSERT_EQ(helper.until(connected), upToConnected);
    ASSERT_TRUE(eventually([] { return !monitorRuns().empty(); }, 5s));
    simmac::setGateway("10.20.0.1");
    ASSERT_TRUE(eventually([] { return hasRoute("10.0.0.0/8 via 10.20.0.1 on en0"); }, 10s)) << describe(snapshot());
    killConnected(helper);
  }
  addFault(R"({"program":"route","args":["delete","10.0.0.0/8"],"nth":1,"refuse":"entry in use"})");
  auto refused = runSession(requestLine(normalProfile));
  EXPECT_EQ(refused.messages, refusedStart) << describe(refused.messages);
  EXPECT_TRUE(hasRoute("10.0.0.0/8 via 10.20.0.1 on en0"));
  clearFaults();

  auto next = runSession(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}));
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  ASSERT_GE(next.messages.size(), 2u);
  EXPECT_EQ(next.messages[1], cleanupStarted);
  HostSnapshot after = snapshot();
  EXPECT_EQ(after, moved) << "expected:\n" << describe(moved) << "got:\n" << describe(after);
}

// An earlier helper named the boot by when it began, which every step of the
// clock moves: such a journal is taken for this boot's, so that a session
// left running is undone, not taken for gone with a restart.
TEST_F(Recovery, AJournalThatNamesItsBootByItsTimeIsTakenForThisBoots) {
  {
    HelperRun helper;
    ASSERT_TRUE(helper.greeted());
    helper.send(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}));
    ASSERT_EQ(helper.until(connected), upToConnected);
    killConnected(helper);
  }
  std::string journal = contents(journalPath());
  const auto bootLine = journal.find("{\"id\":");
  ASSERT_NE(bootLine, std::string::npos) << journal;
  journal.replace(bootLine, journal.find('\n', bootLine) - bootLine, R"({"id":"1765900000.123456","step":"boot"})");
  writeJournal(journal);

  auto next = runSession(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}));
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  expectHostRestored(before);
}

// The repair at boot is the system's own: run by a user, also as root
// through a set-user-id launcher, it refuses and touches nothing.
TEST_F(Recovery, TheRepairAtBootIsRefusedToAnyoneButRootAndTouchesNothing) {
  strandConnected();
  const HostSnapshot stranded = snapshot();
  const std::string journal = contents(journalPath());
  const std::size_t runs = toolInvocations().size();
  Launch user;
  user.beforeExec = [] {
    if (::setreuid(65534, 0) != 0) ::_exit(126);
  };
  EXPECT_EQ(waitHelper(startHelperWith({"--recover"}, user)), 2);
  EXPECT_EQ(snapshot(), stranded);
  EXPECT_EQ(contents(journalPath()), journal);
  EXPECT_EQ(toolInvocations().size(), runs);
  EXPECT_EQ(::access(abandonedPath().c_str(), F_OK), -1);

  EXPECT_EQ(waitHelper(startHelperWith({"--recover"})), 0);
  expectHostRestored(before);
}

// A repair at boot under a caller's small stack limit, whose tool or whose
// own process is killed (a crash): it learned nothing of the Mac, so however
// often that happens, it counts no try and gives nothing up; once the tool
// runs, the Mac is repaired.
TEST_F(Recovery, ARepairThatIsKilledOrWhoseToolIsKilledCountsNoTry) {
  const std::size_t most = largestStackLoad({"--Recover"});
  ASSERT_GT(most, 0u);
  strandConnected();
  // Giving Wi-Fi its servers back hangs until the test kills something.
  addFault(R"({"program":"networksetup","args":["-setdnsservers","Wi-Fi"],"hang":true})");
  enum class Killed { tool, repair };
  // (A sanitizer's build of the helper handles SIGSEGV itself: the repair is
  // killed outright.)
  const std::pair<Killed, int> starts[] = {
      {Killed::tool, SIGSEGV}, {Killed::repair, SIGKILL}, {Killed::tool, SIGKILL}, {Killed::tool, SIGBUS}};
  for (const auto& [killed, signal] : starts) {
    SCOPED_TRACE(std::string(killed == Killed::tool ? "its tool" : "the repair itself") + " killed by " +
                 std::to_string(signal));
    const std::size_t runs = toolInvocations().size();
    Launch small;
    small.stackLoad = most - 64;
    const pid_t repair = startHelperWith({"--recover"}, small);
    pid_t hung = -1;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    while (hung < 0 && std::chrono::steady_clock::now() < giveUp) {
      const auto log = toolInvocations();
      for (std::size_t n = runs; n < log.size(); ++n) {
        if (log[n].contains("fault")) hung = log[n].at("pid").get<pid_t>();
      }
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(hung, 0);
    const pid_t target = killed == Killed::tool ? hung : sessionOf(repair);
    ASSERT_GT(target, 0);
    ::kill(target, signal);
    EXPECT_EQ(waitHelper(repair), killed == Killed::tool ? 1 : 128 + signal);
    // A repair records its own tool runs: the next one ends the one this one
    // left hanging before it judges anything.
    const std::string journal = contents(journalPath());
    EXPECT_NE(journal.find("Wi-Fi"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("\"tries\""), std::string::npos) << journal;
    EXPECT_EQ(::access(abandonedPath().c_str(), F_OK), -1);
  }
  clearFaults();
  EXPECT_EQ(waitHelper(startHelperWith({"--recover"})), 0);
  expectHostRestored(before);
  EXPECT_EQ(runningTools(), 0);
}

TEST_F(Recovery, AfterARestartOnlyWhatOutlivesItIsReplayed) {
  strandConnected({"172.16.0.0/12", "10.0.0.0/8"});
  // Someone else adds one of those routes again at boot: it is not the
  // session's, and stays.
  int status = -1;
  runTool({simmac::toolPath("route"), "-q", "-n", "add", "-net", "172.16.0.0/12", "192.168.1.1"}, &status);
  ASSERT_EQ(status, 0);
  const HostSnapshot withTheirRoute = snapshot();

  auto next = runSession(requestLine(normalProfile));
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  ASSERT_GE(next.messages.size(), 2u);
  EXPECT_EQ(next.messages[1], cleanupStarted);
  HostSnapshot after = snapshot();
  EXPECT_EQ(after.routes, withTheirRoute.routes);
  EXPECT_EQ(after.dns, before.dns);
}

}  // namespace
}  // namespace e2e

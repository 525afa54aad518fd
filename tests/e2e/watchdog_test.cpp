// The watchdog: out of reach of whatever ends the helper, holding nothing the
// request brought, trying again when its replay fails; and the repair at boot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"

namespace e2e {
namespace {

const std::string request = requestLine(normalProfile, false, "ru", {"172.16.0.0/12"});

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    before = snapshot();
  }
  HostSnapshot before;
};

// Searches every readable mapping of a process's memory for any of the
// pieces, a chunk at a time; the first piece found, or "" (and how many bytes
// were read). Mappings larger than a gigabyte (a sanitizer's shadow) hold no
// data of the program's own and are passed over.
std::string pieceInMemory(pid_t pid, const std::vector<std::string>& pieces, std::size_t& bytesRead) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  constexpr std::size_t chunk = 1 << 20, overlap = 64;
  std::string buffer;
  bytesRead = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (to - from > (1ul << 30) || line.find("[vvar]") != std::string::npos) continue;
    for (unsigned long at = from; at < to; at += chunk) {
      const std::size_t size = std::min<unsigned long>(chunk + overlap, to - at);
      buffer.assign(size, '\0');
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(at));
      if (!mem.read(buffer.data(), static_cast<std::streamsize>(size))) continue;
      bytesRead += size;
      for (const auto& piece : pieces) {
        if (buffer.find(piece) != std::string::npos) return piece;
      }
    }
  }
  return "";
}

TEST_F(Watchdog, HoldsNoPrivateKeyWhileConnected) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(request);
  ASSERT_EQ(helper.until(connected), upToConnected);
  const pid_t watchdog = watchdogOf(helper.pid());
  ASSERT_GT(watchdog, 0);
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at + 8 <= key.size(); ++at) pieces.push_back(key.substr(at, 8));
  std::size_t read = 0;
  // The search does find a key where there is one: in this process's profile text.
  ASSERT_NE(pieceInMemory(::getpid(), {key}, read), "");
  EXPECT_EQ(pieceInMemory(watchdog, pieces, read), "");
  EXPECT_GT(read, 100000u);
  // A watchdog leads a session of its own: no group or terminal signal of the helper's reaches it.
  EXPECT_EQ(::getsid(watchdog), watchdog);
  helper.send("\n");
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

TEST_F(Watchdog, AFailedReplayIsRetriedWhileItHoldsTheLock) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(request);
  ASSERT_EQ(helper.until(connected), upToConnected);
  // The first three attempts to give Wi-Fi its servers back change nothing.
  for (int nth = 1; nth <= 3; ++nth) {
    addFault(R"({"program":"networksetup","args":["-setdnsservers","Wi-Fi"],"exit":4,"nth":)" + std::to_string(nth) +
             "}");
  }
  const pid_t watchdog = watchdogOf(helper.pid());
  ::kill(-helper.pid(), SIGKILL);
  helper.wait();
  // Meanwhile a start finds the lock taken.
  ASSERT_TRUE(eventually([] {
    auto lock = simmac::lockHost();
    int failed = 0;
    for (const auto& line : simmac::readLog()) failed += line.contains("fault");
    return failed >= 1;
  }, 60s));
  auto meanwhile = runSession(request);
  EXPECT_EQ(meanwhile.messages, (std::vector<Status>{validated, error("ALREADY_CONNECTED")}));
  ASSERT_TRUE(eventually([&] { return !isAlive(watchdog); }, 60s));
  expectHostRestored(before);
}

TEST(Boot, ARestartMidSessionIsRepairedByTheRecoveryAtBoot) {
  resetHost();
  const HostSnapshot before = snapshot();
  {
    HelperRun helper;
    ASSERT_TRUE(helper.greeted());
    helper.send(request);
    ASSERT_EQ(helper.until(connected), upToConnected);
    // Everything the session started dies with the Mac.
    const pid_t watchdog = watchdogOf(helper.pid());
    ASSERT_GT(watchdog, 0);
    ::kill(watchdog, SIGKILL);
    ::kill(-helper.pid(), SIGKILL);
    helper.wait();
    ASSERT_TRUE(eventually([&] { return !isAlive(watchdog); }, 60s));
  }
  simmac::rebootHost();
  ASSERT_NE(snapshot().dns, before.dns);

  int status = -1;
  runTool({helperPath(), "--recover"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(lockIsFree());
  // Nothing is left for the next session to replay.
  auto next = runSession(request);
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  EXPECT_EQ(next.messages, concat(upToConnected, {cleanupStarted, disconnected})) << describe(next.messages);
  expectHostRestored(before);

  // With nothing to do it has nothing to say either.
  runTool({helperPath(), "--recover"}, &status);
  EXPECT_EQ(status, 0);
}

TEST(Boot, TheRecoveryLeavesASessionThatHoldsTheLockAlone) {
  resetHost();
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(request);
  ASSERT_EQ(helper.until(connected), upToConnected);
  int status = -1;
  runTool({helperPath(), "--recover"}, &status);
  EXPECT_EQ(status, 1);
  helper.send("\n");
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
}  // namespace e2e

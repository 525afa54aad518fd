// The tunnel follows the network while connected: a new gateway, a new
// interface, a flapping default route, a new network service; and nothing of
// it is left after the session, whichever way it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <functional>
#include <thread>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"

namespace e2e {
namespace {

const std::vector<std::string> direct = {"10.0.0.0/8", "198.51.100.0/24"};
const std::string request = requestLine(normalProfile, false, "ru", direct);

// The session's routes through the gateway, and the tunnel's half routes.
bool sessionRoutesThrough(const std::string& gateway, const std::string& iface) {
  for (const std::string& dest : {std::string("10.0.0.0/8"), std::string("198.51.100.0/24"), std::string("203.0.113.7/32")}) {
    if (!hasRoute(dest + " via " + gateway + " on " + iface)) return false;
  }
  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    if (!hasRoute(std::string(half) + " via  on utun0")) return false;
  }
  return true;
}

// Tool runs since `from` in the log, the monitor itself left out.
std::vector<nlohmann::json> runsSince(std::size_t from) {
  auto runs = toolInvocations();
  return std::vector<nlohmann::json>(runs.begin() + static_cast<long>(std::min(from, runs.size())), runs.end());
}

bool isRouteChange(const nlohmann::json& run) {
  if (run.at("name") != "route") return false;
  const auto& args = run.at("args");
  return std::find(args.begin(), args.end(), "add") != args.end() ||
         std::find(args.begin(), args.end(), "delete") != args.end() ||
         std::find(args.begin(), args.end(), "change") != args.end();
}

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    before = snapshot();
  }

  // A connected session; the monitor has started.
  void connect() {
    ASSERT_TRUE(helper.greeted());
    helper.send(request);
    ASSERT_EQ(helper.until(connected), upToConnected);
    ASSERT_TRUE(eventually([] { return !monitorRuns().empty(); }, 5s));
    // Its first look at the network, once the monitor runs, is over.
    std::this_thread::sleep_for(1s);
  }

  void disconnect() {
    helper.send("\n");
    EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
    EXPECT_EQ(helper.wait(), 0);
  }

  HostSnapshot before;
  HelperRun helper;
};

TEST_F(Network, TheRoutesFollowANewGatewayThenANewInterface) {
  // What the Mac looks like after the same moves without a session.
  simmac::setGateway("10.20.0.1");
  simmac::attachInterface("en5", "172.20.0.10/24", "172.20.0.1");
  simmac::detachInterface("en0");
  const HostSnapshot moved = snapshot();
  resetHost();

  connect();
  // A new lease on the same interface: another router.
  simmac::setGateway("10.20.0.1");
  EXPECT_TRUE(eventually([] { return sessionRoutesThrough("10.20.0.1", "en0"); }, 5s)) << describe(snapshot());
  // Then another network on an adapter plugged in, and the old one unplugged:
  // the routes through it went with it, and come back through the new one.
  simmac::attachInterface("en5", "172.20.0.10/24", "172.20.0.1");
  EXPECT_TRUE(eventually([] { return sessionRoutesThrough("172.20.0.1", "en5"); }, 5s)) << describe(snapshot());
  simmac::detachInterface("en0");
  EXPECT_TRUE(eventually([] { return sessionRoutesThrough("172.20.0.1", "en5"); }, 5s)) << describe(snapshot());
  // No word to the client about any of it.
  EXPECT_FALSE(helper.next(300ms).has_value());

  disconnect();
  HostSnapshot after = snapshot();
  EXPECT_EQ(after, moved) << "expected:\n" << describe(moved) << "got:\n" << describe(after);
  EXPECT_EQ(runningTools(), 0);
  EXPECT_TRUE(lockIsFree());
}

TEST_F(Network, ADefaultRouteThatComesBackThroughTheSameGatewayChangesNothing) {
  connect();
  const std::size_t from = toolInvocations().size();
  simmac::removeGateway();
  std::this_thread::sleep_for(500ms);
  simmac::setGateway("192.168.1.1");
  std::this_thread::sleep_for(3s);
  for (const auto& run : runsSince(from)) EXPECT_FALSE(isRouteChange(run)) << run.dump();
  EXPECT_TRUE(sessionRoutesThrough("192.168.1.1", "en0")) << describe(snapshot());
  disconnect();
  expectHostRestored(before);
}

TEST_F(Network, AQuietNetworkCostsAFewShortToolRuns) {
  connect();
  const std::size_t from = toolInvocations().size();
  std::this_thread::sleep_for(10s);
  auto runs = runsSince(from);
  EXPECT_LE(runs.size(), 5u);
  disconnect();
  expectHostRestored(before);
}

TEST_F(Network, ANewOrEnabledServiceGetsTheProfilesDnsUntilTheEnd) {
  connect();
  simmac::addService({"USB 10/100/1000 LAN", true, {"8.8.4.4"}});
  simmac::enableService("Bluetooth PAN");
  EXPECT_TRUE(eventually(
      [] {
        auto dns = snapshot().dns;
        return std::count(dns.begin(), dns.end(), "USB 10/100/1000 LAN=10.8.0.1,fd00::1,") == 1 &&
               std::count(dns.begin(), dns.end(), "Bluetooth PAN=10.8.0.1,fd00::1,") == 1;
      },
      5s))
      << describe(snapshot());
  disconnect();
  HostSnapshot after = snapshot();
  EXPECT_EQ(after.routes, before.routes);
  EXPECT_EQ(after.dns, (std::vector<std::string>{before.dns[0], before.dns[1], before.dns[2], "USB 10/100/1000 LAN=8.8.4.4,"}));
}

// Every route get of any process, the watch's own among them, reaches the
// monitor: none of it is news, and none makes the watch look again.
TEST_F(Network, TheMonitorsEchoOfQueriesCostsNothing) {
  connect();
  const std::size_t from = toolInvocations().size();
  simmac::routeGetByAnotherProcess({"default"});
  std::this_thread::sleep_for(10s);
  EXPECT_LE(runsSince(from).size(), 5u);
  disconnect();
  expectHostRestored(before);
}

// An adapter that leaves and comes back under the same name has lost every
// route on it, though the default route looks as before: they are added again.
TEST_F(Network, AReplugOfTheSameNetworkBringsTheRoutesBack) {
  connect();
  simmac::replugInterface("en0", "", "");
  EXPECT_FALSE(hasRoute("10.0.0.0/8 via 192.168.1.1 on en0"));
  EXPECT_TRUE(eventually([] { return sessionRoutesThrough("192.168.1.1", "en0"); }, 10s)) << describe(snapshot());
  EXPECT_FALSE(helper.next(100ms).has_value());
  disconnect();
  expectHostRestored(before);
}

// A new address behind the same router: every route is led anew, which gives
// it the new address as its source.
TEST_F(Network, ANewAddressOnTheSameGatewayRenewsTheRoutesSource) {
  connect();
  simmac::setAddress("en0", "192.168.1.23/24");
  auto sources = [] {
    std::vector<std::string> found;
    auto lock = simmac::lockHost();
    for (const auto& r : simmac::loadState().routes) {
      if (r.dest == "10.0.0.0/8" || r.dest == "198.51.100.0/24" || r.dest == "203.0.113.7/32") {
        found.push_back(r.source);
      }
    }
    return found;
  };
  EXPECT_TRUE(eventually([&] { return sources() == std::vector<std::string>(3, "192.168.1.23"); }, 10s))
      << describe(snapshot());
  EXPECT_TRUE(sessionRoutesThrough("192.168.1.1", "en0"));
  disconnect();
  simmac::setAddress("en0", "192.168.1.10/24");
  expectHostRestored(before);
}

// The endpoint's host route went (someone deleted it) before a new router
// came: it is added through the router, never changed where it is missing,
// which would have re-pointed the tunnel's half route holding the endpoint.
TEST_F(Network, AHostRouteThatWentIsAddedAgainNotChanged) {
  connect();
  int status = -1;
  runTool({simmac::toolPath("route"), "-q", "-n", "delete", "-host", "203.0.113.7"}, &status);
  ASSERT_EQ(status, 0);
  simmac::setGateway("192.168.1.77");
  EXPECT_TRUE(eventually([] { return sessionRoutesThrough("192.168.1.77", "en0"); }, 10s)) << describe(snapshot());
  for (const auto& run : toolInvocations()) {
    const auto& args = run.at("args");
    EXPECT_FALSE(run.at("name") == "route" && std::find(args.begin(), args.end(), "change") != args.end() &&
                 std::find(args.begin(), args.end(), "203.0.113.7") != args.end())
        << run.dump();
  }
  disconnect();
}

// Someone else's route took the place of a direct route: it is theirs, left
// as it is by every change and by the undo.
TEST_F(Network, ARouteTakenByAnotherIsLeftToIt) {
  connect();
  int status = -1;
  runTool({simmac::toolPath("route"), "-q", "-n", "delete", "-net", "10.0.0.0/8"}, &status);
  runTool({simmac::toolPath("route"), "-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.254"}, &status);
  ASSERT_EQ(status, 0);
  simmac::setGateway("192.168.1.77");
  EXPECT_TRUE(eventually([] { return hasRoute("198.51.100.0/24 via 192.168.1.77 on en0"); }, 10s))
      << describe(snapshot());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(hasRoute("10.0.0.0/8 via 192.168.1.254 on en0")) << describe(snapshot());
  disconnect();
  EXPECT_TRUE(hasRoute("10.0.0.0/8 via 192.168.1.254 on en0")) << describe(snapshot());
  EXPECT_FALSE(hasRoute("198.51.100.0/24 via 192.168.1.77 on en0"));
  EXPECT_EQ(snapshot().dns, before.dns);
}

// A service renamed or duplicated while connected holds the session's
// servers: the renamed one gets back what it had under its old name, the copy
// what it would have had without the session (none).
TEST_F(Network, ARenamedOrDuplicatedServiceGetsBackWhatItHadNotTheSessionsServers) {
  connect();
  simmac::renameService("Wi-Fi", "Home Wi-Fi");
  simmac::duplicateService("Thunderbolt Ethernet", "Thunderbolt Ethernet 2");
  // Seen at the watch's next reading of the services.
  EXPECT_TRUE(eventually(
      [] {
        for (const auto& run : toolInvocations()) {
          const auto& args = run.at("args");
          if (args.size() > 1 && args[0] == "-setdnsservers" && args[1] == "Thunderbolt Ethernet 2") return true;
        }
        return false;
      },
      10s));
  disconnect();
  EXPECT_EQ(snapshot().dns,
            (std::vector<std::string>{"Home Wi-Fi=", before.dns[1], before.dns[2], "Thunderbolt Ethernet 2="}));
}

// A service that can no longer be found at the disconnect is reported, not
// taken for restored, and given up at once: the next start goes on.
TEST_F(Network, AServiceGoneAtTheDisconnectIsReportedOnceAndGivenUp) {
  const std::string abandoned = systemRoot() + "/Library/Application Support/VarnokVPN/session.journal.abandoned";
  ::unlink(abandoned.c_str());
  connect();
  simmac::renameService("Wi-Fi", "Home Wi-Fi");
  helper.send("\n");  // before the watch reads the services again
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, error("CLEANUP_FAILED"), cleanupStarted}));
  EXPECT_EQ(helper.wait(), 1);
  std::ifstream in(abandoned);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("SERVICE_NOT_FOUND"), std::string::npos) << text;
  auto next = runSession(request);
  EXPECT_EQ(next.exitStatus, 0) << describe(next.messages);
  EXPECT_EQ(next.messages, concat(upToConnected, {cleanupStarted, disconnected})) << describe(next.messages);
  ::unlink(abandoned.c_str());
}

TEST_F(Network, ARefusedRepointIsTriedAgain) {
  connect();
  addFault(R"({"program":"route","args":["change"],"nth":1,"refuse":"entry in use"})");
  simmac::setGateway("192.168.1.254");
  EXPECT_TRUE(eventually([] { return sessionRoutesThrough("192.168.1.254", "en0"); }, 15s)) << describe(snapshot());
  disconnect();
  HostSnapshot after = snapshot();
  for (const auto& route : after.routes) {
    EXPECT_EQ(route.find("utun"), std::string::npos) << route;
    EXPECT_EQ(route.find("10.0.0.0/8"), std::string::npos) << route;
    EXPECT_EQ(route.find("203.0.113.7"), std::string::npos) << route;
  }
  EXPECT_EQ(after.dns, before.dns);
}

TEST_F(Network, WithoutAMonitorTheDefaultRouteIsReadEveryFewSeconds) {
  connect();
  for (const auto& run : monitorRuns()) ::kill(run.at("pid").get<pid_t>(), SIGKILL);
  simmac::setGateway("10.20.0.1");
  EXPECT_TRUE(eventually([] { return sessionRoutesThrough("10.20.0.1", "en0"); }, 10s)) << describe(snapshot());
  EXPECT_FALSE(helper.next(100ms).has_value());
  disconnect();
}

TEST_F(Network, AHelperKilledInTheMiddleOfARepointLeavesNoRouteOfTheSession) {
  connect();
  const pid_t watchdog = watchdogOf(helper.pid());
  addFault(R"({"program":"route","args":["change"],"nth":2,"hang":true})");
  simmac::setGateway("10.20.0.1");
  ASSERT_TRUE(eventually(
      [] {
        auto runs = toolInvocations();
        return std::count_if(runs.begin(), runs.end(), [](const auto& r) { return r.contains("fault"); }) > 0;
      },
      10s));
  ::kill(-helper.pid(), SIGKILL);
  helper.wait();
  ASSERT_TRUE(eventually([&] { return !isAlive(watchdog); }, 60s));
  clearFaults();
  HostSnapshot after = snapshot();
  for (const auto& route : after.routes) {
    for (const char* session : {"10.0.0.0/8", "198.51.100.0/24", "203.0.113.7/32", "utun"}) {
      EXPECT_EQ(route.find(session), std::string::npos) << route;
    }
  }
  EXPECT_EQ(after.dns, before.dns);
  EXPECT_EQ(runningTools(), 0);
  EXPECT_TRUE(lockIsFree());
}

}  // namespace
}  // namespace e2e

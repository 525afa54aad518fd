// Whole sessions of the real helper against the simulated Mac.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"

namespace e2e {
namespace {

// Requested as direct routes in many tests. The expected route texts, the probe's queries, the
// list of deletions and several faults spell these two prefixes out and count on this order, so a
// change here has to be carried into them.
const std::vector<std::string> twoDirect = {"10.0.0.0/8", "198.51.100.0/24"};

// The base of the tests below, Failure and Refusal included. A test that alters the host itself
// must take a new snapshot afterwards, or it compares the end with the wrong start.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the snapshot, so that what an earlier test left on the simulated Mac
    // does not become the state this test expects back.
    resetHost();
    before = snapshot();
  }
  HostSnapshot before;
};

bool hasRoute(const HostSnapshot& s, const std::string& route) {
  return std::find(s.routes.begin(), s.routes.end(), route) != s.routes.end();
}

TEST_F(Session, NormalRoadChangesTheHostWhileConnectedAndUndoesEverything) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile, false, "ru", twoDirect));
  // until() returns what has arrived up to and including the status it is given, and a later call
  // goes on from there. That is why rest() below holds just the messages of the teardown.
  EXPECT_EQ(helper.until(connected), upToConnected);

  HostSnapshot up = snapshot();
  for (const char* route : {"10.0.0.0/8 via 192.168.1.1 on en0", "198.51.100.0/24 via 192.168.1.1 on en0",
                            "203.0.113.7/32 via 192.168.1.1 on en0", "0.0.0.0/1 via  on utun0",
                            "128.0.0.0/1 via  on utun0", "::/1 via  on utun0", "8000::/1 via  on utun0"}) {
    EXPECT_TRUE(hasRoute(up, route)) << route << "\n" << describe(up);
  }
  EXPECT_EQ(up.dns, (std::vector<std::string>{"Wi-Fi=10.8.0.1,fd00::1,", "Thunderbolt Ethernet=10.8.0.1,fd00::1,",
                                              "Bluetooth PAN=10.0.0.53,"}));

  helper.send("disconnect\n");
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

TEST_F(Session, TheEngineGetsItsFixedCommandAndTheConfigurationOnlyOnStandardInput) {
  auto outcome = runSession(requestLine(normalProfile));
  ASSERT_EQ(outcome.exitStatus, 0) << describe(outcome.messages);

  auto lock = simmac::lockHost();
  auto log = simmac::readLog();
  // find_if takes the first run of that name, which is enough here because the host was reset in
  // SetUp and one session has run since.
  auto engine = std::find_if(log.begin(), log.end(), [](const auto& l) { return l.at("name") == "amneziawg-go"; });
  ASSERT_NE(engine, log.end());
  EXPECT_EQ(engine->at("args"), nlohmann::json({"-f", "utun"}));
  auto env = engine->at("env").get<std::vector<std::string>>();
  // Exactly three variables: nothing of the helper's own environment is passed on to the engine.
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  // rfind with position 0 is a test for a prefix. The middle of the path differs from run to run,
  // so the beginning and the end are checked separately; "/interface" has 10 characters.
  EXPECT_EQ(env[1].rfind("WG_TUN_NAME_FILE=" + systemRoot() + "/private/var/run/varnok-", 0), 0u) << env[1];
  EXPECT_EQ(env[1].substr(env[1].size() - 10), "/interface");
  EXPECT_EQ(env[2], "LOG_LEVEL=error");

  auto awg = std::find_if(log.begin(), log.end(), [](const auto& l) { return l.at("name") == "awg"; });
  ASSERT_NE(awg, log.end());
  // The interface is named on the command line and the configuration is read from /dev/stdin, so
  // the simulated awg can record it under "stdin" for the checks that follow.
  EXPECT_EQ(awg->at("args"), nlohmann::json({"setconf", "utun0", "/dev/stdin"}));
  std::string config = awg->at("stdin");
  EXPECT_NE(config.find("\n[Peer]\n"), std::string::npos);
  EXPECT_NE(config.find("\nEndpoint = 203.0.113.7:51820\n"), std::string::npos);
  // The profile's Address line must not be handed on to awg: addresses are set through ifconfig,
  // as the two address failures further down show.
  EXPECT_EQ(config.find("Address"), std::string::npos);
  // The arguments of a running process can be listed by others on the same machine, what it reads
  // on standard input cannot. Hence the check goes over the arguments of all the logged tools, not
  // just awg's.
  for (const auto& line : log) {
    for (const auto& arg : line.at("args")) EXPECT_EQ(arg.get<std::string>().find("PrivateKey"), std::string::npos);
  }
}

TEST_F(Session, AHostNameEndpointIsPinnedToItsFirstIpv4Address) {
  // localhost comes from the hosts file: no query leaves the machine.
  auto outcome = runSession(requestLine(profileWith("localhost:51820")));
  ASSERT_EQ(outcome.exitStatus, 0) << describe(outcome.messages);
  auto tools = toolInvocations();
  auto awg = std::find_if(tools.begin(), tools.end(), [](const auto& l) { return l.at("name") == "awg"; });
  ASSERT_NE(awg, tools.end());
  // The tool receives the number, not the name, so the name is not looked up a second time with a
  // possibly different answer.
  EXPECT_NE(awg->at("stdin").get<std::string>().find("\nEndpoint = 127.0.0.1:51820\n"), std::string::npos);
  expectHostRestored(before);
}

// The port is read as a decimal number and written out again, which drops a plus sign and leading
// zeros. Read as octal, 0443 would become 291 instead of 443.
TEST_F(Session, TheEndpointPortReachesTheEngineInPlainDecimal) {
  for (const auto& [written, plain] : {std::pair{"+080", "80"}, std::pair{"0443", "443"}}) {
    resetHost();  // a fresh log for each run
    auto outcome = runSession(requestLine(profileWith(std::string("203.0.113.7:") + written)));
    ASSERT_EQ(outcome.exitStatus, 0) << describe(outcome.messages);
    auto tools = toolInvocations();
    // This finds the first awg run in the log. Without the reset at the top of the loop, the
    // second pass would look at the first pass's configuration.
    auto awg = std::find_if(tools.begin(), tools.end(), [](const auto& l) { return l.at("name") == "awg"; });
    ASSERT_NE(awg, tools.end());
    EXPECT_NE(awg->at("stdin").get<std::string>().find(std::string("\nEndpoint = 203.0.113.7:") + plain + "\n"),
              std::string::npos)
        << awg->at("stdin");
  }
  expectHostRestored(before);
}

// The part after the percent sign ties a link-local address to an interface. Such an address means
// little without it, so it has to survive being read, recorded and set again.
TEST_F(Session, ScopedDnsServersAreRestoredAsTheyWere) {
  simmac::ResetOptions options;
  options.services = {{"Wi-Fi", true, {"fe80::1%en0", "192.168.1.1"}}, {"Ethernet", true, {"9.9.9.9", "fe80::53%en1"}}};
  // This second reset replaces the services set up by SetUp, so the result is compared with the
  // snapshot taken after it and not with the fixture's.
  simmac::resetHost(options);
  const HostSnapshot scoped = snapshot();
  auto outcome = runSession(requestLine(normalProfile));
  EXPECT_EQ(outcome.messages, concat(upToConnected, {cleanupStarted, disconnected}));
  EXPECT_EQ(outcome.exitStatus, 0);
  expectHostRestored(scoped);
}

TEST_F(Session, ClosingTheConnectionEndsTheSessionLikeALine) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile, false, "ru", twoDirect));
  helper.until(connected);
  // Closes just the sending direction: the helper sees the end of its input but can still deliver
  // its last two messages, unlike after close().
  helper.closeWrite();
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

TEST_F(Session, ASecondLineBehindTheRequestEndsTheSessionRightAfterConnected) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  // Both lines go out in one write, so the second is waiting before the set-up begins. It does not
  // cut the set-up short, and it need not say "disconnect" to end the session.
  helper.send(requestLine(normalProfile) + "bye\n");
  EXPECT_EQ(helper.rest(), concat(upToConnected, {cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

// A probe stops after the direct routes and the addresses have been checked: no DNS change, no
// reachability check and no connected. It ends by itself with cleanupStarted as its last message,
// without disconnected.
TEST_F(Session, ProbeVerifiesAndTearsDown) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(probeProfile, true, "ru", twoDirect));
  EXPECT_EQ(helper.rest(), (std::vector<Status>{validated, engineStarting, interfaceCreated, engineConfigured, tested,
                                                cleanupStarted}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);

  // Each direct route is asked for with its own words: a bare network
  // address would ask macOS about another route.
  std::vector<nlohmann::json> queries;
  for (const auto& line : toolInvocations()) {
    const auto& args = line.at("args");
    // Picks the route lookups and the runs with a single argument, which is how ifconfig is asked
    // about utun0. The result is compared in order: the gateway first, then the interface, then
    // the direct routes as requested.
    if ((line.at("name") == "route" && args.at(1) == "get") || args.size() == 1) queries.push_back(args);
  }
  EXPECT_EQ(queries, (std::vector<nlohmann::json>{{"-n", "get", "default"},
                                                  {"utun0"},
                                                  {"-n", "get", "-net", "10.0.0.0/8"},
                                                  {"-n", "get", "-net", "198.51.100.0/24"}}));
}

TEST_F(Session, TheClientVanishingDuringSetUpStopsNothing) {
  // The slow curl keeps the set-up busy well after the client has gone, so the helper has messages
  // left to write to a closed connection. They must not end it before it has undone its changes.
  addFault(R"({"program":"curl","delay_ms":300})");
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile, false, "ru", twoDirect));
  helper.until(engineStarting);
  helper.close();
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

TEST_F(Session, AnEngineThatIgnoresSigtermIsKilledSoTheTeardownEnds) {
  addFault(R"({"program":"amneziawg-go","engine":"ignore_term"})");
  auto start = std::chrono::steady_clock::now();
  auto outcome = runSession(requestLine(normalProfile));
  EXPECT_EQ(outcome.messages, concat(upToConnected, {cleanupStarted, disconnected}));
  EXPECT_EQ(outcome.exitStatus, 0);
  // A generous upper bound against a teardown that waits for the engine without end; it does not
  // pin down how long the grace period is.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  expectHostRestored(before);
}

TEST_F(Session, StopSignalsDuringTheTeardownLeaveNothingBehind) {
  // The engine ignoring SIGTERM holds the teardown open for its grace period.
  addFault(R"({"program":"amneziawg-go","engine":"ignore_term"})");
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile));
  helper.until(connected);
  helper.send("disconnect\n");
  // The disconnected message arrives while the helper is still occupied with the engine, and the
  // signals are aimed at that stretch.
  EXPECT_EQ(helper.until(disconnected), (std::vector<Status>{cleanupStarted, disconnected}));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    helper.signal(sig);
    // The pauses let the signals arrive one at a time, at different moments of the remaining
    // teardown.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(helper.rest(), std::vector<Status>{});
  // Status 0 shows that the teardown ran to its end. A helper ended by one of the signals would
  // report 128 plus its number, as in the test that signals while the request is read.
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

// Failures, each with the messages that end the session and its exit status.
// The route tool refuses as macOS's does: status 0, the reason in its output.
struct FailureCase {
  // Becomes the last part of the test's name, for which GoogleTest accepts letters, digits and
  // underscores, and must be unique in the list.
  const char* name;
  std::vector<const char*> faults;
  // Chooses the profile as well as the mode, since a probe is accepted only for a loopback
  // endpoint.
  bool probe;
  // The complete sequence from validated to the end, so a repeated or an additional message fails
  // the case too.
  std::vector<Status> messages;
  int exitStatus;
};

// These lists are built from top to bottom when the program starts, and some use an earlier one:
// upToRoutes must stay below upToConfigured. Each ends with the last message sent before the step
// that a case makes fail.
const std::vector<Status> upToCreated = {validated, engineStarting, interfaceCreated};
const std::vector<Status> upToConfigured = {validated, engineStarting, interfaceCreated, engineConfigured};
const std::vector<Status> upToRoutes = concat(upToConfigured, {routesConfiguring});
const std::vector<Status> upToDns = concat(upToConfigured, {routesConfiguring, routesApplied});
const std::vector<Status> startFailed = {cleanupStarted, error("TUNNEL_START_FAILED")};
// The first teardown leaves something undone and says so, then a second one succeeds. These cases
// therefore still expect the host to be restored although CLEANUP_FAILED was reported.
const std::vector<Status> undoFailed = {cleanupStarted, error("CLEANUP_FAILED"), cleanupStarted};

// GoogleTest finds this function by the parameter's type and prints the case's name with it in its
// reports, instead of the bytes of the structure.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failure : public Session, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, IsReportedOnceAndLeavesTheHostAsItWas) {
  const auto& c = GetParam();
  // The faults must be in place before the helper starts, because some of them hit its very first
  // tool run, the gateway query.
  for (const char* fault : c.faults) addFault(fault);
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(c.probe ? probeProfile : normalProfile, c.probe, "ru", twoDirect));
  std::vector<Status> messages;
  while (auto status = helper.next()) {
    messages.push_back(*status);
    // Only a case that gets as far as connected needs this, such as UndoAfterTheDisconnectFails.
    // Without it the helper would stay connected and the loop would wait for a message that does
    // not come.
    if (*status == connected) helper.send("disconnect\n");
  }
  EXPECT_EQ(messages, c.messages) << describe(messages);
  EXPECT_EQ(helper.wait(), c.exitStatus);
  expectHostRestored(before);
}

INSTANTIATE_TEST_SUITE_P(
    Session, Failure,
    ::testing::Values(
        FailureCase{"NoGateway", {R"({"program":"route","args":["get","default"],"refuse":"not in table"})"}, false,
                    {validated, error("TUNNEL_START_FAILED")}, 1},
        FailureCase{"GatewayLinkOnly", {R"({"program":"route","args":["get","default"],"output":"gateway: link#5\n"})"},
                    false, {validated, error("TUNNEL_START_FAILED")}, 1},
        FailureCase{"EngineNeverNamesItsInterface", {R"({"program":"amneziawg-go","engine":"name_never"})"}, false,
                    {validated, engineStarting, error("ENGINE_TUN_FAILED")}, 1},
        FailureCase{"EngineExitsAtOnce", {R"({"program":"amneziawg-go","engine":"exit_at_once"})"}, false,
                    {validated, engineStarting, error("ENGINE_TUN_FAILED")}, 1},
        FailureCase{"EngineNamesSomethingElse", {R"({"program":"amneziawg-go","engine":"name_wrong","output":"utun7x"})"},
                    false, {validated, engineStarting, error("ENGINE_TUN_FAILED")}, 1},
        // The name file is opened without following a link and never waited on.
        FailureCase{"EngineNameFileIsALink", {R"({"program":"amneziawg-go","engine":"name_link"})"}, false,
                    {validated, engineStarting, error("ENGINE_TUN_FAILED")}, 1},
        FailureCase{"EngineNameFileIsAFifo", {R"({"program":"amneziawg-go","engine":"name_fifo"})"}, false,
                    {validated, engineStarting, error("ENGINE_TUN_FAILED")}, 1},
        FailureCase{"ConfigurationRejected", {R"({"program":"awg","exit":1})"}, false, concat(upToCreated, startFailed), 1},
        FailureCase{"Ipv4AddressFails", {R"({"program":"ifconfig","args":["inet"],"exit":1})"}, false,
                    concat(upToCreated, startFailed), 1},
        FailureCase{"Ipv6AddressFails", {R"({"program":"ifconfig","args":["inet6"],"exit":1})"}, false,
                    concat(upToCreated, startFailed), 1},
        FailureCase{"SecondDirectRouteFails", {R"({"program":"route","args":["add","-net"],"nth":2,"refuse":"File exists"})"}, false,
                    concat(upToConfigured, startFailed), 1},
        FailureCase{"HostRouteFails", {R"({"program":"route","args":["add","-host"],"refuse":"Network is unreachable"})"}, false,
                    concat(upToRoutes, startFailed), 1},
        FailureCase{"FourthHalfFails", {R"({"program":"route","args":["add","8000::/1"],"refuse":"File exists"})"}, false,
                    concat(upToRoutes, startFailed), 1},
        FailureCase{"ServiceListingFails", {R"({"program":"networksetup","args":["-listallnetworkservices"],"exit":1})"},
                    false, concat(upToDns, startFailed), 1},
        FailureCase{"SecondDnsQueryFails", {R"({"program":"networksetup","args":["-getdnsservers"],"nth":2,"exit":1})"},
                    false, concat(upToDns, startFailed), 1},
        FailureCase{"DnsChangeFails", {R"({"program":"networksetup","args":["-setdnsservers"],"nth":2,"exit":1})"},
                    false, concat(upToDns, startFailed), 1},
        FailureCase{"ReachabilityFails", {R"({"program":"curl","output":"200"})"}, false,
                    concat(upToDns, {dnsApplied, checkStart, cleanupStarted, error("TUNNEL_CHECK_FAILED")}), 1},
        FailureCase{"ReachabilityFailsAndTheUndoToo",
                    {R"({"program":"curl","exit":28})", R"({"program":"route","args":["delete","-host"],"nth":1,"refuse":"entry in use"})"},
                    false, concat(upToDns, concat({dnsApplied, checkStart}, undoFailed)), 1},
        FailureCase{"UndoAfterTheDisconnectFails", {R"({"program":"route","args":["delete","::/1"],"nth":1,"refuse":"entry in use"})"},
                    false, concat(upToConnected, undoFailed), 1},
        FailureCase{"ProbeRouteCheckFails",
                    {R"({"program":"route","args":["get","198.51.100.0/24"],"refuse":"not in table"})"}, true,
                    concat(upToConfigured, startFailed), 1},
        FailureCase{"ProbeRouteLeadsElsewhere",
                    {R"({"program":"route","args":["get","10.0.0.0/8"],"output":"   route to: 10.0.0.0\ndestination: 10.0.0.0\n       mask: 255.0.0.0\n    gateway: 192.168.1.10\n  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC>\n"})"},
                    true, concat(upToConfigured, startFailed), 1},
        // The route tool said the route was added, but it is not there: the
        // lookup answers with the default route, through the same gateway.
        FailureCase{"ProbeRouteMissing",
                    {R"({"program":"route","args":["add","198.51.100.0/24"],"output":"add net 198.51.100.0/24: gateway 192.168.1.1\n","no_effect":true})"},
                    true, concat(upToConfigured, startFailed), 1},
        FailureCase{"ProbeAddressMissing", {R"({"program":"ifconfig","args":["utun0"],"output":"utun0: flags=0\n"})"},
                    true, concat(upToConfigured, startFailed), 1},
        // A failed deletion in a probe's teardown is retried, not left behind.
        FailureCase{"ProbeTeardownDeletionFails", {R"({"program":"route","args":["delete"],"nth":1,"refuse":"entry in use"})"}, true,
                    concat(upToConfigured, {tested, cleanupStarted, cleanupStarted}), 0}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The user's own route to a requested prefix makes the addition fail (File
// exists, status 0): the session must neither claim it nor delete it.
TEST_F(Session, ADirectRouteThatAlreadyExistsIsNotTakenOver) {
  {
    // The lock covers the whole change from load to save, so no other change to the simulated host
    // can fall in between. The inner block releases it before the snapshot and the session need
    // the host.
    auto lock = simmac::lockHost();
    auto state = simmac::loadState();
    state.routes.push_back({"198.51.100.0/24", "192.168.1.5", "en0", false});
    simmac::saveState(state);
  }
  // Taken again so that the user's route counts as part of the state to be restored.
  before = snapshot();
  ASSERT_TRUE(hasRoute(before, "198.51.100.0/24 via 192.168.1.5 on en0")) << describe(before);

  auto outcome = runSession(requestLine(normalProfile, false, "ru", twoDirect));
  EXPECT_EQ(outcome.messages, concat(upToConfigured, startFailed)) << describe(outcome.messages);
  EXPECT_EQ(outcome.exitStatus, 1);
  expectHostRestored(before);
  // The restored host alone would not show a deletion that was tried and failed, so the commands
  // themselves are checked as well.
  std::vector<nlohmann::json> deletions;
  for (const auto& run : toolInvocations()) {
    const auto& args = run.at("args");
    if (std::find(args.begin(), args.end(), "delete") != args.end()) deletions.push_back(args);
  }
  // Only the direct route the session added is undone.
  EXPECT_EQ(deletions, std::vector<nlohmann::json>{nlohmann::json::array({"-q", "-n", "delete", "-net", "10.0.0.0/8"})});
}

// Rows reached through the request or the host rather than a tool.
struct RefusalCase {
  // There is no exit status here, unlike in FailureCase: a refusal always ends with 1, which the
  // test checks itself.
  const char* name;
  std::string profile;
  bool probe;
  std::vector<Status> messages;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public Session, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, EndsBeforeAnythingChanges) {
  const auto& c = GetParam();
  auto outcome = runSession(requestLine(c.profile, c.probe));
  EXPECT_EQ(outcome.messages, c.messages) << describe(outcome.messages);
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_TRUE(toolInvocations().size() <= 1);  // at most the gateway query
  expectHostRestored(before);
}

// An error without validated before it means the profile itself was rejected; the endpoint is
// judged after that message. A probe takes the literal IPv4 loopback address and refuses
// "localhost" even though that name leads to it. An IPv6 endpoint, loopback or not, gets the error
// about the missing IPv4 address instead.
INSTANTIATE_TEST_SUITE_P(
    Session, Refusal,
    ::testing::Values(
        RefusalCase{"BadProfile", "[Interface]\n", false, {error("INVALID_PROFILE")}},
        RefusalCase{"ProbeToANonLoopbackEndpoint", normalProfile, true, {validated, error("INVALID_PROFILE")}},
        RefusalCase{"ProbeToLocalhostByName", profileWith("localhost:443"), true, {validated, error("INVALID_PROFILE")}},
        RefusalCase{"ProbeToIpv6Loopback", profileWith("[::1]:443"), true, {validated, error("ENDPOINT_IPV4_UNAVAILABLE")}},
        RefusalCase{"Ipv6Endpoint", profileWith("[2001:db8::1]:443"), false, {validated, error("ENDPOINT_IPV4_UNAVAILABLE")}},
        // Refused by the resolver itself (an empty label): no query is sent.
        RefusalCase{"UnresolvableEndpoint", profileWith("a..b:443"), false, {validated, error("TUNNEL_START_FAILED")}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// Already contains systemRoot(), unlike the constant of the same name in recovery_test.cpp; the
// unnamed namespaces keep the two apart.
std::string installDir() { return systemRoot() + "/Library/Application Support/VarnokVPN"; }

TEST_F(Session, ALockHeldByAnotherSessionIsReportedAndLeftAlone) {
  std::string path = installDir() + "/session.lock";
  // A flock lock belongs to the open file, which a child process would share through an inherited
  // descriptor. O_CLOEXEC keeps the helper from receiving it, so the helper really competes for
  // the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto outcome = runSession(requestLine(normalProfile));
  EXPECT_EQ(outcome.messages, (std::vector<Status>{validated, error("ALREADY_CONNECTED")}));
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_TRUE(runtimeDirs().empty());
  // Still held by the test: the refused session has not released or replaced a lock that is not
  // its own. The check has to come before the descriptor is closed, which frees the lock.
  EXPECT_FALSE(lockIsFree());
  ::close(fd);
  expectHostRestored(before);
}

TEST_F(Session, ALockFileOthersCouldOpenIsMadePrivate) {
  // Anyone who could open it could hold its lock, and every session would
  // then be refused.
  const std::string path = installDir() + "/session.lock";
  // flock needs no more than an open descriptor, so permission to read is enough to hold the lock.
  // That is why 0644 and 0604 have to be corrected just like 0666.
  for (mode_t mode : {0644, 0666, 0604}) {
    SCOPED_TRACE(mode);
    // Append mode creates the file if it is missing and leaves an existing one as it is. The chmod
    // after it sets the exact mode, which the process's umask could otherwise reduce.
    std::fclose(std::fopen(path.c_str(), "a"));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto outcome = runSession(requestLine(normalProfile));
    EXPECT_EQ(outcome.exitStatus, 0) << describe(outcome.messages);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type and keeps the permission bits along with set-user-id,
    // set-group-id and sticky, so none of those may be left either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  expectHostRestored(before);
}

// Replaces a path of the simulated Mac for one test and puts it back.
class Replaced {
 public:
  Replaced(std::string path, bool withDirectory) : path_(std::move(path)) {
    // The path must exist, since rename throws otherwise; a caller has to create it first if it
    // may be missing. The member is used because the parameter has been moved from.
    std::filesystem::rename(path_, path_ + ".saved");
    if (withDirectory) {
      std::filesystem::create_directory(path_);
    } else {
      std::fclose(std::fopen(path_.c_str(), "w"));
    }
  }
  ~Replaced() {
    // The replacement has to go first, as a file cannot be renamed onto a directory. remove_all
    // copes with both kinds, and with anything created inside the directory meanwhile.
    std::filesystem::remove_all(path_);
    std::filesystem::rename(path_ + ".saved", path_);
  }

 private:
  std::string path_;
};

TEST_F(Session, StorageFailuresAreReportedAfterTheTeardown) {
  {
    // Makes sure there is a lock file to move aside, also when this test runs first.
    std::fclose(std::fopen((installDir() + "/session.lock").c_str(), "a"));
    // A directory in the lock file's place cannot be opened for writing, which makes the lock fail
    // for a reason other than being held. The inner blocks put the paths back before the host is
    // compared.
    Replaced lock(installDir() + "/session.lock", true);
    auto outcome = runSession(requestLine(normalProfile));
    EXPECT_EQ(outcome.messages, (std::vector<Status>{validated, error("LOCK_STORAGE_FAILED")}));
    EXPECT_EQ(outcome.exitStatus, 1);
  }
  {
    // With a plain file where the directory should be, the session cannot create its runtime
    // directory in it.
    Replaced runtime(systemRoot() + "/private/var/run", false);
    auto outcome = runSession(requestLine(normalProfile));
    EXPECT_EQ(outcome.messages, (std::vector<Status>{validated, error("RUNTIME_STORAGE_FAILED")}));
    EXPECT_EQ(outcome.exitStatus, 1);
  }
  expectHostRestored(before);
}

TEST_F(Session, ALinkOrAFifoAtTheLockPathIsNeitherFollowedNorWaitedOn) {
  const std::string lock = installDir() + "/session.lock";
  const std::string target = systemRoot() + "/private/var/run/lock-target";
  // symlink and mkfifo both fail if the name is already taken, so the path is cleared here and
  // again at the end of each pass.
  std::filesystem::remove(lock);
  for (bool fifo : {false, true}) {
    if (fifo) {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
    }
    // For the FIFO, returning at all is part of the test: an open that waits for the other end
    // would hang here.
    auto outcome = runSession(requestLine(normalProfile));
    EXPECT_EQ(outcome.messages, (std::vector<Status>{validated, error("LOCK_STORAGE_FAILED")})) << fifo;
    EXPECT_EQ(outcome.exitStatus, 1);
    // The target does not exist beforehand, so opening the lock through the link and creating the
    // file would leave it behind as evidence.
    EXPECT_FALSE(std::filesystem::exists(target)) << "the link was followed";
    std::filesystem::remove(lock);
    std::filesystem::remove(target);
  }
  std::fclose(std::fopen(lock.c_str(), "a"));  // the lock file as a session leaves it
  expectHostRestored(before);
}

TEST_F(Session, AnEngineThatCannotStartIsReportedByTheExitReport) {
  std::string engine = installDir() + "/amneziawg-go";
  ASSERT_EQ(::chmod(engine.c_str(), 0644), 0);  // still trusted, but not executable
  auto outcome = runSession(requestLine(normalProfile));
  ::chmod(engine.c_str(), 0755);
  // The engine has been announced but never ran, which is told apart from ENGINE_TUN_FAILED, the
  // error for an engine that ran without providing a usable interface.
  EXPECT_EQ(outcome.messages, (std::vector<Status>{validated, engineStarting, error("ENGINE_EXEC_FAILED")}));
  EXPECT_EQ(outcome.exitStatus, 1);
  expectHostRestored(before);
}

// Termination signals.
TEST_F(Session, ASignalWhileTheRequestIsReadEndsTheProcessSilently) {
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.rest(), std::vector<Status>{});
  // No session has begun, so there is nothing to undo or to say, and the status follows the
  // shell's convention for a signal: 128 + 15 = 143 for SIGTERM.
  EXPECT_EQ(helper.wait(), 128 + SIGTERM);
  expectHostRestored(before);
}

TEST_F(Session, ASignalDuringSetUpTakesEffectOnceConnected) {
  // Half a second of curl keeps the reachability check open, so that the signal arrives between
  // checkStart and connected.
  addFault(R"({"program":"curl","delay_ms":500})");
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile));
  helper.until(checkStart);
  helper.signal(SIGTERM);
  // The signal is kept until the set-up is complete: connected is still sent, then the ordinary
  // teardown follows, and the status is 0 rather than 143.
  EXPECT_EQ(helper.rest(), (std::vector<Status>{connected, cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

TEST_F(Session, EachTerminationSignalEndsAConnectedSession) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // A new helper for each signal on the same host without a reset, so the check at the end of a
    // pass also guarantees the next one its starting state.
    HelperRun helper;
    ASSERT_TRUE(helper.greeted());
    helper.send(requestLine(normalProfile, false, "ru", twoDirect));
    helper.until(connected);
    helper.signal(sig);
    EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected})) << sig;
    EXPECT_EQ(helper.wait(), 0) << sig;
    expectHostRestored(before);
  }
}

TEST_F(Session, ASignalDuringAProbeHasNoEffectOnIt) {
  // The delay holds the probe between interfaceCreated and engineConfigured while the signal is
  // sent.
  addFault(R"({"program":"awg","delay_ms":300})");
  HelperRun helper;
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(probeProfile, true));
  helper.until(interfaceCreated);
  helper.signal(SIGTERM);
  // The probe still reaches tested: it ends by itself, so the signal neither shortens it nor
  // changes its messages or its status.
  EXPECT_EQ(helper.rest(), (std::vector<Status>{engineConfigured, tested, cleanupStarted}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

}  // namespace
}  // namespace e2e

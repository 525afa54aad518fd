/*
 * Tests the fault rules and the call log of the simulated Mac. A test registers rules through the
 * control program, runs simulated tools as real processes, and then compares their output and
 * status with the stored host state. Rules and state live outside the test process, so they carry
 * over from one tool run to the next until they are cleared or the host is reset. The fixture
 * resets the host before each test, and a rule must be registered before the run it is meant to
 * hit.
 */
#include "fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

using namespace simtest;

namespace {

// A failed ASSERT leaves only this helper, so the calling test carries on and its own checks fail
// as well.
void fault(const std::string& rule) {
  Result r = run(SIMCTL, {"fault", rule});
  ASSERT_EQ(r.status, 0) << rule << "\n" << r.output;
}

// Two flags come before "add", so a rule asking for "add", "-net" has to match inside the argument
// list and not just at its start.
const std::vector<std::string> addNet(const std::string& prefix) {
  return {"-q", "-n", "add", "-net", prefix, "192.168.1.1"};
}

TEST_F(Simmac, FaultFiresOnTheNthMatchingInvocationOnly) {
  // Inside the raw string "\n" stays two characters, which JSON then reads as a line feed.
  fault(R"({"program":"route","args":["add","-net"],"nth":2,"exit":1,"output":"route: injected\n"})");
  play({
      {"route", {"-n", "get", "default"}, 0, "gateway:"},  // does not match: no "add"
      {"route", addNet("10.1.0.0/16"), 0, ""},
      {"route", addNet("10.2.0.0/16"), 1, "route: injected\n"},
      {"route", addNet("10.3.0.0/16"), 0, ""},
  });
  simmac::State s = state();
  EXPECT_GE(simmac::findRoute(s, "10.1.0.0/16"), 0);
  EXPECT_EQ(simmac::findRoute(s, "10.2.0.0/16"), -1);  // a failing tool changed nothing
  EXPECT_GE(simmac::findRoute(s, "10.3.0.0/16"), 0);
  // Three and not four: the "get" run did not match and was not counted, while matching runs are
  // counted even after the rule has fired.
  EXPECT_EQ(s.faults.at(0).count, 3);
}

TEST_F(Simmac, FaultEffectsReplaceOutputAndStatusAsAsked) {
  // A failing exit normally leaves the host unchanged; "no_effect":false lifts that, so the DNS
  // change is made and then reported as failed. The second rule replaces just the output and the
  // status stays 0. The third silences the tool without making it fail.
  fault(R"({"program":"*","args":["-setdnsservers"],"exit":1,"no_effect":false})");
  fault(R"({"program":"route","args":["get"],"output":"gateway: link#5\n"})");
  fault(R"({"program":"networksetup","args":["-listallnetworkservices"],"no_effect":true})");
  play({
      // Changed, yet reported as failed.
      {"networksetup", {"-setdnsservers", "Wi-Fi", "10.8.0.1"}, 1, ""},
      {"networksetup", {"-getdnsservers", "Wi-Fi"}, 0, "10.8.0.1\n"},
      {"route", {"-n", "get", "default"}, 0, "gateway: link#5\n"},
      {"networksetup", {"-listallnetworkservices"}, 0, ""},
  });
  // play() only looks for a substring, and an empty one checks nothing, so the exact outputs are
  // compared here. It also shows that a rule without "nth" fires on later runs too.
  EXPECT_EQ(tool("route", {"-n", "get", "default"}).output, "gateway: link#5\n");
  EXPECT_EQ(tool("networksetup", {"-listallnetworkservices"}).output, "");

  EXPECT_EQ(run(SIMCTL, {"faults-clear"}).status, 0);
  EXPECT_NE(tool("route", {"-n", "get", "default"}).output.find("gateway: 192.168.1.1"), std::string::npos);
  // Mistyped rules are refused rather than silently never firing.
  EXPECT_NE(run(SIMCTL, {"fault", R"({"program":"route","exit_status":1})"}).status, 0);
  // A rule names a program by its bare name, not by its path.
  EXPECT_NE(run(SIMCTL, {"fault", R"({"program":"/sbin/route"})"}).status, 0);
  // Engine faults are accepted only for a rule that names the engine.
  EXPECT_NE(run(SIMCTL, {"fault", R"({"program":"route","engine":"name_never"})"}).status, 0);
}

// A refusal is reported as the real tool would: route by its output alone
// (status 0, the result line carrying the reason), any other tool with status 1.
TEST_F(Simmac, RefusalFaultsFailTheWayTheToolDoes) {
  fault(R"({"program":"route","args":["add","-net"],"nth":2,"refuse":"File exists"})");
  fault(R"({"program":"route","args":["delete"],"refuse":"not in table","delay_ms":50})");
  fault(R"({"program":"networksetup","args":["-setdnsservers"],"refuse":"Operation not permitted"})");
  // A refused route call prints the reason twice, in the result line and after this prefix. With
  // status 0, that text is the one sign of failure a caller gets.
  const std::string socket = "route: writing to routing socket: ";
  play({
      {"route", addNet("10.1.0.0/16"), 0, ""},
      {"route", addNet("10.2.0.0/16"), 0, "add net 10.2.0.0/16: gateway 192.168.1.1: File exists\n" + socket + "File exists\n"},
      {"route", {"-q", "-n", "delete", "-net", "10.1.0.0/16"}, 0,
       "delete net 10.1.0.0/16: not in table\n" + socket + "not in table\n"},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "10.8.0.1"}, 1, "networksetup: Operation not permitted\n"},
  });
  simmac::State s = state();
  EXPECT_GE(simmac::findRoute(s, "10.1.0.0/16"), 0);  // a refusal changed nothing
  EXPECT_EQ(simmac::findRoute(s, "10.2.0.0/16"), -1);
  EXPECT_TRUE(simmac::findService(s, "Wi-Fi")->dns.empty());
}

TEST_F(Simmac, HangingToolHoldsNoLockAndDiesOnSigkill) {
  fault(R"({"program":"curl","hang":true,"output":"0"})");
  fault(R"({"program":"route","args":["delete"],"delay_ms":300})");
  Options opt;
  // run() then returns at once, and its status holds the process id, which Child takes over.
  opt.waitForExit = false;
  Child hung(run(simmac::toolPath("curl"), {"-4"}, opt).status);
  // Others go on while it hangs.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // If the hanging tool held the host lock, this step would block and never finish.
  play({{"route", addNet("10.0.0.0/8"), 0, ""}});
  // No value means that the process was still running when the time was up.
  EXPECT_FALSE(waitFor(hung.pid, std::chrono::milliseconds(200)));
  // Death by a signal is reported the way shells do it, as 128 plus the signal number: 137 for
  // SIGKILL.
  EXPECT_EQ(hung.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);

  // Only the lower bound is checked, since a busy machine may add any amount to the 300 ms.
  auto start = std::chrono::steady_clock::now();
  play({{"route", {"-q", "-n", "delete", "-net", "10.0.0.0/8"}, 0, ""}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(simmac::findRoute(state(), "10.0.0.0/8"), -1);  // a delay alone keeps the effect
}

TEST_F(Simmac, EngineFaultsBreakTheNameOrTheProcess) {
  struct Case {
    std::string rule;
    std::string name;    // what the name file holds after a while
    bool interface;      // utun0 was created
    bool exitsAtOnce;
  };
  // An interface is created even when its name is announced wrongly or not at all, so the name
  // file and the host state can disagree. The engine's own name ends in a line feed, while the
  // injected "utun7x" is written just as given.
  const Case cases[] = {
      {R"({"program":"amneziawg-go","engine":"name_wrong","output":"utun7x"})", "utun7x", true, false},
      {R"({"program":"amneziawg-go","engine":"name_never"})", "", true, false},
      {R"({"program":"amneziawg-go","engine":"exit_at_once"})", "", false, true},
      {R"({"program":"amneziawg-go","engine":"name_late","delay_ms":300})", "utun0\n", true, false},
      {R"({"program":"*","exit":1})", "utun0\n", true, false},  // "*" never matches the engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Removes the rule and the interface of the case before; otherwise both would leak into this
    // one.
    simmac::resetHost({});
    fault(c.rule);
    Engine engine("faults");
    // Must be longer than the 300 ms of "name_late", as the name file is read right after this
    // wait.
    auto exited = waitFor(engine.child.pid, std::chrono::milliseconds(500));
    if (c.exitsAtOnce) {
      EXPECT_EQ(exited, 1);
      // waitFor has already collected the process, so its id may be given to another one and must
      // not be kept.
      engine.child.pid = -1;
    } else {
      EXPECT_FALSE(exited);
    }
    EXPECT_EQ(slurp(engine.nameFile), c.name);
    EXPECT_EQ(simmac::findInterface(state(), "utun0") != nullptr, c.interface);
  }
}

TEST_F(Simmac, EngineIgnoringSigtermEndsOnlyByAKillThatTakesItsInterfaceAlong) {
  fault(R"({"program":"amneziawg-go","engine":"ignore_term"})");
  Engine engine("ignore");
  // Waiting for the name makes sure that utun0 exists before a route is put on it.
  ASSERT_EQ(engine.name(), "utun0\n");
  play({{"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""}});
  // stop() gives no value when the process outlives the signal, and the route check that follows
  // shows that nothing was torn down.
  EXPECT_FALSE(engine.child.stop(SIGTERM, std::chrono::milliseconds(300)));
  EXPECT_GE(simmac::findRoute(state(), "0.0.0.0/1"), 0);
  EXPECT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  EXPECT_EQ(simmac::findRoute(state(), "0.0.0.0/1"), -1);
  EXPECT_EQ(simmac::findInterface(state(), "utun0"), nullptr);
}

TEST_F(Simmac, LogRecordsArgumentsInputEnvironmentDescriptorsAndGroup) {
  // Kept outside the block because the engine is gone when the log is checked, and its path is
  // part of the expected environment.
  std::string nameFile;
  {
    Engine engine("log");
    nameFile = engine.nameFile;
    ASSERT_EQ(engine.name(), "utun0\n");
    Options opt;
    opt.input = "[Interface]\n[Peer]\nPublicKey = d29ybGQ=\n";
    opt.ownGroup = true;
    // "EMPTY=" checks that a variable without a value is logged and not dropped.
    opt.env = std::vector<std::string>{"PATH=/usr/bin", "HOME=/var/empty", "EMPTY="};
    ASSERT_EQ(tool("awg", {"setconf", "utun0", "/dev/stdin"}, opt).status, 0);
    // With O_CLOEXEC the descriptor does not reach the child by itself. Only inheritFd passes it
    // on, and it arrives as number 9, the single entry expected in the log.
    int leaked = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Options leak;
    leak.inheritFd = leaked;
    tool("ifconfig", {"utun0"}, leak);
    ::close(leaked);
  }
  auto log = simmac::readLog();
  // Has to be an ASSERT, as the checks below index the entries. Their order is fixed because the
  // engine had announced its name before the other tools were run.
  ASSERT_EQ(log.size(), 3u);

  EXPECT_EQ(log[0]["seq"], 1);
  EXPECT_EQ(log[0]["name"], "amneziawg-go");
  EXPECT_EQ(log[0]["program"], simmac::toolPath("amneziawg-go"));
  EXPECT_EQ(log[0]["args"], nlohmann::json({"-f", "utun"}));
  EXPECT_EQ(log[0]["env"], nlohmann::json({"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "WG_TUN_NAME_FILE=" + nameFile,
                                           "LOG_LEVEL=error"}));
  // The standard streams are not listed, so an engine started without leaks shows an empty list.
  EXPECT_EQ(log[0]["fds"], nlohmann::json::array());
  EXPECT_EQ(log[0]["pgrp_leader"], false);

  EXPECT_EQ(log[1]["seq"], 2);
  EXPECT_EQ(log[1]["args"], nlohmann::json({"setconf", "utun0", "/dev/stdin"}));
  EXPECT_EQ(log[1]["stdin"], "[Interface]\n[Peer]\nPublicKey = d29ybGQ=\n");
  EXPECT_EQ(log[1]["pgrp_leader"], true);
  EXPECT_EQ(log[1]["env"], nlohmann::json({"PATH=/usr/bin", "HOME=/var/empty", "EMPTY="}));

  EXPECT_EQ(log[2]["seq"], 3);
  EXPECT_EQ(log[2]["fds"], nlohmann::json::parse(R"([{"fd":9,"target":"/dev/null"}])"));
  EXPECT_FALSE(log[2].contains("stdin"));
}

}  // namespace

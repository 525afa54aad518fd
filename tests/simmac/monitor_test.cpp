#include "fixture.h"

#include <signal.h>

using namespace simtest;

namespace {

// The pid the last tool run logged.
std::string lastPid() {
  simmac::HostLock lock = simmac::lockHost();
  return simmac::readLog().back().at("pid").dump();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

const std::string locks = "locks:  inits: \n";

TEST_F(Simmac, MonitorPrintsEveryChangeOfRoutesAndAddresses) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;  // utun0, if# 3
  simmac::resetHost(opts);
  Monitor monitor;
  ASSERT_TRUE(monitor.started());
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> messages;  // PID: the route run's own
  };
  const Case cases[] = {
      {"route",
       {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"},
       {"RTM_ADD: Add Route: len 132, pid: PID, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n 10.0.0.0 192.168.1.1 255.0.0.0\n"}},
      {"route",
       {"-n", "change", "-net", "10.0.0.0/8", "192.168.1.7"},
       {"RTM_CHANGE: Change Metrics or flags: len 132, pid: PID, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>\n" +
        locks + "sockaddrs: <DST,GATEWAY,NETMASK>\n 10.0.0.0 192.168.1.7 255.0.0.0\n"}},
      {"route",
       {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"},
       {"RTM_ADD: Add Route: len 124, pid: PID, seq 1, errno 0, flags:<UP,GATEWAY,HOST,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY>\n 203.0.113.7 192.168.1.1\n"}},
      {"route",
       {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"},
       {"RTM_ADD: Add Route: len 136, pid: PID, seq 1, errno 0, flags:<UP,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n default utun0 128.0.0.0\n"}},
      {"route",
       {"-q", "-n", "add", "-inet6", "8000::/1", "-interface", "utun0"},
       {"RTM_ADD: Add Route: len 152, pid: PID, seq 1, errno 0, flags:<UP,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n 8000:: utun0 8000::\n"}},
      // A deleted route is no longer up.
      {"route",
       {"-q", "-n", "delete", "-net", "10.0.0.0/8"},
       {"RTM_DELETE: Delete Route: len 132, pid: PID, seq 1, errno 0, flags:<GATEWAY,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n 10.0.0.0 192.168.1.7 255.0.0.0\n"}},
      // Queries and refusals change nothing and say nothing.
      {"route", {"-n", "get", "default"}, {}},
      {"route", {"-q", "-n", "delete", "-net", "10.0.0.0/8"}, {}},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, {}},
      {"route",
       {"-n", "delete", "default"},
       {"RTM_DELETE: Delete Route: len 128, pid: PID, seq 1, errno 0, flags:<GATEWAY,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n default 192.168.1.1 default\n"}},
      {"ifconfig",
       {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "mtu", "1280"},
       {"RTM_NEWADDR: address being added to iface: len 80, metric 0, flags:<UP>\n"
        "sockaddrs: <NETMASK,IFP,IFA,BRD>\n 255.255.255.255 utun0 10.8.0.2 10.8.0.2\n"}},
      {"ifconfig",
       {"utun0", "inet6", "fd00::2/64", "alias"},
       {"RTM_NEWADDR: address being added to iface: len 84, metric 0, flags:<UP>\n"
        "sockaddrs: <NETMASK,IFP,IFA>\n ffff:ffff:ffff:ffff:: utun0 fd00::2\n"}},
      {"ifconfig", {"utun0", "down"}, {"RTM_IFINFO: iface status change: len 112, if# 3, flags:<PTP,MULTICAST>\n"}},
      {"ifconfig", {"utun0", "up"}, {"RTM_IFINFO: iface status change: len 112, if# 3, flags:<UP,PTP,RUNNING,MULTICAST>\n"}},
      {"ifconfig",
       {"en0", "inet", "192.168.1.20", "netmask", "255.255.255.0"},
       {"RTM_DELADDR: address being removed from iface: len 80, metric 0, flags:<UP>\n"
        "sockaddrs: <NETMASK,IFP,IFA,BRD>\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
        "RTM_NEWADDR: address being added to iface: len 80, metric 0, flags:<UP>\n"
        "sockaddrs: <NETMASK,IFP,IFA,BRD>\n 255.255.255.0 en0 192.168.1.20 192.168.1.255\n"}},
      {"ifconfig",
       {"utun0", "inet6", "fd00::2", "-alias"},
       {"RTM_DELADDR: address being removed from iface: len 84, metric 0, flags:<UP>\n"
        "sockaddrs: <NETMASK,IFP,IFA>\n ffff:ffff:ffff:ffff:: utun0 fd00::2\n"}},
  };
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    Result r = tool(c.program, c.args);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string pid = lastPid();
    for (const auto& m : c.messages) EXPECT_EQ(monitor.next(), replaced(m, "PID", pid));
  }
  // Nothing more than the above came.
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
}

TEST_F(Simmac, MonitorSeesATunnelComeAndGoWithItsEngine) {
  Monitor monitor;
  Engine engine("monitor");
  ASSERT_EQ(engine.name(), "utun0\n");
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 3, flags:<PTP,MULTICAST>\n");
  play({
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "up"}, 0, ""},
  });
  EXPECT_NE(monitor.next().find("RTM_ADD: Add Route"), std::string::npos);
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 3, flags:<UP,PTP,RUNNING,MULTICAST>\n");
  EXPECT_NE(monitor.next().find("RTM_NEWADDR"), std::string::npos);

  // Killed, the engine closes its utun: the kernel says so at once, before any tool runs.
  ASSERT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  EXPECT_EQ(monitor.next(), "RTM_DELETE: Delete Route: len 136, pid: 0, seq 0, errno 0, flags:<DONE,STATIC>\n" + locks +
                                "sockaddrs: <DST,GATEWAY,NETMASK>\n default utun0 128.0.0.0\n");
  EXPECT_EQ(monitor.next(), "RTM_DELADDR: address being removed from iface: len 80, metric 0, flags:<UP>\n"
                            "sockaddrs: <NETMASK,IFP,IFA,BRD>\n 255.255.255.255 utun0 10.8.0.2 10.8.0.2\n");
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 3, flags:<PTP,MULTICAST>\n");
  EXPECT_EQ(simmac::findInterface(state(), "utun0"), nullptr);

  // One that stops on SIGTERM takes its utun away itself.
  Engine second("monitor2");
  ASSERT_EQ(second.name(), "utun0\n");
  EXPECT_NE(monitor.next().find("RTM_IFINFO"), std::string::npos);
  ASSERT_EQ(second.child.stop(SIGTERM, std::chrono::seconds(5)), 0);
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 3, flags:<PTP,MULTICAST>\n");
}

// A tunnel whose engine died before anyone looked is taken away by the next
// tool run, and that run's save says so.
TEST_F(Simmac, MonitorSeesAnEngineDeadBeforeItStarted) {
  Engine engine("early");
  ASSERT_EQ(engine.name(), "utun0\n");
  play({{"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun0"}, 0, ""}});
  ASSERT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  Monitor monitor;
  auto seen = monitor.until("RTM_IFINFO");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "RTM_DELETE: Delete Route: len 152, pid: 0, seq 0, errno 0, flags:<DONE,STATIC>\n" + locks +
                         "sockaddrs: <DST,GATEWAY,NETMASK>\n :: utun0 8000::\n");
}

TEST_F(Simmac, MonitorIsLoggedHoldsNoLockAndEndsWithItsReaderOrASignal) {
  {
    Monitor monitor;
    ASSERT_TRUE(monitor.started());
    { simmac::HostLock lock = simmac::lockHost(); }  // free while it waits
    auto log = simmac::readLog();
    EXPECT_EQ(log.back().at("name"), "route");
    EXPECT_EQ(log.back().at("args"), nlohmann::json({"-n", "monitor"}));

    // A reset puts a new file under it; it follows that one.
    simmac::resetHost({});
    play({{"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""}});
    EXPECT_NE(monitor.next().find(" 10.0.0.0 192.168.1.1 255.0.0.0\n"), std::string::npos);

    // Its reader gone, it ends as route(8) does on its next write, without waiting for one.
    monitor.child.output.reset();
    EXPECT_EQ(waitFor(monitor.child.pid, std::chrono::seconds(10)), 128 + SIGPIPE);
    monitor.child.pid = -1;
  }
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    Monitor monitor;
    ASSERT_TRUE(monitor.started());
    ::kill(monitor.child.pid, sig);
    EXPECT_EQ(waitFor(monitor.child.pid, std::chrono::seconds(10)), 128 + sig);
    monitor.child.pid = -1;
  }
}

}  // namespace

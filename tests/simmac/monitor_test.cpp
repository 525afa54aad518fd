#include "fixture.h"
#include "simmac/monitor.h"

#include <signal.h>
#include <unistd.h>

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

const std::string ifinfoDown = "RTM_IFINFO: iface status change: len 112, if# 3, flags:<PTP,MULTICAST>\n";
const std::string ifinfoUp = "RTM_IFINFO: iface status change: len 112, if# 3, flags:<UP,PTP,RUNNING,MULTICAST>\n";

// Every route run writes one message, answered or refused, and every monitor
// prints it with that run's pid; the kernel's own changes (ifconfig) have pid 0.
TEST_F(Simmac, MonitorPrintsEveryRoutingSocketWrite) {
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
      // An add and a change echo what route sent.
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
      // A deletion reports the route deleted, no longer up.
      {"route",
       {"-q", "-n", "delete", "-net", "10.0.0.0/8"},
       {"RTM_DELETE: Delete Route: len 132, pid: PID, seq 1, errno 0, flags:<GATEWAY,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n 10.0.0.0 192.168.1.7 255.0.0.0\n"}},
      // A query reports the route found, its interface and its source address
      // (the interface's link address when it was given none).
      {"route",
       {"-n", "get", "default"},
       {"RTM_GET: Report Metrics: len 164, pid: PID, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK,IFP,IFA>\n default 192.168.1.1 default en0 192.168.1.10\n"}},
      {"route",
       {"-n", "get", "-inet", "0.0.0.0/1"},
       {"RTM_GET: Report Metrics: len 176, pid: PID, seq 1, errno 0, flags:<UP,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK,IFP,IFA>\n default utun0 128.0.0.0 utun0 utun0\n"}},
      {"route",
       {"-n", "get", "-host", "203.0.113.7"},
       {"RTM_GET: Report Metrics: len 160, pid: PID, seq 1, errno 0, flags:<UP,GATEWAY,HOST,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,IFP,IFA>\n 203.0.113.7 192.168.1.1 en0 192.168.1.10\n"}},
      // A refusal is the request as sent, not DONE, with the kernel's errno.
      {"route",
       {"-q", "-n", "delete", "-net", "10.0.0.0/8"},
       {"RTM_DELETE: Delete Route: len 116, pid: PID, seq 1, errno 3, flags:<UP,GATEWAY,STATIC>\n" + locks +
        "sockaddrs: <DST,NETMASK>\n 10.0.0.0 255.0.0.0\n"}},
      {"route",
       {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"},
       {"RTM_ADD: Add Route: len 124, pid: PID, seq 1, errno 17, flags:<UP,GATEWAY,HOST,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY>\n 203.0.113.7 192.168.1.1\n"}},
      // A query asks for the interface with an empty link address, which prints as nothing.
      {"route",
       {"-n", "get", "-inet6", "::/1"},
       {"RTM_GET: Report Metrics: len 152, pid: PID, seq 1, errno 3, flags:<UP,GATEWAY,STATIC>\n" + locks +
        "sockaddrs: <DST,NETMASK,IFP>\n :: 8000:: \n"}},
      {"route",
       {"-n", "delete", "default"},
       {"RTM_DELETE: Delete Route: len 128, pid: PID, seq 1, errno 0, flags:<GATEWAY,DONE,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n default 192.168.1.1 default\n"}},
      {"route",
       {"-q", "-n", "add", "-net", "10.9.0.0/16", "172.16.0.1"},
       {"RTM_ADD: Add Route: len 132, pid: PID, seq 1, errno 51, flags:<UP,GATEWAY,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n 10.9.0.0 172.16.0.1 255.255.0.0\n"}},
      // No route and no default route to fall back to.
      {"route",
       {"-q", "-n", "change", "-net", "172.16.0.0/12", "192.168.1.1"},
       {"RTM_CHANGE: Change Metrics or flags: len 132, pid: PID, seq 1, errno 3, flags:<UP,GATEWAY,STATIC>\n" + locks +
        "sockaddrs: <DST,GATEWAY,NETMASK>\n 172.16.0.0 192.168.1.1 255.240.0.0\n"}},
      // Words route cannot use send nothing.
      {"route", {"-n", "get", "-inet6", "10.0.0.0/8"}, {}},
      {"route", {"-n", "add", "-net", "10.0.0.0/8"}, {}},
      {"ifconfig",
       {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "mtu", "1280"},
       {"RTM_NEWADDR: address being added to iface: len 80, metric 0, flags:<UP>\n"
        "sockaddrs: <NETMASK,IFP,IFA,BRD>\n 255.255.255.255 utun0 10.8.0.2 10.8.0.2\n"}},
      {"ifconfig",
       {"utun0", "inet6", "fd00::2/64", "alias"},
       {"RTM_NEWADDR: address being added to iface: len 84, metric 0, flags:<UP>\n"
        "sockaddrs: <NETMASK,IFP,IFA>\n ffff:ffff:ffff:ffff:: utun0 fd00::2\n"}},
      {"ifconfig", {"utun0", "down"}, {ifinfoDown}},
      {"ifconfig", {"utun0", "up"}, {ifinfoUp}},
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
  // RTM_IFINFO has no addresses: route prints it with the next block that
  // has some, so the blocks are read once every run is done.
  std::vector<std::pair<std::string, std::string>> expected;  // the run, the block
  for (const auto& c : cases) {
    std::string shown = c.program;
    for (const auto& a : c.args) shown += " " + a;
    Result r = tool(c.program, c.args);
    ASSERT_EQ(r.status, c.messages.empty() ? r.status : 0) << shown << "\n" << r.output;
    std::string pid = lastPid();
    for (const auto& m : c.messages) expected.emplace_back(shown, replaced(m, "PID", pid));
  }
  for (const auto& [shown, block] : expected) EXPECT_EQ(monitor.next(), block) << shown;
  // Nothing more than the above came.
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
}

// A refusal that a fault injects reads as the kernel's: the request, with the
// errno of the reason route prints.
TEST_F(Simmac, MonitorPrintsAnInjectedRefusalWithItsErrno) {
  Monitor monitor;
  const std::pair<std::string, int> reasons[] = {
      {"not in table", 3},           {"File exists", 17},           {"entry in use", 16},
      {"Network is unreachable", 51}, {"routing table overflow", 55}, {"Operation not permitted", 1},
      {"out of luck", 22},
  };
  for (const auto& [reason, number] : reasons) {
    SCOPED_TRACE(reason);
    ASSERT_EQ(run(SIMCTL, {"faults-clear"}).status, 0);
    ASSERT_EQ(run(SIMCTL, {"fault", nlohmann::json({{"program", "route"}, {"refuse", reason}}).dump()}).status, 0);
    Result r = tool("route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"});
    EXPECT_EQ(r.output, "add net 10.0.0.0/8: gateway 192.168.1.1: " + reason + "\nroute: writing to routing socket: " +
                            reason + "\n");
    EXPECT_EQ(monitor.next(), "RTM_ADD: Add Route: len 132, pid: " + lastPid() + ", seq 1, errno " +
                                  std::to_string(number) + ", flags:<UP,GATEWAY,STATIC>\n" + locks +
                                  "sockaddrs: <DST,GATEWAY,NETMASK>\n 10.0.0.0 192.168.1.1 255.0.0.0\n");
  }
  ASSERT_EQ(run(SIMCTL, {"faults-clear"}).status, 0);
  EXPECT_EQ(simmac::findRoute(state(), "10.0.0.0/8"), -1);
  // A query refused the same way.
  ASSERT_EQ(run(SIMCTL, {"fault", R"({"program":"route","args":["get"],"refuse":"not in table"})"}).status, 0);
  EXPECT_EQ(tool("route", {"-n", "get", "default"}).output, "route: writing to routing socket: not in table\n");
  EXPECT_EQ(monitor.next(), "RTM_GET: Report Metrics: len 132, pid: " + lastPid() +
                                ", seq 1, errno 3, flags:<UP,GATEWAY,STATIC>\n" + locks +
                                "sockaddrs: <DST,NETMASK,IFP>\n default default \n");
}

TEST_F(Simmac, MonitorSeesATunnelComeAndGoWithItsEngine) {
  Monitor monitor;
  Engine engine("monitor");
  ASSERT_EQ(engine.name(), "utun0\n");
  // The new utun's RTM_IFINFO waits in route's buffer for a block with addresses.
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  play({
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "up"}, 0, ""},
  });
  EXPECT_EQ(monitor.next(), ifinfoDown);
  EXPECT_NE(monitor.next().find("RTM_ADD: Add Route"), std::string::npos);
  EXPECT_EQ(monitor.next(), ifinfoUp);
  EXPECT_NE(monitor.next().find("RTM_NEWADDR"), std::string::npos);

  // Killed, the engine closes its utun: the kernel says so at once, before
  // any tool runs. Its address goes; 0.0.0.0/1 goes with it without a word.
  ASSERT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  EXPECT_EQ(monitor.next(), "RTM_DELADDR: address being removed from iface: len 80, metric 0, flags:<UP>\n"
                            "sockaddrs: <NETMASK,IFP,IFA,BRD>\n 255.255.255.255 utun0 10.8.0.2 10.8.0.2\n");
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  EXPECT_EQ(simmac::findInterface(state(), "utun0"), nullptr);
  EXPECT_EQ(simmac::findRoute(state(), "0.0.0.0/1"), -1);
  simmac::routeGetByAnotherProcess({"default"});
  EXPECT_EQ(monitor.next(), ifinfoDown);
  EXPECT_EQ(monitor.next().rfind("RTM_GET: Report Metrics", 0), 0u);

  // One that stops on SIGTERM takes its utun away itself.
  Engine second("monitor2");
  ASSERT_EQ(second.name(), "utun0\n");
  play({{"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun0"}, 0, ""}});
  EXPECT_EQ(monitor.next(), ifinfoDown);
  EXPECT_NE(monitor.next().find("RTM_ADD: Add Route"), std::string::npos);
  ASSERT_EQ(second.child.stop(SIGTERM, std::chrono::seconds(5)), 0);
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  simmac::routeGetByAnotherProcess({"default"});
  EXPECT_EQ(monitor.next(), ifinfoDown);
  EXPECT_EQ(monitor.next().rfind("RTM_GET: Report Metrics", 0), 0u);
  EXPECT_EQ(simmac::findRoute(state(), "::/1"), -1);
}

// A tunnel whose engine died before anyone looked is taken away by the next
// tool run (here the monitor's own start), and that run's save says so.
TEST_F(Simmac, MonitorSeesAnEngineDeadBeforeItStarted) {
  Engine engine("early");
  ASSERT_EQ(engine.name(), "utun0\n");
  play({{"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun0"}, 0, ""}});
  ASSERT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  Monitor monitor;
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  simmac::routeGetByAnotherProcess({"-inet6", "::/1"});
  EXPECT_EQ(monitor.next(), ifinfoDown);
  EXPECT_EQ(monitor.next(), "RTM_GET: Report Metrics: len 152, pid: " + std::to_string(::getpid()) +
                                ", seq 1, errno 3, flags:<UP,GATEWAY,STATIC>\n" + locks +
                                "sockaddrs: <DST,NETMASK,IFP>\n :: 8000:: \n");
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
}

// route's standard output is a pipe, which stdio fills in blocks of BUFSIZ:
// what does not fit goes out as a cut, mid-line, and the rest waits.
TEST_F(Simmac, MonitorWritesWhatFillsItsBufferAndKeepsTheRest) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  Monitor monitor;
  for (int n = 0; n < 5; ++n) play({{"ifconfig", {"utun0", "down"}, 0, ""}, {"ifconfig", {"utun0", "up"}, 0, ""}});
  // Ten blocks without addresses are more than 1024 bytes and less than 2048.
  ASSERT_TRUE(monitor.readMore(std::chrono::seconds(10)));
  ASSERT_EQ(monitor.reads.size(), 1u);
  EXPECT_EQ(monitor.reads[0].size(), 1024u);
  EXPECT_NE(monitor.reads[0].back(), '\n');
  EXPECT_FALSE(monitor.readMore(std::chrono::milliseconds(300)));
  // A block with addresses flushes everything.
  simmac::routeGetByAnotherProcess({"default"});
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(monitor.next(), ifinfoDown);
    EXPECT_EQ(monitor.next(), ifinfoUp);
  }
  EXPECT_EQ(monitor.next().rfind("RTM_GET: Report Metrics", 0), 0u);
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
}

TEST(SimmacStdout, BuffersAsStdioDoesForAPipe) {
  struct Case {
    std::string held;
    size_t text;  // bytes printed
    bool flush;
    std::vector<size_t> writes;
    size_t left;
  };
  const Case cases[] = {
      {"", 100, false, {}, 100},
      {"", 100, true, {100}, 0},
      {std::string(1000, 'x'), 24, false, {}, 1024},       // exactly full: written at the next byte
      {std::string(1000, 'x'), 25, false, {1024}, 1},
      {std::string(1000, 'x'), 1100, false, {1024, 1024}, 52},
      {std::string(1000, 'x'), 1100, true, {1024, 1024, 52}, 0},
      {"", 0, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held.size()) + " + " + std::to_string(c.text) + (c.flush ? " flushed" : ""));
    simmac::StdoutBuffer buffer{c.held};
    std::string text(c.text, 'y');
    std::string all = c.held + text;
    std::vector<size_t> sizes;
    std::string written;
    for (const auto& w : simmac::bufferedWrites(buffer, text, c.flush)) {
      sizes.push_back(w.size());
      written += w;
    }
    EXPECT_EQ(sizes, c.writes);
    EXPECT_EQ(buffer.held.size(), c.left);
    EXPECT_EQ(written + buffer.held, all);
  }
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

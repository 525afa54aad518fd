/*
 * Changes the simulated Mac's network from outside the tools under test, through simctl or direct
 * simmac calls, and compares three views of the result: the host state, what route, ifconfig and
 * networksetup report, and the blocks a running route monitor prints. A monitor has to be started
 * before the change it should see, and its blocks are consumed strictly in order, so a test reads
 * every expected block before it checks for silence. RTM_IFINFO blocks carry no addresses and show
 * up only together with a later block that has some. The run log tells tool runs from changes made
 * here, which must not be counted.
 */
#include "fixture.h"

#include <algorithm>

using namespace simtest;

namespace {

// "dest via gateway on iface" for every route, in table order.
std::vector<std::string> routes() {
  std::vector<std::string> out;
  // The order matters to callers: a route changed in place keeps its position, while one deleted
  // and added again moves to the end. An empty gateway, as on a route straight to an interface,
  // reads as "-".
  for (const auto& r : state().routes) out.push_back(r.dest + " via " + (r.gateway.empty() ? "-" : r.gateway) + " on " + r.iface);
  return out;
}

// The next messages, each as its type and its last line (the addresses).
std::vector<std::string> heads(Monitor& monitor, size_t count) {
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string m = monitor.next();
    // The search starts before the final newline, so it finds the one ahead of the last line: for
    // "a\nb\n" it starts at 2 and finds 1. That newline stays in the result, which is why expected
    // texts have "|\n". The size check keeps the subtraction from wrapping when next() timed out
    // with an empty string; such a message reads " |".
    auto last = m.size() < 2 ? std::string::npos : m.rfind('\n', m.size() - 2);
    out.push_back(m.substr(0, m.find(": len")) + " |" + (last == std::string::npos ? "" : m.substr(last)));
  }
  return out;
}

// Runs simctl as a process of its own and checks only its exit status. The tests expect 1 for a
// well-formed request that is refused and 64 for a command line with missing, extra or unknown
// words. A mismatch is reported with the whole command, and the test goes on.
void simctl(const std::vector<std::string>& args, int status = 0) {
  std::string shown = "simctl";
  for (const auto& a : args) shown += " " + a;
  Result r = run(SIMCTL, args);
  EXPECT_EQ(r.status, status) << shown << "\n" << r.output;
}

// The source address of the route filed under `dest`.
std::string sourceOf(const std::string& dest) {
  simmac::State s = state();
  int i = simmac::findRoute(s, dest);
  // A missing route gets a text that no address can equal, so it is not mistaken for a route with
  // an empty source.
  return i < 0 ? "(no route)" : s.routes[static_cast<size_t>(i)].source;
}

// The tail of an Ethernet adapter's RTM_IFINFO; the tests put the interface number in front, since
// it differs between adapters. The monitor prints b6 in the place where ifconfig prints SMART.
// Down and up differ in UP and RUNNING alone.
const std::string ifinfoEthernetDown = "flags:<BROADCAST,b6,SIMPLEX,MULTICAST>\n";
const std::string ifinfoEthernetUp = "flags:<UP,BROADCAST,b6,RUNNING,SIMPLEX,MULTICAST>\n";

TEST_F(Simmac, GatewayIsANewLeaseThatLeavesStaticRoutesAsTheyWere) {
  play({
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
  });
  // Counted before the monitor starts, because the monitor is itself a logged route run. The sum
  // at the end is therefore the monitor, the three runs of the next play and the single query
  // after "gateway none".
  const size_t logged = simmac::readLog().size();
  Monitor monitor;
  simctl({"gateway", "172.16.5.1"});
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 via 172.16.5.1 on en0", "127.0.0.0/8 via - on lo0",
                                                "::1/128 via - on lo0", "10.0.0.0/8 via 192.168.1.1 on en0",
                                                "203.0.113.7/32 via 192.168.1.1 on en0",
                                                "172.16.5.0/24 via - on en0"}));
  EXPECT_EQ(simmac::findInterface(state(), "en0")->inet, "172.16.5.10");
  // The old address goes with its own prefix route, the new one comes with its own.
  EXPECT_EQ(heads(monitor, 5), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 192.168.1.0 en0 255.255.255.0\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.0 en0 172.16.5.10 172.16.5.255\n",
                                   "RTM_ADD: Add Route |\n 172.16.5.0 en0 255.255.255.0\n",
                                   "RTM_CHANGE: Change Metrics or flags |\n default 172.16.5.1 default\n",
                               }));
  // The static routes keep the source they were given; the default route was changed, so it has the new one.
  EXPECT_EQ(sourceOf("10.0.0.0/8"), "192.168.1.10");
  EXPECT_EQ(sourceOf("0.0.0.0/0"), "172.16.5.10");
  play({
      {"route", {"-n", "get", "default"}, 0, "    gateway: 172.16.5.1\n  interface: en0\n"},
      {"route", {"-n", "get", "10.1.2.3"}, 0, "    gateway: 192.168.1.1\n  interface: en0\n"},
      {"ifconfig", {"en0"}, 0, "\tinet 172.16.5.10 netmask 0xffffff00 broadcast 172.16.5.255\n"},
  });
  EXPECT_EQ(heads(monitor, 2), (std::vector<std::string>{
                                   "RTM_GET: Report Metrics |\n default 172.16.5.1 default en0 172.16.5.10\n",
                                   "RTM_GET: Report Metrics |\n 10.0.0.0 192.168.1.1 255.0.0.0 en0 192.168.1.10\n",
                               }));

  // A router at .10 puts the Mac at .11, on the same net.
  simmac::setGateway("172.16.5.10");
  EXPECT_EQ(simmac::findInterface(state(), "en0")->inet, "172.16.5.11");
  EXPECT_EQ(heads(monitor, 5), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 172.16.5.0 en0 255.255.255.0\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 172.16.5.10 172.16.5.255\n",
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.0 en0 172.16.5.11 172.16.5.255\n",
                                   "RTM_ADD: Add Route |\n 172.16.5.0 en0 255.255.255.0\n",
                                   "RTM_CHANGE: Change Metrics or flags |\n default 172.16.5.10 default\n",
                               }));
  // A router on the net the Mac is on: only the default route changes.
  simmac::setGateway("172.16.5.254");
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_CHANGE: Change Metrics or flags |\n default 172.16.5.254 default\n"});

  simctl({"gateway", "none"});
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_DELETE: Delete Route |\n default 172.16.5.254 default\n"});
  // route exits with 0 although it found nothing, so only the printed text tells this failure from
  // an answer.
  play({{"route", {"-n", "get", "default"}, 0, "route: writing to routing socket: not in table"}});
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_GET: Report Metrics |\n default default \n"});
  simmac::setGateway("172.16.5.1");
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_ADD: Add Route |\n default 172.16.5.1 default\n"});
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");

  simctl({"gateway", "fd00::1"}, 1);
  simctl({"gateway"}, 64);
  // Not tool runs: only the route and ifconfig runs above and the monitor are logged.
  EXPECT_EQ(simmac::readLog().size(), logged + 1 + 3 + 1);
}

TEST_F(Simmac, AttachAndDetachPlugAnAdapterInAndOut) {
  play({{"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""}});
  Monitor monitor;
  simctl({"attach", "en5", "--address", "172.20.10.2/28", "--gateway", "172.20.10.1"});
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 3, " + ifinfoEthernetUp);
  // A default route through en0 already exists, so the new adapter's router takes it over with a
  // change. This is what lets it survive when en0 is unplugged later.
  EXPECT_EQ(heads(monitor, 3), (std::vector<std::string>{
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.240 en5 172.20.10.2 172.20.10.15\n",
                                   "RTM_ADD: Add Route |\n 172.20.10.0 en5 255.255.255.240\n",
                                   "RTM_CHANGE: Change Metrics or flags |\n default 172.20.10.1 default\n",
                               }));
  play({
      {"route", {"-n", "get", "default"}, 0, "    gateway: 172.20.10.1\n  interface: en5\n"},
      {"ifconfig", {"en5"}, 0,
       "en5: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
       "\tinet 172.20.10.2 netmask 0xfffffff0 broadcast 172.20.10.15\n"},
  });
  EXPECT_EQ(heads(monitor, 1),
            std::vector<std::string>{"RTM_GET: Report Metrics |\n default 172.20.10.1 default en5 172.20.10.2\n"});

  // Unplugged, en0 takes its routes along: only its address and that
  // address's prefix route are announced, 10.0.0.0/8 goes without a word,
  // and its RTM_IFINFO waits in route's buffer. The default route is en5's now and stays.
  simmac::detachInterface("en0");
  EXPECT_EQ(heads(monitor, 2), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 192.168.1.0 en0 255.255.255.0\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
                               }));
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 via 172.20.10.1 on en5", "127.0.0.0/8 via - on lo0",
                                                "::1/128 via - on lo0", "172.20.10.0/28 via - on en5"}));
  play({{"ifconfig", {"en0"}, 1, "ifconfig: interface en0 does not exist"}});

  // With the interface of the default route goes the default route, silently too.
  simctl({"detach", "en5"});
  // This is en0's block (if# 2), left over from the step before: it was held until en5's
  // RTM_DELETE, which has addresses, pushed it out. en5's own block (if# 3) waits in the same way
  // and appears only with the query that follows, so reading the two in the order of the detaches
  // alone would fail.
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 2, " + ifinfoEthernetDown);
  EXPECT_EQ(heads(monitor, 2), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 172.20.10.0 en5 255.255.255.240\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.240 en5 172.20.10.2 172.20.10.15\n",
                               }));
  play({{"route", {"-n", "get", "default"}, 0, "route: writing to routing socket: not in table"}});
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 3, " + ifinfoEthernetDown);
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_GET: Report Metrics |\n default default \n"});
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  // Plugged in again without a router: no default route.
  simmac::attachInterface("en0", "10.0.0.2/24", "");
  EXPECT_EQ(routes(), (std::vector<std::string>{"127.0.0.0/8 via - on lo0", "::1/128 via - on lo0",
                                                "10.0.0.0/24 via - on en0"}));

  simctl({"detach", "en9"}, 1);
  simctl({"attach", "lo0", "--address", "10.1.0.2/24"}, 1);                            // exists
  simctl({"attach", "en6", "--address", "10.1.0.2"}, 1);                                // no length
  simctl({"attach", "en6", "--address", "10.1.0.2/24", "--gateway", "10.2.0.1"}, 1);   // off the net
  simctl({"attach", "en6", "--address", "10.1.0.2/24", "--gateway", "10.1.0.2"}, 1);   // itself
  simctl({"attach", "en6", "--gateway", "10.1.0.1"}, 64);
  simctl({"detach"}, 64);
  // The refused attaches must not leave a half-made interface behind.
  EXPECT_EQ(simmac::findInterface(state(), "en6"), nullptr);
}

// An adapter out and back under the same name: every route on it is gone
// without a word, and the default route comes back looking as before.
TEST_F(Simmac, ReplugLosesEveryRouteOfTheInterfaceSilently) {
  play({
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
  });
  const size_t logged = simmac::readLog().size();
  std::vector<std::string> fresh = {"0.0.0.0/0 via 192.168.1.1 on en0", "127.0.0.0/8 via - on lo0",
                                    "::1/128 via - on lo0", "192.168.1.0/24 via - on en0"};
  // Both lists are sorted before they are compared, because the replug appends the prefix route
  // and the default route at the end of the table. The same routes are back, but no longer in the
  // same places.
  std::sort(fresh.begin(), fresh.end());
  Monitor monitor;
  // Without options the adapter comes back with the address and router it had. The two static
  // routes added above are the ones that must be missing afterwards, with no message about either.
  simctl({"replug", "en0"});
  EXPECT_EQ(heads(monitor, 2), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 192.168.1.0 en0 255.255.255.0\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
                               }));
  // Down and up both lack addresses, so they wait and come out together with the RTM_NEWADDR that
  // follows. Both say if# 2: the adapter keeps its number when it returns.
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 2, " + ifinfoEthernetDown);
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 2, " + ifinfoEthernetUp);
  EXPECT_EQ(heads(monitor, 3), (std::vector<std::string>{
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
                                   "RTM_ADD: Add Route |\n 192.168.1.0 en0 255.255.255.0\n",
                                   "RTM_ADD: Add Route |\n default 192.168.1.1 default\n",
                               }));
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  std::vector<std::string> now = routes();
  std::sort(now.begin(), now.end());
  EXPECT_EQ(now, fresh);
  play({{"route", {"-n", "get", "default"}, 0, "    gateway: 192.168.1.1\n  interface: en0\n"}});
  EXPECT_EQ(simmac::readLog().size(), logged + 1 + 1);  // the monitor and the query

  // On another network, as given.
  simmac::replugInterface("en0", "10.1.0.5/24", "10.1.0.1");
  EXPECT_EQ(routes(), (std::vector<std::string>{"127.0.0.0/8 via - on lo0", "::1/128 via - on lo0",
                                                "10.1.0.0/24 via - on en0", "0.0.0.0/0 via 10.1.0.1 on en0"}));
  EXPECT_EQ(sourceOf("0.0.0.0/0"), "10.1.0.5");

  // The default route on another interface stays there.
  simmac::attachInterface("en5", "172.20.0.10/24", "172.20.0.1");
  simctl({"replug", "en0"});
  EXPECT_EQ(routes(), (std::vector<std::string>{"127.0.0.0/8 via - on lo0", "::1/128 via - on lo0",
                                                "0.0.0.0/0 via 172.20.0.1 on en5", "172.20.0.0/24 via - on en5",
                                                "10.1.0.0/24 via - on en0"}));
  EXPECT_EQ(simmac::findInterface(state(), "en0")->index, 2);

  simctl({"replug", "lo0"}, 1);                                         // no adapter
  simctl({"replug", "en9"}, 1);                                         // no such interface
  simctl({"replug", "en5", "--address", "10.2.0.5/24"}, 1);             // its router is not on that net
  simctl({"replug", "en0", "--address", "10.1.0.5/24", "--gateway", "10.3.0.1"}, 1);
  simctl({"replug", "en0", "--mtu", "1400"}, 64);
  simctl({"replug"}, 64);
}

// A new address under the same router: only the address and its own prefix
// route change; the other routes keep the old source until a route change.
TEST_F(Simmac, AddressChangesOnlyTheAddressAndItsPrefixRoute) {
  play({{"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""}});
  EXPECT_EQ(sourceOf("10.0.0.0/8"), "192.168.1.10");
  Monitor monitor;
  simctl({"address", "en0", "192.168.1.20/24"});
  EXPECT_EQ(heads(monitor, 4), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 192.168.1.0 en0 255.255.255.0\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.0 en0 192.168.1.20 192.168.1.255\n",
                                   "RTM_ADD: Add Route |\n 192.168.1.0 en0 255.255.255.0\n",
                               }));
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 via 192.168.1.1 on en0", "127.0.0.0/8 via - on lo0",
                                                "::1/128 via - on lo0", "10.0.0.0/8 via 192.168.1.1 on en0",
                                                "192.168.1.0/24 via - on en0"}));
  EXPECT_EQ(sourceOf("10.0.0.0/8"), "192.168.1.10");
  EXPECT_EQ(sourceOf("0.0.0.0/0"), "192.168.1.10");
  EXPECT_EQ(sourceOf("192.168.1.0/24"), "192.168.1.20");
  // A change through the same gateway refreshes it.
  play({{"route", {"-q", "-n", "change", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, "change net 10.0.0.0/8: gateway 192.168.1.1\n"}});
  EXPECT_EQ(sourceOf("10.0.0.0/8"), "192.168.1.20");
  std::string shown = run(SIMCTL, {"show"}).output;
  EXPECT_NE(shown.find("Source\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("192.168.1.10 (stale)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("link              en0       US     192.168.1.20\n"), std::string::npos) << shown;

  // Another network, behind a router with the same address.
  simmac::setAddress("en0", "10.20.30.40/16");
  EXPECT_EQ(simmac::findInterface(state(), "en0")->inet, "10.20.30.40");
  EXPECT_EQ(simmac::findRoute(state(), "192.168.1.0/24"), -1);
  EXPECT_EQ(routes().back(), "10.20.0.0/16 via - on en0");
  EXPECT_EQ(sourceOf("0.0.0.0/0"), "192.168.1.10");

  simctl({"address", "en9", "10.0.0.2/24"}, 1);
  simctl({"address", "lo0", "10.0.0.2/24"}, 1);
  simctl({"address", "en0", "10.0.0.2"}, 1);
  simctl({"address", "en0"}, 64);
}

// Another program's query is on every routing socket too.
TEST_F(Simmac, RouteGetOfAnotherProcessReachesEveryMonitor) {
  // Taken before the monitor starts, so the monitor accounts for the one extra entry expected at
  // the end and none of the queries do.
  const size_t logged = simmac::readLog().size();
  Monitor monitor;
  Result r = run(SIMCTL, {"route-get", "default"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("    gateway: 192.168.1.1\n  interface: en0\n"), std::string::npos) << r.output;
  std::string block = monitor.next();
  EXPECT_EQ(block.rfind("RTM_GET: Report Metrics: len 164, pid: ", 0), 0u) << block;
  // The pid of the simctl process is not known here. It only has to differ from 0, which marks the
  // kernel's own changes.
  EXPECT_EQ(block.find("pid: 0,"), std::string::npos) << block;
  EXPECT_NE(block.find("\n default 192.168.1.1 default en0 192.168.1.10\n"), std::string::npos) << block;

  EXPECT_EQ(simmac::routeGetByAnotherProcess({"-inet6", "::/1"}), "route: writing to routing socket: not in table\n");
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_GET: Report Metrics |\n :: 8000:: \n"});
  EXPECT_NE(simmac::routeGetByAnotherProcess({"-host", "192.168.1.7"}).find("destination: 192.168.1.0\n"), std::string::npos);
  EXPECT_EQ(heads(monitor, 1),
            std::vector<std::string>{"RTM_GET: Report Metrics |\n 192.168.1.0 en0 255.255.255.0 en0 192.168.1.10\n"});
  // Not a tool run of anyone under test.
  EXPECT_EQ(simmac::readLog().size(), logged + 1);
  simctl({"route-get", "-inet6", "10.0.0.0/8"}, 1);
  simctl({"route-get"}, 64);
}

TEST_F(Simmac, ServicesAreAddedAtTheEndAndEnabled) {
  Monitor monitor;
  // The text before "=" is the service name, which may contain spaces and slashes, and the text
  // after it is a comma-separated list of DNS servers.
  simctl({"add-service", "USB 10/100/1000 LAN=10.0.0.53,fd00::53", "--disabled"});
  simmac::addService({"iPhone USB", true, {}});
  play({
      {"networksetup", {"-listallnetworkservices"}, 0,
       "disabled.\nWi-Fi\nThunderbolt Ethernet\n*Bluetooth PAN\n*USB 10/100/1000 LAN\niPhone USB\n"},
      {"networksetup", {"-getdnsservers", "USB 10/100/1000 LAN"}, 0, "10.0.0.53\nfd00::53\n"},
  });
  // Enabling removes the "*" from the listing and leaves the service in its place.
  simctl({"enable-service", "USB 10/100/1000 LAN"});
  simmac::enableService("Bluetooth PAN");
  play({{"networksetup", {"-listallnetworkservices"}, 0,
         "disabled.\nWi-Fi\nThunderbolt Ethernet\nBluetooth PAN\nUSB 10/100/1000 LAN\niPhone USB\n"}});
  simctl({"add-service", "Wi-Fi"}, 1);
  simctl({"enable-service", "VPN"}, 1);
  simctl({"add-service", "VPN", "--enabled"}, 64);
  // Services are preferences, not routing.
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
}

// System Settings renames a service or duplicates one: the copy is enabled
// as the original is and holds its DNS servers; both are preferences only.
TEST_F(Simmac, ServicesAreRenamedAndDuplicated) {
  Monitor monitor;
  // Taken after the monitor has started, unlike in the tests above, so the 6 expected later are
  // the networksetup runs alone: four in the first play and two in the second.
  const size_t logged = simmac::readLog().size();
  simctl({"rename-service", "Wi-Fi", "Wi-Fi (Office)"});
  simctl({"duplicate-service", "Thunderbolt Ethernet", "Thunderbolt Ethernet 2"});
  simmac::duplicateService("Bluetooth PAN", "Bluetooth PAN 2");
  // The rename comes after the copy was made, so the copy keeps the name it was given and the
  // servers it took. A renamed service keeps its place in the list, while copies go to the end in
  // the order they were made.
  simmac::renameService("Thunderbolt Ethernet", "Dock Ethernet");
  play({
      {"networksetup", {"-listallnetworkservices"}, 0,
       "disabled.\nWi-Fi (Office)\nDock Ethernet\n*Bluetooth PAN\nThunderbolt Ethernet 2\n*Bluetooth PAN 2\n"},
      {"networksetup", {"-getdnsservers", "Thunderbolt Ethernet 2"}, 0, "192.168.1.1\n"},
      {"networksetup", {"-getdnsservers", "Dock Ethernet"}, 0, "192.168.1.1\n"},
      {"networksetup", {"-getdnsservers", "Wi-Fi (Office)"}, 0, "There aren't any DNS Servers set on Wi-Fi (Office)."},
  });
  // The copy's servers are its own from then on.
  play({{"networksetup", {"-setdnsservers", "Dock Ethernet", "9.9.9.9"}, 0, ""},
        {"networksetup", {"-getdnsservers", "Thunderbolt Ethernet 2"}, 0, "192.168.1.1\n"}});

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case refused[] = {
      {{"rename-service", "Wi-Fi", "Wi-Fi 2"}, 1},               // no longer there
      {{"rename-service", "Dock Ethernet", "Bluetooth PAN"}, 1},  // taken
      {{"rename-service", "Dock Ethernet", ""}, 1},
      {{"duplicate-service", "VPN", "VPN 2"}, 1},
      {{"duplicate-service", "Dock Ethernet", "Wi-Fi (Office)"}, 1},
      {{"rename-service", "Dock Ethernet"}, 64},
      {{"duplicate-service", "Dock Ethernet", "A", "B"}, 64},
  };
  for (const auto& c : refused) simctl(c.args, c.status);
  // Three services from the reset and two copies; a refused command that still added one would
  // show here.
  EXPECT_EQ(state().services.size(), 5u);
  // Not tool runs, and no routing.
  EXPECT_EQ(simmac::readLog().size(), logged + 6);
  EXPECT_EQ(monitor.next(std::chrono::milliseconds(300)), "");
}

}  // namespace


#include "fixture.h"

using namespace simtest;

namespace {

// "dest via gateway on iface" for every route, in table order.
std::vector<std::string> routes() {
  std::vector<std::string> out;
  for (const auto& r : state().routes) out.push_back(r.dest + " via " + (r.gateway.empty() ? "-" : r.gateway) + " on " + r.iface);
  return out;
}

// The next messages, each as its type and its last line (the addresses).
std::vector<std::string> heads(Monitor& monitor, size_t count) {
  std::vector<std::string> out;
  for (size_t n = 0; n < count; ++n) {
    std::string m = monitor.next();
    auto last = m.size() < 2 ? std::string::npos : m.rfind('\n', m.size() - 2);
    out.push_back(m.substr(0, m.find(": len")) + " |" + (last == std::string::npos ? "" : m.substr(last)));
  }
  return out;
}

void simctl(const std::vector<std::string>& args, int status = 0) {
  std::string shown = "simctl";
  for (const auto& a : args) shown += " " + a;
  Result r = run(SIMCTL, args);
  EXPECT_EQ(r.status, status) << shown << "\n" << r.output;
}

TEST_F(Simmac, GatewayIsANewLeaseThatLeavesStaticRoutesAsTheyWere) {
  play({
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
  });
  const size_t logged = simmac::readLog().size();
  Monitor monitor;
  simctl({"gateway", "172.16.5.1"});
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 via 172.16.5.1 on en0", "127.0.0.0/8 via - on lo0",
                                                "172.16.5.0/24 via - on en0", "::1/128 via - on lo0",
                                                "10.0.0.0/8 via 192.168.1.1 on en0",
                                                "203.0.113.7/32 via 192.168.1.1 on en0"}));
  EXPECT_EQ(simmac::findInterface(state(), "en0")->inet, "172.16.5.10");
  EXPECT_EQ(heads(monitor, 5), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 192.168.1.0 en0 255.255.255.0\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.0 en0 172.16.5.10 172.16.5.255\n",
                                   "RTM_CHANGE: Change Metrics or flags |\n default 172.16.5.1 default\n",
                                   "RTM_ADD: Add Route |\n 172.16.5.0 en0 255.255.255.0\n",
                               }));
  play({
      {"route", {"-n", "get", "default"}, 0, "    gateway: 172.16.5.1\n  interface: en0\n"},
      {"route", {"-n", "get", "10.1.2.3"}, 0, "    gateway: 192.168.1.1\n  interface: en0\n"},
      {"ifconfig", {"en0"}, 0, "\tinet 172.16.5.10 netmask 0xffffff00 broadcast 172.16.5.255\n"},
  });

  // A router at .10 puts the Mac at .11; the prefix route is the same one.
  simmac::setGateway("172.16.5.10");
  EXPECT_EQ(simmac::findInterface(state(), "en0")->inet, "172.16.5.11");
  EXPECT_EQ(heads(monitor, 3), (std::vector<std::string>{
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 172.16.5.10 172.16.5.255\n",
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.0 en0 172.16.5.11 172.16.5.255\n",
                                   "RTM_CHANGE: Change Metrics or flags |\n default 172.16.5.10 default\n",
                               }));
  // A router on the net the Mac is on: only the default route changes.
  simmac::setGateway("172.16.5.254");
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_CHANGE: Change Metrics or flags |\n default 172.16.5.254 default\n"});

  simctl({"gateway", "none"});
  EXPECT_EQ(heads(monitor, 1), std::vector<std::string>{"RTM_DELETE: Delete Route |\n default 172.16.5.254 default\n"});
  play({{"route", {"-n", "get", "default"}, 0, "route: writing to routing socket: not in table"}});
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
  EXPECT_EQ(monitor.next(),
            "RTM_IFINFO: iface status change: len 112, if# 3, flags:<UP,BROADCAST,b6,RUNNING,SIMPLEX,MULTICAST>\n");
  EXPECT_EQ(heads(monitor, 3), (std::vector<std::string>{
                                   "RTM_NEWADDR: address being added to iface |\n 255.255.255.240 en5 172.20.10.2 172.20.10.15\n",
                                   "RTM_CHANGE: Change Metrics or flags |\n default 172.20.10.1 default\n",
                                   "RTM_ADD: Add Route |\n 172.20.10.0 en5 255.255.255.240\n",
                               }));
  play({
      {"route", {"-n", "get", "default"}, 0, "    gateway: 172.20.10.1\n  interface: en5\n"},
      {"ifconfig", {"en5"}, 0,
       "en5: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
       "\tinet 172.20.10.2 netmask 0xfffffff0 broadcast 172.20.10.15\n"},
  });

  // Unplugged, en0 takes its routes along; the default route is en5's now and stays.
  simmac::detachInterface("en0");
  EXPECT_EQ(heads(monitor, 3), (std::vector<std::string>{
                                   "RTM_DELETE: Delete Route |\n 192.168.1.0 en0 255.255.255.0\n",
                                   "RTM_DELETE: Delete Route |\n 10.0.0.0 192.168.1.1 255.0.0.0\n",
                                   "RTM_DELADDR: address being removed from iface |\n 255.255.255.0 en0 192.168.1.10 192.168.1.255\n",
                               }));
  EXPECT_EQ(monitor.next(), "RTM_IFINFO: iface status change: len 112, if# 2, flags:<BROADCAST,b6,SIMPLEX,MULTICAST>\n");
  EXPECT_EQ(routes(), (std::vector<std::string>{"0.0.0.0/0 via 172.20.10.1 on en5", "127.0.0.0/8 via - on lo0",
                                                "::1/128 via - on lo0", "172.20.10.0/28 via - on en5"}));
  play({{"ifconfig", {"en0"}, 1, "ifconfig: interface en0 does not exist"}});

  // With the interface of the default route goes the default route.
  simctl({"detach", "en5"});
  play({{"route", {"-n", "get", "default"}, 0, "route: writing to routing socket: not in table"}});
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
  EXPECT_EQ(simmac::findInterface(state(), "en6"), nullptr);
}

TEST_F(Simmac, ServicesAreAddedAtTheEndAndEnabled) {
  Monitor monitor;
  simctl({"add-service", "USB 10/100/1000 LAN=10.0.0.53,fd00::53", "--disabled"});
  simmac::addService({"iPhone USB", true, {}});
  play({
      {"networksetup", {"-listallnetworkservices"}, 0,
       "disabled.\nWi-Fi\nThunderbolt Ethernet\n*Bluetooth PAN\n*USB 10/100/1000 LAN\niPhone USB\n"},
      {"networksetup", {"-getdnsservers", "USB 10/100/1000 LAN"}, 0, "10.0.0.53\nfd00::53\n"},
  });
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

}  // namespace

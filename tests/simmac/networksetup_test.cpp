/*
 * Runs the networksetup and simctl tools against a simulated host and checks the exit status and
 * text of each step. The first test is one long conversation in which a set call changes what the
 * get calls after it report, so its steps depend on their order. The second rebuilds the host with
 * simctl reset and reads the result back through networksetup, route and ifconfig.
 */
#include "fixture.h"

using namespace simtest;

namespace {

// Shared by an unknown service, a set call without servers and a refused option; each exits with
// 4.
const std::string invalid = "** Error: The parameters were not valid.";

TEST_F(Simmac, NetworksetupListsAndChangesDnsServers) {
  Result listing = tool("networksetup", {"-listallnetworkservices"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.output,
            "An asterisk (*) denotes that a network service is disabled.\n"
            "Wi-Fi\nThunderbolt Ethernet\n*Bluetooth PAN\n");
  play({
      {"networksetup", {"-getdnsservers", "Wi-Fi"}, 0, "There aren't any DNS Servers set on Wi-Fi.\n"},
      {"networksetup", {"-getdnsservers", "Thunderbolt Ethernet"}, 0, "192.168.1.1\n"},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "10.8.0.1", "fd00::1"}, 0, ""},
      {"networksetup", {"-getdnsservers", "Wi-Fi"}, 0, "10.8.0.1\nfd00::1\n"},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "fe80::1%en0", "192.168.1.1"}, 0, ""},
      {"networksetup", {"-getdnsservers", "Wi-Fi"}, 0, "fe80::1%en0\n192.168.1.1\n"},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "10.0.0.1%en0"}, 4, "10.0.0.1%en0 is not a valid IP address"},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "fe80::1%"}, 4, "fe80::1% is not a valid IP address"},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "Empty"}, 0, ""},
      {"networksetup", {"-getdnsservers", "Wi-Fi"}, 0, "There aren't any DNS Servers set on Wi-Fi."},
      {"networksetup", {"-getdnsservers", "Ethernet"}, 4, invalid},
      {"networksetup", {"-setdnsservers", "Ethernet", "1.1.1.1"}, 4, invalid},
      {"networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1", "dns.example"}, 4, "dns.example is not a valid IP address"},
      {"networksetup", {"-setdnsservers", "Wi-Fi"}, 4, invalid},
      {"networksetup", {"-getdnsservers", "Wi-Fi"}, 0, "There aren't any DNS Servers set on Wi-Fi."},
      {"networksetup", {"-listnetworkserviceorder"}, 4, invalid},
  });
}

TEST_F(Simmac, SimctlResetSetsUpTheServicesAndGatewayAsked) {
  Result r = run(SIMCTL, {"reset", "--gateway", "10.1.1.254", "--service", "Ethernet=1.1.1.1,2606:4700::1111",
                          "--disabled-service", "VPN", "--service", "USB LAN"});
  // Stops here on failure, because the steps below read the state that the reset leaves.
  ASSERT_EQ(r.status, 0) << r.output;
  play({
      {"networksetup", {"-listallnetworkservices"}, 0, "disabled.\nEthernet\n*VPN\nUSB LAN\n"},
      {"networksetup", {"-getdnsservers", "Ethernet"}, 0, "1.1.1.1\n2606:4700::1111\n"},
      {"route", {"-n", "get", "default"}, 0, "    gateway: 10.1.1.254\n"},
      {"ifconfig", {"en0"}, 0, "inet 10.1.1.10 netmask 0xffffff00 broadcast 10.1.1.255"},
  });
  // A gateway that is not IPv4 fails with 1, while an option lacking its value is a usage error,
  // 64.
  EXPECT_EQ(run(SIMCTL, {"reset", "--gateway", "fd00::1"}).status, 1);
  EXPECT_EQ(run(SIMCTL, {"reset", "--service"}).status, 64);
}

}  // namespace

#include "fixture.h"

using namespace simtest;

namespace {

const std::string notInTable = "route: writing to routing socket: not in table";
const std::string exists = "route: writing to routing socket: File exists";

TEST_F(Simmac, RouteAddGetDelete) {
  const int refused = 0;  // macOS's route exits 0 when the kernel refuses
  play({
      {"route", {"-n", "get", "default"}, 0, "    gateway: 192.168.1.1\n  interface: en0\n"},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, refused, exists},
      // The kernel clears host bits, so this is the same destination.
      {"route", {"-q", "-n", "add", "-net", "10.1.2.3/8", "192.168.1.1"}, refused, exists},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
      {"route", {"-n", "get", "203.0.113.7"}, 0, "destination: 203.0.113.7\n    gateway: 192.168.1.1\n"},
      {"route", {"-n", "get", "10.9.9.9"}, 0, "destination: 10.0.0.0\n       mask: 255.0.0.0\n    gateway: 192.168.1.1\n"},
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun9"}, 68, "bad address: utun9"},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "lo0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "lo0"}, refused, exists},
      {"route", {"-q", "-n", "add", "-inet6", "10.0.0.0/8", "-interface", "lo0"}, 68, "bad address"},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/33", "192.168.1.1"}, 68, "bad address"},
      {"route", {"-q", "-n", "delete", "-net", "10.0.0.0/8"}, 0, ""},
      {"route", {"-q", "-n", "delete", "-net", "10.0.0.0/8"}, refused, notInTable},
      {"route", {"-q", "-n", "delete", "-host", "203.0.113.7"}, 0, ""},
      {"route", {"-q", "-n", "delete", "-inet6", "::/1"}, 0, ""},
      {"route", {"-q", "-n", "delete", "-inet", "0.0.0.0/1"}, refused, notInTable},
      {"route", {"-n", "get", "fd00::1"}, refused, notInTable},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8"}, 64, "usage: route"},
      {"route", {"-n", "flush"}, 64, "usage: route"},
  });
  // Only the seeded routes are left.
  EXPECT_EQ(state().routes.size(), simmac::freshState({}).routes.size());
}

// What the helper reads: the result lines on standard output, the warning on
// standard error (the simulator writes standard output first).
TEST_F(Simmac, ChangesPrintTheirResultAsMacosDoes) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 4;
  simmac::resetHost(opts);
  struct Case {
    std::vector<std::string> args;
    std::string macos;  // the whole output of macOS's route; refusals exit 0 there
  };
  const std::string socket = "route: writing to routing socket: ";
  const Case cases[] = {
      {{"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, "add net 10.0.0.0/8: gateway 192.168.1.1\n"},
      {{"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"},
       "add net 10.0.0.0/8: gateway 192.168.1.1: File exists\n" + socket + "File exists\n"},
      // The destination as given, not as the kernel keeps it.
      {{"-q", "-n", "add", "-net", "10.1.2.3/8", "192.168.1.1"},
       "add net 10.1.2.3/8: gateway 192.168.1.1: File exists\n" + socket + "File exists\n"},
      {{"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, "add host 203.0.113.7: gateway 192.168.1.1\n"},
      {{"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun3"}, "add net 0.0.0.0/1: gateway utun3\n"},
      {{"-q", "-n", "add", "-inet6", "8000::/1", "-interface", "utun3"}, "add net 8000::/1: gateway utun3\n"},
      {{"-q", "-n", "add", "-inet6", "8000::/1", "-interface", "utun3"},
       "add net 8000::/1: gateway utun3: File exists\n" + socket + "File exists\n"},
      {{"-q", "-n", "delete", "-net", "10.0.0.0/8"}, "delete net 10.0.0.0/8\n"},
      {{"-q", "-n", "delete", "-net", "10.0.0.0/8"}, "delete net 10.0.0.0/8: not in table\n" + socket + "not in table\n"},
      {{"-q", "-n", "delete", "-host", "203.0.113.7"}, "delete host 203.0.113.7\n"},
      {{"-q", "-n", "delete", "-inet", "0.0.0.0/1"}, "delete net 0.0.0.0/1\n"},
      {{"-q", "-n", "delete", "-inet6", "8000::/1"}, "delete net 8000::/1\n"},
      {{"-q", "-n", "delete", "-inet6", "::/1"}, "delete net ::/1: not in table\n" + socket + "not in table\n"},
      {{"-n", "get", "fd00::1"}, socket + "not in table\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    Result r = tool("route", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, c.macos);
  }
  EXPECT_EQ(state().routes.size(), simmac::freshState({}).routes.size());
}

TEST_F(Simmac, RouteGetTakesTheLongestPrefixOfTheAddressFamily) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  play({
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "10.1.0.0/16", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun0"}, 0, ""},
  });
  struct Case {
    std::string address;
    std::string destination;
    std::string gateway;  // "" when the route is bound to its interface
    std::string iface;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.0.0", "", "utun0"},
      {"10.2.3.4", "10.0.0.0", "192.168.1.1", "en0"},
      {"192.168.1.1", "192.168.1.0", "", "en0"},  // the connected net beats 0.0.0.0/1
      {"127.0.0.1", "127.0.0.0", "", "lo0"},      // /8 beats the /1 that also holds it
      {"8.8.8.8", "0.0.0.0", "", "utun0"},
      {"200.1.1.1", "default", "192.168.1.1", "en0"},
      {"::2", "::", "", "utun0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Result r = tool("route", {"-n", "get", c.address});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("destination: " + c.destination + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  interface: " + c.iface + "\n"), std::string::npos) << r.output;
    if (c.gateway.empty()) {
      EXPECT_EQ(r.output.find("gateway:"), std::string::npos) << r.output;
    } else {
      EXPECT_NE(r.output.find("    gateway: " + c.gateway + "\n"), std::string::npos) << r.output;
    }
  }
}

TEST_F(Simmac, RouteGetDefaultIgnoresTheHalfSpaceRoutes) {
  simmac::ResetOptions opts;
  opts.gateway = "10.0.0.1";
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  play({
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-n", "get", "default"}, 0, "    gateway: 10.0.0.1\n  interface: en0\n"},
      {"route", {"-q", "-n", "delete", "-net", "0.0.0.0/0"}, 0, ""},
      {"route", {"-n", "get", "default"}, 0, notInTable},
      // With no default route a gateway outside every route is unreachable.
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "172.16.0.1"}, 0, "Network is unreachable"},
  });
}

}  // namespace

/*
 * Runs the simulated macOS route tool against a simulated host and checks its exit status, its
 * printed text, the routing table it leaves and the messages a monitor receives. A test that needs
 * tunnels or another gateway calls resetHost first, since that starts the host afresh, and then
 * installs its routes with play. The tables of commands go through tool one by one, and state
 * gives the host as the last command left it. The commands of a test share that one host, so their
 * order matters: a later row often relies on a route that an earlier one added, moved or deleted.
 */
#include "fixture.h"

using namespace simtest;

namespace {

// The two strings below are built from this one. Globals of one source file are initialised from
// top to bottom, so it has to stay above them.
const std::string socket = "route: writing to routing socket: ";
// Without a final newline, because it serves as a fragment in play steps. The tables that compare
// whole outputs write the text out again with its newline.
const std::string notInTable = socket + "not in table";
const std::string exists = socket + "File exists";
// Title line of the metrics block that ends a full get answer. The row of values under it is
// written out per case, because the MTU in it depends on the interface.
const std::string metricsHeader = " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";

// Builds the command line for SCOPED_TRACE, so that a failure inside a table loop names its row:
// {"-n", "get"} becomes "route -n get". Words are joined with single spaces and no quoting, which
// is enough for reading but not for running it again.
std::string shown(const std::vector<std::string>& args) {
  std::string s = "route";
  for (const auto& a : args) s += " " + a;
  return s;
}

// Walks one routing table through adds, lookups, refusals and deletes. The exit status separates
// three outcomes: 0 when the request reached the table, even if it was refused there, 68 for an
// address or interface that cannot be read, and 64 for a command line that is wrong in itself.
TEST_F(Simmac, RouteAddGetDelete) {
  play({
      {"route", {"-n", "get", "default"}, 0, "    gateway: 192.168.1.1\n  interface: en0\n"},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, exists},
      // The kernel clears host bits, so this is the same destination.
      {"route", {"-q", "-n", "add", "-net", "10.1.2.3/8", "192.168.1.1"}, 0, exists},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
      {"route", {"-n", "get", "203.0.113.7"}, 0, "destination: 203.0.113.7\n    gateway: 192.168.1.1\n"},
      {"route", {"-n", "get", "10.9.9.9"}, 0, "destination: 10.0.0.0\n       mask: 255.0.0.0\n    gateway: 192.168.1.1\n"},
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun9"}, 68, "bad address: utun9"},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "lo0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "lo0"}, 0, exists},
      {"route", {"-q", "-n", "add", "-inet6", "10.0.0.0/8", "-interface", "lo0"}, 68, "bad address"},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/33", "192.168.1.1"}, 68, "bad address"},
      {"route", {"-q", "-n", "delete", "-net", "10.0.0.0/8"}, 0, ""},
      {"route", {"-q", "-n", "delete", "-net", "10.0.0.0/8"}, 0, notInTable},
      {"route", {"-q", "-n", "delete", "-host", "203.0.113.7"}, 0, ""},
      {"route", {"-q", "-n", "delete", "-inet6", "::/1"}, 0, ""},
      {"route", {"-q", "-n", "delete", "-inet", "0.0.0.0/1"}, 0, notInTable},
      {"route", {"-n", "get", "-inet6", "fd00::1"}, 0, notInTable},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8"}, 64, "usage: route"},
      {"route", {"-q", "-n", "change", "-net", "10.0.0.0/8"}, 64, "usage: route"},
      {"route", {"-n", "get"}, 64, "usage: route"},
      {"route", {"-n", "flush"}, 64, "usage: route"},
      {"route", {"-n", "frob", "10.0.0.0/8"}, 64, "route: bad keyword: frob\nusage: route"},
      {"route", {"-n", "get", "-mtu", "10.0.0.0/8"}, 64, "route: bad keyword: mtu\nusage: route"},
      {"route", {"-x", "get", "default"}, 64, "usage: route"},
  });
  // Only the seeded routes are left.
  EXPECT_EQ(state().routes.size(), simmac::freshState({}).routes.size());
}

// What the helper reads: the result lines on standard output, the warning on
// standard error (the simulator writes standard output first). Every one
// exits 0, refused or not.
TEST_F(Simmac, ChangesPrintTheirResultAsMacosDoes) {
  // Four tunnels give the host utun0 to utun3, and the rows below bind routes to utun3. An
  // interface the host lacks would end in status 68 with "bad address", as utun9 does in the test
  // above.
  simmac::ResetOptions opts;
  opts.systemTunnels = 4;
  simmac::resetHost(opts);
  // Here the output is the complete text, newline included, and not a fragment as in play.
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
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
      // A bare word says host or net by itself.
      {{"-n", "add", "198.51.100.7", "192.168.1.1"}, "add host 198.51.100.7: gateway 192.168.1.1\n"},
      {{"-n", "add", "172.16.0.0", "192.168.1.1"}, "add net 172.16.0.0: gateway 192.168.1.1\n"},
      {{"-n", "delete", "172.16.0.0/16"}, "delete net 172.16.0.0/16\n"},
      {{"-n", "delete", "198.51.100.7", "192.168.1.1"}, "delete host 198.51.100.7: gateway 192.168.1.1\n"},
      {{"-q", "-n", "delete", "-net", "10.0.0.0/8"}, "delete net 10.0.0.0/8\n"},
      {{"-q", "-n", "delete", "-net", "10.0.0.0/8"}, "delete net 10.0.0.0/8: not in table\n" + socket + "not in table\n"},
      {{"-q", "-n", "delete", "-host", "203.0.113.7"}, "delete host 203.0.113.7\n"},
      {{"-q", "-n", "delete", "-inet", "0.0.0.0/1"}, "delete net 0.0.0.0/1\n"},
      {{"-q", "-n", "delete", "-inet6", "8000::/1"}, "delete net 8000::/1\n"},
      {{"-q", "-n", "delete", "-inet6", "::/1"}, "delete net ::/1: not in table\n" + socket + "not in table\n"},
      {{"-n", "delete", "default"}, "delete net default\n"},
      {{"-n", "get", "default"}, socket + "not in table\n"},
      {{"-n", "add", "default", "192.168.1.1"}, "add net default: gateway 192.168.1.1\n"},
      {{"-n", "get", "-inet6", "fd00::1"}, socket + "not in table\n"},
      // An exact lookup that misses with no default route of the family.
      {{"-n", "get", "-inet6", "::/1"}, socket + "not in table\n"},
  };
  // EXPECT lets the loop go on after a mismatch. As the rows build on each other, later failures
  // may only follow from the first one, so read that one first.
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    Result r = tool("route", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, c.output);
  }
  // Adds and deletes in the table cancel out, the default route included, so the count is back at
  // that of a fresh host. The tunnels asked for above do not alter it.
  EXPECT_EQ(state().routes.size(), simmac::freshState({}).routes.size());
}

// Every row of route(8)'s reading of a destination word (getaddr,
// inet_makenetandmask, inet6_makenetandmask) and what the kernel answers for
// it: a word with a mask asks for exactly that route and falls back to the
// default route, a word without one takes the longest prefix.
TEST_F(Simmac, RouteGetReadsTheDestinationWordAsRouteDoes) {
  // The tunnel utun0 carries the half routes of both families, so a lookup that lands on one of
  // them differs from the default route on en0 by its interface.
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  const std::string gw = "192.168.1.1";
  play({
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", gw}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "172.16.0.0/12", gw}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "176.96.0.0/14", gw}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "194.58.8.0/21", gw}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "91.0.0.0/10", gw}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "95.24.0.0/16", "192.168.1.2"}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "95.24.0.0/13", "192.168.1.3"}, 0, ""},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", gw}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "8000::/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "2001:db8:1::/64", "-interface", "en0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "default", "-interface", "en0"}, 0, ""},
  });
  struct Case {
    std::vector<std::string> words;  // after "-n get"
    std::string routeTo, destination, mask, gateway, iface;  // mask "" for a host route, gateway "" for none
  };
  const Case cases[] = {
      // default: 0.0.0.0/0, or ::/0 with -inet6; IPv6 prints numerically.
      {{"default"}, "default", "default", "default", gw, "en0"},
      {{"-inet6", "default"}, "::", "::", "default", "", "en0"},
      // A/len, and the modifiers route(8) takes before it.
      {{"172.16.0.0/12"}, "172.16.0.0", "172.16.0.0", "255.240.0.0", gw, "en0"},
      {{"-net", "172.16.0.0/12"}, "172.16.0.0", "172.16.0.0", "255.240.0.0", gw, "en0"},
      {{"176.96.0.0/14"}, "176.96.0.0", "176.96.0.0", "255.252.0.0", gw, "en0"},
      {{"91.0.0.0/10"}, "91.0.0.0", "91.0.0.0", "255.192.0.0", gw, "en0"},
      {{"-net", "95.24.0.0/13"}, "95.24.0.0", "95.24.0.0", "255.248.0.0", "192.168.1.3", "en0"},
      {{"-net", "95.24.0.0/16"}, "95.24.0.0", "95.24.0.0", "255.255.0.0", "192.168.1.2", "en0"},
      {{"-inet6", "2001:db8:1::/64"}, "2001:db8:1::", "2001:db8:1::", "ffff:ffff:ffff:ffff::", "", "en0"},
      // The half routes asked with their own words.
      {{"-inet", "0.0.0.0/1"}, "default", "default", "128.0.0.0", "", "utun0"},
      {{"0.0.0.0/1"}, "default", "default", "128.0.0.0", "", "utun0"},
      {{"-inet", "128.0.0.0/1"}, "128.0.0.0", "128.0.0.0", "128.0.0.0", "", "utun0"},
      {{"-inet6", "::/1"}, "::", "::", "8000::", "", "utun0"},
      {{"-inet6", "8000::/1"}, "8000::", "8000::", "8000::", "", "utun0"},
      // -host A: no mask, the longest prefix.
      {{"-host", "203.0.113.7"}, "203.0.113.7", "203.0.113.7", "", gw, "en0"},
      {{"-host", "172.16.0.0"}, "172.16.0.0", "172.16.0.0", "255.240.0.0", gw, "en0"},
      // A bare IPv4 address whose classful host part is not zero: a host.
      {{"203.0.113.7"}, "203.0.113.7", "203.0.113.7", "", gw, "en0"},
      {{"10.1.2.3"}, "10.1.2.3", "10.0.0.0", "255.0.0.0", gw, "en0"},
      {{"172.16.5.0"}, "172.16.5.0", "172.16.0.0", "255.240.0.0", gw, "en0"},
      {{"194.58.8.1"}, "194.58.8.1", "194.58.8.0", "255.255.248.0", gw, "en0"},
      {{"95.24.0.0"}, "95.24.0.0", "95.24.0.0", "255.255.0.0", "192.168.1.2", "en0"},
      {{"198.51.100.1"}, "198.51.100.1", "128.0.0.0", "128.0.0.0", "", "utun0"},
      // A bare IPv4 address whose classful host part is zero: a network with
      // the mask its trailing zero bytes suggest, looked up exactly.
      {{"0.0.0.0"}, "default", "default", "default", gw, "en0"},
      {{"10.0.0.0"}, "10.0.0.0", "10.0.0.0", "255.0.0.0", gw, "en0"},
      {{"128.0.0.0"}, "128.0.0.0", "default", "default", gw, "en0"},    // /8, not the /1
      {{"172.16.0.0"}, "172.16.0.0", "default", "default", gw, "en0"},  // /16, only /12 installed
      {{"176.96.0.0"}, "176.96.0.0", "default", "default", gw, "en0"},  // /16, only /14
      {{"194.58.8.0"}, "194.58.8.0", "default", "default", gw, "en0"},  // /24, only /21
      {{"91.0.0.0"}, "91.0.0.0", "default", "default", gw, "en0"},      // /8, only /10
      // -net A: the guessed mask.
      {{"-net", "172.16.0.0"}, "172.16.0.0", "default", "default", gw, "en0"},
      {{"-net", "95.24.0.0"}, "95.24.0.0", "95.24.0.0", "255.255.0.0", "192.168.1.2", "en0"},
      {{"-net", "10.0.0.0"}, "10.0.0.0", "10.0.0.0", "255.0.0.0", gw, "en0"},
      // -inet6 ::, a 2000::/3 address without interface part (/64), any other (host).
      {{"-inet6", "::"}, "::", "::", "default", "", "en0"},
      {{"-inet6", "2001:db8:1::"}, "2001:db8:1::", "2001:db8:1::", "ffff:ffff:ffff:ffff::", "", "en0"},
      {{"-inet6", "2001:db8:2::"}, "2001:db8:2::", "::", "default", "", "en0"},  // the /64 is missing
      {{"-inet6", "2001:db8:1::5"}, "2001:db8:1::5", "2001:db8:1::", "ffff:ffff:ffff:ffff::", "", "en0"},
      {{"-inet6", "fd00::"}, "fd00::", "8000::", "8000::", "", "utun0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-n", "get"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    SCOPED_TRACE(shown(args));
    Result r = tool("route", args);
    // The expected text is put together in the order in which route prints its lines. It stops
    // after the "flags: " label, because flags and metrics are compared in full by the next test.
    std::string block = "   route to: " + c.routeTo + "\ndestination: " + c.destination + "\n";
    // An empty mask or gateway means that the line must be missing. The comparison starts at the
    // first character, so an unexpected line would push the following ones out of place and fail
    // the row.
    if (!c.mask.empty()) block += "       mask: " + c.mask + "\n";
    if (!c.gateway.empty()) block += "    gateway: " + c.gateway + "\n";
    block += "  interface: " + c.iface + "\n      flags: ";
    EXPECT_EQ(r.status, 0);
    // Only as many characters as the expected block has are compared. If the output is shorter,
    // substr returns what there is and the comparison fails, with the whole output as the message.
    EXPECT_EQ(r.output.substr(0, block.size()), block) << r.output;
  }

  // An IPv6 literal is an address only after -inet6.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-n", "get", "2001:db8:1::"}, "route: bad address: 2001:db8:1::\n"},
      {{"-n", "get", "::/1"}, "route: bad address: ::/1\n"},
      {{"-n", "get", "-inet6", "10.0.0.0/8"}, "route: bad address: 10.0.0.0/8\n"},
      {{"-n", "get", "10.0.0.0/40"}, "route: bad address: 10.0.0.0/40\n"},
  };
  // These words fail while they are being read, before any lookup takes place. That gives status
  // 68 and a single line, unlike a lookup that misses, which exits 0. A length of 40 is more than
  // the 32 bits of an IPv4 address.
  for (const auto& [args, output] : bad) {
    SCOPED_TRACE(shown(args));
    Result r = tool("route", args);
    EXPECT_EQ(r.status, 68);
    EXPECT_EQ(r.output, output);
  }
}

// print_getmsg's block, whole: mask only for a network, gateway only for a
// route through one, HOST and GATEWAY in the flags, the metrics with the
// interface's MTU.
TEST_F(Simmac, RouteGetPrintsWhatMacosPrints) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  // One route of each remaining kind: a host route through a gateway, and a network route bound to
  // an interface for each address family. The default route and the one for ::1 come with the
  // host.
  play({
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "8000::/1", "-interface", "utun0"}, 0, ""},
  });
  // The expected blocks are complete, so spacing and column widths count too. The MTU in the
  // seventh column follows the interface: 1500 on en0, 1380 on utun0 and 16384 on lo0.
  // Neighbouring literals are joined by the compiler before the plus sign applies, so
  // metricsHeader goes between the flags line and the row of values.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-n", "get", "default"},
       "   route to: default\n"
       "destination: default\n"
       "       mask: default\n"
       "    gateway: 192.168.1.1\n"
       "  interface: en0\n"
       "      flags: <UP,GATEWAY,DONE,STATIC>\n" +
           metricsHeader + "       0         0         0         0         0         0      1500         0 \n"},
      {{"-n", "get", "-inet", "0.0.0.0/1"},
       "   route to: default\n"
       "destination: default\n"
       "       mask: 128.0.0.0\n"
       "  interface: utun0\n"
       "      flags: <UP,DONE,STATIC>\n" +
           metricsHeader + "       0         0         0         0         0         0      1380         0 \n"},
      {{"-n", "get", "-host", "203.0.113.7"},
       "   route to: 203.0.113.7\n"
       "destination: 203.0.113.7\n"
       "    gateway: 192.168.1.1\n"
       "  interface: en0\n"
       "      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n" +
           metricsHeader + "       0         0         0         0         0         0      1500         0 \n"},
      {{"-n", "get", "-inet6", "8000::/1"},
       "   route to: 8000::\n"
       "destination: 8000::\n"
       "       mask: 8000::\n"
       "  interface: utun0\n"
       "      flags: <UP,DONE,STATIC>\n" +
           metricsHeader + "       0         0         0         0         0         0      1380         0 \n"},
      {{"-n", "get", "-inet6", "::1"},
       "   route to: ::1\n"
       "destination: ::1\n"
       "  interface: lo0\n"
       "      flags: <UP,HOST,DONE,STATIC>\n" +
           metricsHeader + "       0         0         0         0         0         0     16384         0 \n"},
  };
  for (const auto& [args, output] : cases) {
    SCOPED_TRACE(shown(args));
    Result r = tool("route", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, output);
  }
}

// A change keeps the destination of a route and replaces its gateway and interface. Each row
// checks the printed line and then looks the route up in the host's state, because the success
// line alone does not show where the route now points.
TEST_F(Simmac, RouteChangeMovesARouteAsTheKernelDoes) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  play({
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.1", "netmask", "255.255.255.255", "up"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "10.8.0.0/24", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "172.16.0.0/12", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun0"}, 0, ""},
  });
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string dest, gateway, iface;  // the route afterwards ("" dest: nothing to check)
  };
  const Case cases[] = {
      {{"-q", "-n", "change", "-net", "172.16.0.0/12", "192.168.1.20"},
       "change net 172.16.0.0/12: gateway 192.168.1.20\n", "172.16.0.0/12", "192.168.1.20", "en0"},
      // The interface comes from the route to the new gateway.
      {{"-q", "-n", "change", "-net", "172.16.0.0/12", "10.8.0.1"}, "change net 172.16.0.0/12: gateway 10.8.0.1\n",
       "172.16.0.0/12", "10.8.0.1", "utun0"},
      {{"-q", "-n", "change", "-inet", "172.16.0.0/12", "-interface", "en0"}, "change net 172.16.0.0/12: gateway en0\n",
       "172.16.0.0/12", "", "en0"},
      {{"-q", "-n", "change", "-host", "203.0.113.7", "10.8.0.1"}, "change host 203.0.113.7: gateway 10.8.0.1\n",
       "203.0.113.7/32", "10.8.0.1", "utun0"},
      {{"-q", "-n", "change", "-inet6", "::/1", "-interface", "en0"}, "change net ::/1: gateway en0\n", "::/1", "", "en0"},
      {{"-n", "change", "default", "192.168.1.254"}, "change net default: gateway 192.168.1.254\n", "0.0.0.0/0",
       "192.168.1.254", "en0"},
      // Neither the route nor a default route of the family.
      {{"-q", "-n", "change", "-inet6", "8000::/1", "-interface", "utun0"},
       "change net 8000::/1: gateway utun0: not in table\n" + socket + "not in table\n", "", "", ""},
      {{"-q", "-n", "change", "-inet", "0.0.0.0/1", "-interface", "utun9"}, "route: bad address: utun9\n", "", "", ""},
      // Without a default route, a gateway no route holds is unreachable; the route stays.
      {{"-n", "delete", "default"}, "delete net default\n", "", "", ""},
      {{"-q", "-n", "change", "-net", "172.16.0.0/12", "203.0.113.1"},
       "change net 172.16.0.0/12: gateway 203.0.113.1: Network is unreachable\n" + socket + "Network is unreachable\n",
       "172.16.0.0/12", "", "en0"},
      {{"-n", "add", "default", "192.168.1.1"}, "add net default: gateway 192.168.1.1\n", "0.0.0.0/0", "192.168.1.1",
       "en0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    Result r = tool("route", c.args);
    // The status is derived from the expected text: 68 when an address or interface could not be
    // read, and 0 for the rest, refusals by the kernel included.
    EXPECT_EQ(r.status, c.output.find("bad address") == std::string::npos ? 0 : 68);
    EXPECT_EQ(r.output, c.output);
    if (c.dest.empty()) continue;
    // The state is read anew after each command, as an earlier copy would not show the change.
    simmac::State s = state();
    int i = simmac::findRoute(s, c.dest);
    // A negative index means that the destination is not in the table. ASSERT ends the test there,
    // before the index is cast to size_t and used.
    ASSERT_GE(i, 0);
    EXPECT_EQ(s.routes[static_cast<size_t>(i)].gateway, c.gateway);
    EXPECT_EQ(s.routes[static_cast<size_t>(i)].iface, c.iface);
  }
}

// A change looks its route up as a query does: a route that is not there
// is no refusal, the default route (with a mask) or the longest prefix
// (without one) is re-pointed instead, and route prints its success line.
TEST_F(Simmac, RouteChangeOfAMissingRouteRepointsWhatALookupFinds) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  // Both families get a default route and IPv4 also gets both half routes, so each missing
  // destination has something to fall back on. The rows then show which route that is.
  play({
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.1", "netmask", "255.255.255.255", "up"}, 0, ""},
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", "utun0"}, 0, ""},
      {"route", {"-q", "-n", "add", "-inet6", "default", "-interface", "en0"}, 0, ""},
  });
  // Counted after the setup, so that each row can prove that the change moved an existing route
  // and did not add one.
  const size_t routeCount = state().routes.size();
  // Opened after the setup, so that the first block read belongs to the first row and not to one
  // of the adds.
  Monitor monitor;
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string dest, gateway, iface;  // the route re-pointed
    std::string echoed;                // the addresses of its RTM_CHANGE: the request's
  };
  const Case cases[] = {
      {{"-n", "change", "-net", "172.16.0.0/12", "192.168.1.20"}, "change net 172.16.0.0/12: gateway 192.168.1.20\n",
       "0.0.0.0/0", "192.168.1.20", "en0", " 172.16.0.0 192.168.1.20 255.240.0.0\n"},
      {{"-n", "change", "-inet", "95.24.0.0/16", "-interface", "utun0"}, "change net 95.24.0.0/16: gateway utun0\n",
       "0.0.0.0/0", "", "utun0", " 95.24.0.0 utun0 255.255.0.0\n"},
      {{"-n", "change", "172.16.0.0", "192.168.1.1"}, "change net 172.16.0.0: gateway 192.168.1.1\n", "0.0.0.0/0",
       "192.168.1.1", "en0", " 172.16.0.0 192.168.1.1 255.255.0.0\n"},
      // While a tunnel is up, the half route holding the host answers.
      {{"-n", "change", "-host", "203.0.113.8", "192.168.1.20"}, "change host 203.0.113.8: gateway 192.168.1.20\n",
       "128.0.0.0/1", "192.168.1.20", "en0", " 203.0.113.8 192.168.1.20\n"},
      {{"-n", "change", "8.8.8.8", "192.168.1.1"}, "change host 8.8.8.8: gateway 192.168.1.1\n", "0.0.0.0/1",
       "192.168.1.1", "en0", " 8.8.8.8 192.168.1.1\n"},
      {{"-n", "change", "10.1.2.3", "192.168.1.7"}, "change host 10.1.2.3: gateway 192.168.1.7\n", "10.0.0.0/8",
       "192.168.1.7", "en0", " 10.1.2.3 192.168.1.7\n"},
      {{"-n", "change", "-inet6", "8000::/1", "-interface", "utun0"}, "change net 8000::/1: gateway utun0\n", "::/0", "",
       "utun0", " 8000:: utun0 8000::\n"},
      {{"-n", "change", "-inet6", "fd00::5", "-interface", "en0"}, "change host fd00::5: gateway en0\n", "::/0", "", "en0",
       " fd00::5 en0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.args));
    Result r = tool("route", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, c.output);
    simmac::State s = state();
    int i = simmac::findRoute(s, c.dest);
    ASSERT_GE(i, 0);
    EXPECT_EQ(s.routes[static_cast<size_t>(i)].gateway, c.gateway);
    EXPECT_EQ(s.routes[static_cast<size_t>(i)].iface, c.iface);
    EXPECT_EQ(s.routes.size(), routeCount);  // nothing added
    // One block is read per row, which keeps the monitor in step with the commands. A row that
    // produced no message, or more than one, would shift all the later comparisons.
    std::string block = monitor.next();
    // Calling rfind with position 0 can match only at the start of the text, so this is a test for
    // a prefix.
    EXPECT_EQ(block.rfind("RTM_CHANGE: Change Metrics or flags: ", 0), 0u) << block;
    EXPECT_NE(block.find(", errno 0, "), std::string::npos) << block;
    // Takes the last line of the block together with the newline before it. The block ends in a
    // newline, and starting the search at size() - 2 steps over that one. The block must therefore
    // have at least two lines.
    EXPECT_EQ(block.substr(block.rfind('\n', block.size() - 2)), "\n" + c.echoed) << block;
  }
  // Without a default route of the family, a masked change that misses is refused.
  play({
      {"route", {"-n", "delete", "default"}, 0, "delete net default\n"},
      {"route", {"-n", "change", "-net", "172.16.0.0/12", "192.168.1.1"}, 0,
       "change net 172.16.0.0/12: gateway 192.168.1.1: not in table\n" + notInTable},
  });
}

// Each route keeps the interface address it was given at its add or its last
// change as its source; an address that changes later leaves it.
TEST_F(Simmac, RouteSourceIsTheInterfaceAddressAtAddOrChange) {
  simmac::ResetOptions opts;
  opts.systemTunnels = 1;
  simmac::resetHost(opts);
  // Rows may run ifconfig as well as route, because the point is how a route's source reacts, or
  // does not react, to a change of address on its interface.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string dest;    // the route to look at
    std::string source;  // its source afterwards
  };
  const Case cases[] = {
      {"route", {"-q", "-n", "add", "-net", "10.0.0.0/8", "192.168.1.1"}, "10.0.0.0/8", "192.168.1.10"},
      // utun0 has no address yet.
      {"route", {"-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun0"}, "0.0.0.0/1", ""},
      {"route", {"-q", "-n", "add", "-inet6", "::/1", "-interface", "utun0"}, "::/1", ""},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "up"}, "0.0.0.0/1", ""},
      {"ifconfig", {"utun0", "inet6", "fd00::2/64", "alias"}, "::/1", ""},
      // A change, to the same interface, is what refreshes it.
      {"route", {"-q", "-n", "change", "-inet", "0.0.0.0/1", "-interface", "utun0"}, "0.0.0.0/1", "10.8.0.2"},
      {"route", {"-q", "-n", "change", "-inet6", "::/1", "-interface", "utun0"}, "::/1", "fd00::2"},
      {"ifconfig", {"en0", "inet", "192.168.1.20", "netmask", "255.255.255.0"}, "10.0.0.0/8", "192.168.1.10"},
      {"route", {"-q", "-n", "change", "-net", "10.0.0.0/8", "192.168.1.1"}, "10.0.0.0/8", "192.168.1.20"},
      {"route", {"-q", "-n", "add", "-host", "203.0.113.7", "192.168.1.1"}, "203.0.113.7/32", "192.168.1.20"},
      {"route", {"-q", "-n", "change", "-host", "203.0.113.7", "-interface", "utun0"}, "203.0.113.7/32", "10.8.0.2"},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "-alias"}, "203.0.113.7/32", "10.8.0.2"},
      {"ifconfig", {"utun0", "inet", "10.9.0.2", "10.9.0.2", "netmask", "255.255.255.255"}, "0.0.0.0/1", "10.8.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + shown(c.args));
    Result r = tool(c.program, c.args);
    // ASSERT, because each row relies on the addresses and routes of the rows before it.
    ASSERT_EQ(r.status, 0) << r.output;
    simmac::State s = state();
    int i = simmac::findRoute(s, c.dest);
    ASSERT_GE(i, 0);
    EXPECT_EQ(s.routes[static_cast<size_t>(i)].source, c.source);
  }
  // The query's message carries it as the route's interface address.
  Monitor monitor;
  // The lookup is there for the message it causes, which the monitor reads next.
  play({{"route", {"-n", "get", "-host", "203.0.113.7"}, 0, "  interface: utun0\n"}});
  std::string block = monitor.next();
  EXPECT_NE(block.find("\n 203.0.113.7 utun0 utun0 10.8.0.2\n"), std::string::npos) << block;
}

// Checks that the most specific of several overlapping routes answers, and that an IPv6 lookup is
// answered from the IPv6 routes even though IPv4 ones are installed beside them.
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
    std::vector<std::string> address;
    std::string destination;
    std::string gateway;  // "" when the route is bound to its interface
    std::string iface;
  };
  const Case cases[] = {
      {{"10.1.2.3"}, "10.1.0.0", "", "utun0"},
      {{"10.2.3.4"}, "10.0.0.0", "192.168.1.1", "en0"},
      {{"192.168.1.1"}, "192.168.1.0", "", "en0"},  // the connected net beats 0.0.0.0/1
      {{"127.0.0.1"}, "127.0.0.0", "", "lo0"},      // /8 beats the /1 that also holds it
      {{"8.8.8.8"}, "default", "", "utun0"},        // 0.0.0.0/1
      {{"200.1.1.1"}, "default", "192.168.1.1", "en0"},
      {{"-inet6", "::2"}, "::", "", "utun0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-n", "get"};
    args.insert(args.end(), c.address.begin(), c.address.end());
    SCOPED_TRACE(shown(args));
    Result r = tool("route", args);
    ASSERT_EQ(r.status, 0) << r.output;
    // The newline belongs to the searched text, so a longer value that merely begins with the
    // expected one does not match.
    EXPECT_NE(r.output.find("destination: " + c.destination + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  interface: " + c.iface + "\n"), std::string::npos) << r.output;
    if (c.gateway.empty()) {
      // The search is case-sensitive, so the GATEWAY flag in capitals could not be mistaken for a
      // gateway line.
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

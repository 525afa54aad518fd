#include "recovery/route_lookup.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

// What macOS's route prints for "route -n get": the address asked for, the
// route that answered (0.0.0.0 and a zero mask print "default"), a mask line
// only for a network route, a gateway line only for a route through a gateway.
std::string macOutput(const std::string& routeTo, const std::string& destination, const std::string& mask,
                      const std::string& gateway, const std::string& iface) {
  std::string out = "   route to: " + routeTo + "\ndestination: " + destination + "\n";
  if (!mask.empty()) out += "       mask: " + mask + "\n";
  if (!gateway.empty()) out += "    gateway: " + gateway + "\n";
  out += "  interface: " + iface + "\n";
  std::string flags = gateway.empty() ? "<UP,DONE,STATIC,PRCLONING>" : "<UP,GATEWAY,DONE,STATIC,PRCLONING>";
  if (mask.empty()) flags = "<UP,GATEWAY,HOST,DONE,STATIC>";
  out += "      flags: " + flags + "\n";
  out += " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n";
  out += "       0         0         0         0         0         0      1500         0 \n";
  return out;
}

// A lookup with a mask that misses answers with the default route.
std::string defaultRoute(const std::string& routeTo) {
  return macOutput(routeTo, "default", "default", "192.168.1.1", "en0");
}

const std::string notInTable = "route: writing to routing socket: not in table\n";

TEST(JudgeRouteGet, OnlyTheRoutesOwnDestinationAndMaskAreAHit) {
  using Vias = std::vector<std::string>;
  struct Case {
    RouteName route;
    Vias vias;
    std::string output;
    RouteFound found;
  };
  const Vias gateway = {"192.168.1.1"};
  const Vias tunnel = {"utun3"};
  const Case cases[] = {
      // A direct route, asked for as "-net P/len".
      {{"-net", "172.16.0.0/12"}, gateway, macOutput("172.16.0.0", "172.16.0.0", "255.240.0.0", "192.168.1.1", "en0"),
       RouteFound::asLeft},
      {{"-net", "172.16.0.0/12"}, gateway, macOutput("172.16.0.0", "172.16.0.0", "255.240.0.0", "10.0.0.1", "en5"),
       RouteFound::changed},
      // Gone: the default route answers, through the very same gateway.
      {{"-net", "172.16.0.0/12"}, gateway, defaultRoute("172.16.0.0"), RouteFound::gone},
      {{"-net", "194.58.8.0/21"}, gateway, defaultRoute("194.58.8.0"), RouteFound::gone},
      // The narrower route of an overlapping pair is another route.
      {{"-net", "95.24.0.0/13"}, gateway, macOutput("95.24.0.0", "95.24.0.0", "255.255.0.0", "192.168.1.1", "en0"),
       RouteFound::gone},
      {{"-net", "95.24.0.0/13"}, gateway, macOutput("95.24.0.0", "95.24.0.0", "255.248.0.0", "192.168.1.1", "en0"),
       RouteFound::asLeft},
      // Re-pointed while connected: either gateway is the session's.
      {{"-net", "10.0.0.0/8"}, {"192.168.1.1", "10.20.0.1"},
       macOutput("10.0.0.0", "10.0.0.0", "255.0.0.0", "10.20.0.1", "en5"), RouteFound::asLeft},
      // The endpoint's host route, asked for as "-host A": a host route has no mask.
      {{"-host", "203.0.113.7"}, gateway, macOutput("203.0.113.7", "203.0.113.7", "", "192.168.1.1", "en0"),
       RouteFound::asLeft},
      {{"-host", "203.0.113.7"}, gateway, macOutput("203.0.113.7", "128.0.0.0", "128.0.0.0", "", "utun3"),
       RouteFound::gone},
      {{"-host", "203.0.113.7"}, gateway, defaultRoute("203.0.113.7"), RouteFound::gone},
      // The half routes: 0.0.0.0 prints as "default", and only its mask tells
      // it from the default route.
      {{"-inet", "0.0.0.0/1"}, tunnel, macOutput("default", "default", "128.0.0.0", "", "utun3"), RouteFound::asLeft},
      {{"-inet", "0.0.0.0/1"}, tunnel, macOutput("default", "default", "128.0.0.0", "", "utun4"), RouteFound::changed},
      {{"-inet", "0.0.0.0/1"}, tunnel, defaultRoute("default"), RouteFound::gone},
      {{"-inet", "128.0.0.0/1"}, tunnel, macOutput("128.0.0.0", "128.0.0.0", "128.0.0.0", "", "utun3"),
       RouteFound::asLeft},
      {{"-inet", "128.0.0.0/1"}, tunnel, defaultRoute("128.0.0.0"), RouteFound::gone},
      {{"-inet6", "::/1"}, tunnel, macOutput("::", "::", "8000::", "", "utun3"), RouteFound::asLeft},
      {{"-inet6", "8000::/1"}, tunnel, macOutput("8000::", "8000::", "8000::", "", "utun3"), RouteFound::asLeft},
      {{"-inet6", "::/1"}, tunnel, notInTable, RouteFound::gone},
      {{"-inet6", "8000::/1"}, tunnel, macOutput("8000::", "default", "default", "fe80::1%en0", "en0"),
       RouteFound::gone},
      // Nothing readable: not a judgement either way.
      {{"-inet6", "::/1"}, tunnel, "", RouteFound::unknown},
      {{"-net", "10.0.0.0/8"}, gateway, "usage: route [-dnqtv] command [[modifiers] args]\n", RouteFound::unknown},
      {{"-net", "10.0.0.0/8"}, gateway, "route: bad address: 10.0.0.0/8\n", RouteFound::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.kind + " " + c.route.destination + ":\n" + c.output);
    EXPECT_EQ(judgeRouteGet(c.output, c.route, c.vias), c.found);
  }
}

}  // namespace
}  // namespace varnok

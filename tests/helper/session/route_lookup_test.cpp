/*
 * Checks how the answer of "route get" is judged for a route set earlier: as it was left, changed,
 * gone or unknown. Each row pairs the route's words and its gateway or interface with an output,
 * mostly built by get, which leaves out the mask or gateway line when that argument is empty.
 */
#include "session/route_lookup.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

std::string get(const std::string& dest, const std::string& mask, const std::string& gateway, const std::string& iface) {
  std::string out = "   route to: " + dest + "\ndestination: " + dest + "\n";
  if (!mask.empty()) out += "       mask: " + mask + "\n";
  if (!gateway.empty()) out += "    gateway: " + gateway + "\n";
  return out + "  interface: " + iface + "\n      flags: <UP,DONE,STATIC>\n";
}

TEST(JudgeRouteGet, OnlyTheSameDestinationAndMaskIsTheRoute) {
  using W = RouteName;
  struct Case {
    W words;
    std::string via;
    std::string output;
    RouteFound found;
  };
  // The "route to" line repeats the address asked for, so only the destination line shows that
  // another route answered.
  const std::string defaultRoute =
      "   route to: 10.0.0.0\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n  interface: en0\n";
  const Case cases[] = {
      {{"-net", "10.0.0.0/8"}, "192.168.1.1", get("10.0.0.0", "255.0.0.0", "192.168.1.1", "en0"), RouteFound::asLeft},
      {{"-net", "10.0.0.0/8"}, "192.168.1.1", get("10.0.0.0", "255.0.0.0", "192.168.1.10", "en0"), RouteFound::changed},
      {{"-net", "10.0.0.0/8"}, "192.168.1.1", get("10.0.0.0", "255.255.0.0", "192.168.1.1", "en0"), RouteFound::gone},
      // Fell through to the default route, through the same gateway.
      {{"-net", "10.0.0.0/8"}, "192.168.1.1", defaultRoute, RouteFound::gone},
      {{"-host", "203.0.113.7"}, "192.168.1.1", get("203.0.113.7", "", "192.168.1.1", "en0"), RouteFound::asLeft},
      {{"-host", "203.0.113.7"}, "192.168.1.1", get("203.0.113.0", "255.255.255.0", "", "en0"), RouteFound::gone},
      {{"-inet", "0.0.0.0/1"}, "utun3", get("0.0.0.0", "128.0.0.0", "", "utun3"), RouteFound::asLeft},
      {{"-inet", "0.0.0.0/1"}, "utun3", get("0.0.0.0", "128.0.0.0", "", "utun4"), RouteFound::changed},
      {{"-inet6", "8000::/1"}, "utun3", get("8000::", "8000::", "", "utun3"), RouteFound::asLeft},
      {{"-inet6", "::/1"}, "utun3", "route: writing to routing socket: not in table\n", RouteFound::gone},
      {{"-inet6", "::/1"}, "utun3", "", RouteFound::unknown},
      {{"-net", "10.0.0.0/8"}, "192.168.1.1", "route: something else went wrong\n", RouteFound::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.destination + " via " + c.via + ":\n" + c.output);
    EXPECT_EQ(judgeRouteGet(c.output, c.words, c.via), c.found);
  }
}

}  // namespace
}  // namespace varnok

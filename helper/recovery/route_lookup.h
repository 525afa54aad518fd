// What the routing table says about one route a session added. It asks with
// the words that added the route (`-net P/len`, `-host A`, `-inet 0.0.0.0/1`,
// `-inet6 ::/1`): only they make macOS look that route up. A bare network
// address is read with a mask guessed from its trailing zeros, and a lookup
// that misses answers with the default route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recovery/route_name.h"
#include "system/runner.h"

namespace varnok {

enum class RouteFound {
  gone,     // no route with this destination and mask
  asLeft,   // there, through one of the gateways (or the interface) the session used
  changed,  // there, through something else
  unknown,  // the tool's answer could not be read
};

// `vias`: every gateway, or the interface of a half-space route, that the
// session may have left the route through.
RouteFound lookupRoute(const RouteName& route, const std::vector<std::string>& vias, const Admission& admit = {});

// The same judgement over one "route -n get" output: the printed destination
// and mask must be the route's own ("default" is all zeros).
RouteFound judgeRouteGet(std::string_view output, const RouteName& route, const std::vector<std::string>& vias);

}  // namespace varnok

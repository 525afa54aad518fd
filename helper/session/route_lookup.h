// What the routing table says about one route the session added: asked of the
// route tool, since deleting a route that is gone fails on macOS.
#pragma once

#include <string_view>

#include "session/route_name.h"

namespace varnok {

enum class RouteFound {
  gone,     // no route with this destination and mask
  asLeft,   // there, through the recorded gateway or interface
  changed,  // there, through something else
  unknown,  // the tool's answer could not be read
};

// `via`: the route's gateway, or its interface for a half-space route.
RouteFound lookupRoute(const RouteName& route, std::string_view via);

// The same judgement over one "route -n get" output.
RouteFound judgeRouteGet(std::string_view output, const RouteName& route, std::string_view via);

}  // namespace varnok

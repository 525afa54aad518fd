// What the routing table says about one route the session added: asked of the
// route tool, since deleting a route that is gone fails on macOS.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace varnok {

enum class RouteFound {
  gone,     // no route with this destination and mask
  asLeft,   // there, through the recorded gateway or interface
  changed,  // there, through something else
  unknown,  // the tool's answer could not be read
};

// `words`: the two words naming the route ("-net" and a prefix, "-host" and an
// address, "-inet"/"-inet6" and a half-space); `via`: its gateway or interface.
RouteFound lookupRoute(const std::array<std::string, 2>& words, std::string_view via);

// The same judgement over one "route -n get" output.
RouteFound judgeRouteGet(std::string_view output, const std::array<std::string, 2>& words, std::string_view via);

}  // namespace varnok

// How the helper names a route it added.
#pragma once

#include <string>

namespace varnok {

// The two words that name an added route in the route tool's arguments: "-net"
// and a prefix, "-host" and an address, or a family ("-inet", "-inet6") and a
// half-space prefix.
struct RouteName {
  std::string kind;
  std::string destination;
};

}  // namespace varnok

// The request's routing options: the IPv4 prefixes that bypass the tunnel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace varnok {

inline constexpr std::size_t maxDirectRoutes = 2000;

// Mode "" or "off": no direct routes. Mode "ru": 1 to 2000 canonical IPv4
// prefixes of length 8 to 32, no repeats. Error text "INVALID_ROUTING".
Result<std::vector<std::string>> parseDirectRoutes(std::string_view mode,
                                                   const std::vector<std::string>& routes);

}  // namespace varnok

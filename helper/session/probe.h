// A probe session's verification: the system holds what the session set up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "system/runner.h"
#include "validation/profile.h"

namespace varnok {

// True when `needle` stands in `haystack` as a whole address: not directly
// preceded or followed by a character that could continue it.
bool containsAddress(std::string_view haystack, std::string_view needle);

// The interface holds the profile's addresses, and each direct route is in the
// routing table itself (asked for with its own words: a lookup that misses
// would answer with the default route, through the same gateway) and leads to
// the gateway. Errors "PROBE_IPV4_MISSING", "PROBE_IPV6_MISSING",
// "PROBE_DIRECT_ROUTE_MISSING".
Error verifyProbe(const std::string& iface, const profile& p, const std::vector<std::string>& direct,
                  const std::string& gateway, const Admission& admit);

}  // namespace varnok

// The tunnel's own steps: loading the engine configuration and addressing the
// interface, the probe's verification, and the reachability check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "validation/profile.h"

namespace varnok {

// Loads p.config through the control tool (on its standard input only: it
// holds the private key), then empties it whatever the outcome.
Error loadEngineConfig(const std::string& iface, profile& p);
// The IPv4 point-to-point address with MTU and up, then the IPv6 alias if any.
Error addressInterface(const std::string& iface, const profile& p);

// True when `needle` stands in `haystack` as a whole address: not directly
// preceded or followed by a character that could continue it.
bool containsAddress(std::string_view haystack, std::string_view needle);

// The interface holds the profile's addresses and every direct route leads to
// the gateway. Errors "PROBE_IPV4_MISSING", "PROBE_IPV6_MISSING",
// "PROBE_DIRECT_ROUTE_MISSING".
Error verifyProbe(const std::string& iface, const profile& p, const std::vector<std::string>& direct,
                  const std::string& gateway);

// Fetches the check endpoints through the interface until one answers 204;
// error "tunnel HTTPS probes failed" after every try failed.
Error checkTunnel(const std::string& iface);

}  // namespace varnok

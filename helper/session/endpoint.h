// The peer endpoint and the default gateway, found before the engine starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"
#include "system/runner.h"
#include "validation/ipaddr.h"

namespace varnok {

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;  // as written
};

// The port follows the last colon; "[::1]:443" gives the host "::1".
HostPort splitHostPort(std::string_view endpoint);

// A validated port ("+080", "0443") in plain decimal ("80", "443"), as the
// engine configuration gets it.
std::string plainPort(std::string_view port);

// A probe may only target an IP literal on the loopback (127/8, also
// IPv4-mapped, or ::1); no host name qualifies, "localhost" included.
bool isLoopbackLiteral(std::string_view host);

// All addresses of a host in the resolver's order. An address literal resolves
// to itself without a query; only other hosts reach the resolver.
using Resolver = std::function<Result<std::vector<ip::Address>>(const std::string& host)>;
Result<std::vector<ip::Address>> resolveHost(const std::string& host, const Resolver& lookupName);
// The same with the system's resolver.
Result<std::vector<ip::Address>> resolveHost(const std::string& host);

// The first IPv4 (or IPv4-mapped) address, dotted decimal.
std::optional<std::string> firstIpv4(const std::vector<ip::Address>& addresses);

// Replaces the value of the Endpoint line of the [Peer] section, and nothing
// else: a value elsewhere that happens to hold the same characters stays.
SecretString rewriteEndpoint(std::string_view config, std::string_view endpoint);

// The last line of exactly two fields "gateway:" and an IP address (no zone, no
// prefix length) of the default-route query; none when no line qualifies.
std::optional<std::string> parseGateway(std::string_view routeOutput);
// Asks the routing table for the default route; none when the query fails.
std::optional<std::string> queryGateway(const Admission& admit);

// The default route: its gateway (as parseGateway finds it) and the interface
// it leaves through ("" when the output names none).
struct DefaultRoute {
  std::string gateway;
  std::string iface;
  bool operator==(const DefaultRoute&) const = default;
};
std::optional<DefaultRoute> parseDefaultRoute(std::string_view routeOutput);
std::optional<DefaultRoute> queryDefaultRoute(const Admission& admit);

}  // namespace varnok

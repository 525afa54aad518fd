/*
 * Text and lookup steps around the peer endpoint and the default route. An endpoint is split into
 * host and port, the host becomes a list of addresses, and rewriteEndpoint puts a given endpoint
 * text into a configuration. Separately, the route tool's output is parsed for gateway and
 * interface, with queryGateway a narrower view of queryDefaultRoute. Nothing is kept between
 * calls; the parsers work on views and return strings of their own.
 */
#include "endpoint.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "build_config.h"
#include "system/runner.h"
#include "validation/textrules.h"

namespace varnok {

HostPort splitHostPort(std::string_view endpoint) {
  auto colon = endpoint.rfind(':');
  // Without a colon the whole text is the host and the port stays empty. An IPv6 literal has to
  // come in brackets: a bare "::1" would split into ":" and "1".
  if (colon == std::string_view::npos) return {std::string(endpoint), {}};
  std::string_view host = endpoint.substr(0, colon);
  // The size test comes first because front() and back() are undefined on an empty view, which
  // ":443" produces.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(endpoint.substr(colon + 1))};
}

std::string plainPort(std::string_view port) {
  std::string_view digits = port;
  // One plus sign goes, then leading zeros as long as another character follows, so "000" ends as
  // "0" and not as nothing.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return std::string(digits);
}

bool isLoopbackLiteral(std::string_view host) {
  auto address = ip::parseAddress(host);
  return address && ip::isLoopback(*address);
}

namespace {

// One getaddrinfo call; flags as in its hints.
Result<std::vector<ip::Address>> lookup(const std::string& host, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;  // one entry per address, not one per socket type
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string text = "resolve: ";
    text += ::gai_strerror(rc);
    // errno says something only for EAI_SYSTEM; for every other code the text alone carries the
    // cause.
    return {{}, Error{std::move(text), rc == EAI_SYSTEM ? errno : 0}};
  }
  std::vector<ip::Address> addresses;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    ip::Address address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      // Other families are skipped, so a successful lookup can still return an empty list.
      continue;
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(list);
  return {std::move(addresses), {}};
}

// The system's resolver. Without AI_NUMERICHOST, macOS asks with AI_DEFAULT
// and, on an IPv6-only network with NAT64, answers an IPv4 literal with only
// its synthesized IPv6 address; the numeric question keeps any literal form
// the C library reads (such as 127.1 or a zone) as written.
Result<std::vector<ip::Address>> systemLookup(const std::string& host) {
  // The numeric attempt never asks a name server. For a host name it fails, and that error is
  // dropped in favour of the second lookup's result.
  auto numeric = lookup(host, AI_NUMERICHOST);
  if (!numeric.error) return numeric;
  return lookup(host, 0);
}

}  // namespace

Result<std::vector<ip::Address>> resolveHost(const std::string& host, const Resolver& lookupName) {
  if (auto literal = ip::parseAddress(host)) return {{*literal}, {}};
  return lookupName(host);
}

Result<std::vector<ip::Address>> resolveHost(const std::string& host) { return resolveHost(host, systemLookup); }

std::optional<std::string> firstIpv4(const std::vector<ip::Address>& addresses) {
  for (const auto& address : addresses) {
    if (auto v4 = ip::asIpv4(address)) return ip::format(*v4);
  }
  return std::nullopt;
}

SecretString rewriteEndpoint(std::string_view config, std::string_view endpoint) {
  constexpr std::string_view key = "Endpoint = ";
  SecretString result;
  // An upper bound, as the replaced line loses its old value: the buffer need not grow, which
  // would copy the configuration's secrets.
  result.reserve(config.size() + endpoint.size());
  bool inPeer = false;
  bool done = false;
  while (!config.empty()) {
    auto newline = config.find('\n');
    std::string_view line = config.substr(0, newline);
    config.remove_prefix(newline == std::string_view::npos ? config.size() : newline + 1);
    // Never reset, so with done only the first matching line after a "[Peer]" line changes. Both
    // texts must match exactly; without a match the configuration comes back as it was.
    if (line == "[Peer]") inPeer = true;
    if (inPeer && !done && line.substr(0, key.size()) == key) {
      result.append(key).append(endpoint);
      done = true;
    } else {
      result.append(line);
    }
    // A last line without a newline stays without one.
    if (newline != std::string_view::npos) result.push_back('\n');
  }
  return result;
}

std::optional<std::string> parseGateway(std::string_view routeOutput) {
  std::optional<std::string> gateway;
  while (!routeOutput.empty()) {
    auto newline = routeOutput.find('\n');
    std::string_view line = routeOutput.substr(0, newline);
    routeOutput.remove_prefix(newline == std::string_view::npos ? routeOutput.size() : newline + 1);

    std::string_view fields[3];
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size() && count < 3;) {
      while (i < line.size() && text::isSpace(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !text::isSpace(line[i])) ++i;
      if (i > start) fields[count++] = line.substr(start, i - start);
    }
    if (count == 2 && fields[0] == "gateway:" && ip::parseAddress(fields[1])) {
      gateway = std::string(fields[1]);
    }
  }
  return gateway;
}

std::optional<DefaultRoute> parseDefaultRoute(std::string_view routeOutput) {
  // parseGateway consumes its own copy of the view, so the loop below still starts at the first
  // line.
  auto gateway = parseGateway(routeOutput);
  if (!gateway) return std::nullopt;
  DefaultRoute route{*gateway, {}};
  while (!routeOutput.empty()) {
    auto newline = routeOutput.find('\n');
    std::string_view line = text::trimSpace(routeOutput.substr(0, newline));
    routeOutput.remove_prefix(newline == std::string_view::npos ? routeOutput.size() : newline + 1);
    // 10 is the length of "interface:"; a later such line replaces an earlier one.
    if (line.substr(0, 10) == "interface:") route.iface = std::string(text::trimSpace(line.substr(10)));
  }
  return route;
}

std::optional<DefaultRoute> queryDefaultRoute(const Admission& admit) {
  // With -n, route prints addresses as numbers; a gateway shown by name would fail parseGateway's
  // address check.
  auto query = run(cfg::routeTool, {"-n", "get", "default"}, admit);
  if (query.error) return std::nullopt;  // the output of a failed query is not looked at
  return parseDefaultRoute(query.output);
}

std::optional<std::string> queryGateway(const Admission& admit) {
  auto route = queryDefaultRoute(admit);
  if (!route) return std::nullopt;
  return route->gateway;
}

}  // namespace varnok

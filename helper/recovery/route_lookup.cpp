/*
 * Judges a route by comparing parsed addresses, not spellings, with what the route tool printed.
 * The route's name is first turned into the destination and mask it stands for. Only an answer
 * that matches both is about this route, and then its gateway or interface is held against the
 * ones the session used. Running the tool is kept apart from the judgement, which works on text
 * alone.
 */
#include "recovery/route_lookup.h"

#include <algorithm>
#include <optional>

#include "build_config.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

struct Expected {
  ip::Address dest;
  std::optional<ip::Address> mask;  // none for a host route
};

ip::Address maskOf(bool v6, int length) {
  ip::Address mask;
  mask.v6 = v6;
  for (int bit = 0; bit < length; ++bit) mask.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return mask;
}

std::optional<Expected> expected(const RouteName& route) {
  if (route.kind == "-host") {
    auto address = ip::parseAddress(route.destination);
    if (!address) return std::nullopt;
    return Expected{*address, std::nullopt};
  }
  auto prefix = ip::parseCidr(route.destination);
  // Kind and family must agree: an IPv6 prefix goes only with "-inet6", an IPv4 one with any other
  // kind.
  if (!prefix || (route.kind == "-inet6") != prefix->address.v6) return std::nullopt;
  return Expected{prefix->address, maskOf(prefix->address.v6, prefix->length)};
}

// The value of a "  key: value" line, trimmed; nothing when the key is absent.
std::optional<std::string_view> field(std::string_view output, std::string_view key) {
  while (!output.empty()) {
    auto newline = output.find('\n');
    std::string_view line = text::trimSpace(output.substr(0, newline));
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    // The colon must follow the key at once, so a longer word that merely begins with the key does
    // not match. The first matching line wins.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return text::trimSpace(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// route prints the address and the mask 0.0.0.0 (and a zero IPv6 mask) as "default".
std::optional<ip::Address> address(std::string_view text, bool v6) {
  if (text == "default") return maskOf(v6, 0);
  auto parsed = ip::parseAddress(text);
  if (!parsed || parsed->v6 != v6) return std::nullopt;
  return parsed;
}

bool same(std::optional<std::string_view> text, const ip::Address& want) {
  if (!text) return false;
  auto got = address(*text, want.v6);
  return got && *got == want;
}

}  // namespace

RouteFound judgeRouteGet(std::string_view output, const RouteName& route, const std::vector<std::string>& vias) {
  auto want = expected(route);
  if (!want) return RouteFound::unknown;
  auto destination = field(output, "destination");
  // Without a destination line, only the tool's own "not in table" proves absence; empty or
  // unfamiliar output stays unknown.
  if (!destination) return output.find("not in table") != std::string_view::npos ? RouteFound::gone : RouteFound::unknown;
  auto mask = field(output, "mask");
  const bool hit = same(destination, want->dest) &&
                   (want->mask ? same(mask, *want->mask) : !mask || same(mask, maskOf(want->dest.v6, want->dest.v6 ? 128 : 32)));
  if (!hit) return RouteFound::gone;  // the answer is another route: the default one, or a wider one
  const bool viaInterface = route.kind == "-inet" || route.kind == "-inet6";
  auto through = field(output, viaInterface ? "interface" : "gateway");
  if (!through) return RouteFound::changed;
  for (const auto& via : vias) {
    // Interface names are compared as text only; gateways get a second comparison as addresses, so
    // two spellings of one IPv6 gateway still match.
    if (*through == via) return RouteFound::asLeft;
    if (!viaInterface) {
      auto gateway = ip::parseAddress(via);
      if (gateway && same(through, *gateway)) return RouteFound::asLeft;
    }
  }
  return RouteFound::changed;
}

RouteFound lookupRoute(const RouteName& route, const std::vector<std::string>& vias, const Admission& admit) {
  if (!expected(route)) return RouteFound::unknown;
  auto result = run(cfg::routeTool, {"-n", "get", route.kind, route.destination}, admit);
  // The exit status is not consulted: a run that printed nothing usable comes out as unknown.
  return judgeRouteGet(result.output, route, vias);
}

}  // namespace varnok

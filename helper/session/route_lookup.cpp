/*
 * Asks the route tool about one route's destination and judges from the printed text whether that
 * very route is still there. lookupRoute builds and runs the query, judgeRouteGet reads the
 * answer, and both derive the wanted destination and mask from the RouteName through the same
 * helper. A name that does not parse ends as unknown before the tool is run.
 */
#include "route_lookup.h"

#include <optional>

#include "build_config.h"
#include "system/runner.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

struct Expected {
  ip::Address dest;
  std::optional<ip::Address> mask;  // none for a host route
};

std::optional<Expected> expected(const RouteName& route) {
  if (route.kind == "-host") {
    auto address = ip::parseAddress(route.destination);
    if (!address) return std::nullopt;
    return Expected{*address, std::nullopt};
  }
  auto prefix = ip::parseCidr(route.destination);
  if (!prefix) return std::nullopt;
  ip::Address mask;
  mask.v6 = prefix->address.v6;
  // Sets the leading bits, highest bit of each byte first: a length of 12 gives 0xff, 0xf0, that
  // is 255.240.0.0.
  for (int bit = 0; bit < prefix->length; ++bit) mask.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return Expected{prefix->address, mask};
}

// The value of a "  key: value" line, trimmed; nothing when the key is absent.
std::optional<std::string_view> field(std::string_view output, std::string_view key) {
  while (!output.empty()) {
    auto newline = output.find('\n');
    std::string_view line = text::trimSpace(output.substr(0, newline));
    // A last line without a newline takes the rest with it, so the loop ends.
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return text::trimSpace(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

// Compares parsed addresses, not text, so two spellings of one address are equal; an absent or
// unparsable value is no match.
bool sameAddress(std::optional<std::string_view> text, const ip::Address& address) {
  if (!text) return false;
  auto parsed = ip::parseAddress(*text);
  return parsed && *parsed == address;
}

}  // namespace

RouteFound judgeRouteGet(std::string_view output, const RouteName& route, std::string_view via) {
  auto want = expected(route);
  if (!want) return RouteFound::unknown;
  auto destination = field(output, "destination");
  if (!destination) return output.find("not in table") != std::string_view::npos ? RouteFound::gone : RouteFound::unknown;
  // The lookup fell through to a less specific route: ours is gone.
  auto mask = field(output, "mask");
  // For a host route, no mask line and an all-ones IPv4 mask mean the same; a network route whose
  // answer has no mask line does not match.
  bool same = sameAddress(destination, want->dest) &&
              (want->mask ? sameAddress(mask, *want->mask) : !mask || *mask == "255.255.255.255");
  if (!same) return RouteFound::gone;
  bool viaInterface = route.kind == "-inet" || route.kind == "-inet6";
  // Once destination and mask match, an answer without this line counts as changed, not as
  // unknown.
  auto through = field(output, viaInterface ? "interface" : "gateway");
  return through && *through == via ? RouteFound::asLeft : RouteFound::changed;
}

RouteFound lookupRoute(const RouteName& route, std::string_view via) {
  auto want = expected(route);
  if (!want) return RouteFound::unknown;
  std::vector<std::string> args = {"-n", "get"};
  if (want->dest.v6) args.emplace_back("-inet6");
  args.push_back(ip::format(want->dest));
  auto result = run(cfg::routeTool, args);
  return judgeRouteGet(result.output, route, via);
}

}  // namespace varnok

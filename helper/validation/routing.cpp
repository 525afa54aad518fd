#include "validation/routing.h"

#include <unordered_set>

#include "validation/ipaddr.h"

namespace varnok {

namespace {

constexpr int minDirectPrefix = 8;

}  // namespace

Result<std::vector<std::string>> parseDirectRoutes(std::string_view mode, const std::vector<std::string>& routes) {
  if (mode.empty() || mode == "off") return {};
  const Result<std::vector<std::string>> refused{{}, fixedError("INVALID_ROUTING")};
  if (mode != "ru" || routes.empty() || routes.size() > maxDirectRoutes) return refused;

  // Entries are canonical once checked, so equal texts are equal prefixes.
  std::unordered_set<std::string_view> seen;
  seen.reserve(routes.size());
  for (const std::string& entry : routes) {
    const auto prefix = ip::parseCidr(entry);
    if (!prefix || prefix->address.v6) return refused;
    if (ip::canonicalPrefix(*prefix) != entry) return refused;
    if (prefix->length < minDirectPrefix) return refused;
    if (!seen.insert(entry).second) return refused;
  }
  return {routes, Error{}};
}

}  // namespace varnok

/*
 * Checks a finished setup against what the system itself reports. verifyProbe runs ifconfig once,
 * searches its text for the profile's addresses through containsAddress, then looks up the direct
 * routes one by one. The first check that fails decides the error, so later ones are not run.
 */
#include "session/probe.h"

#include <cctype>

#include "build_config.h"
#include "recovery/route_lookup.h"
#include "system/runner.h"
#include "validation/ipaddr.h"

namespace varnok {
namespace {

std::string_view beforeSlash(std::string_view s) { return s.substr(0, s.find('/')); }

bool continuesAddress(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':';
}

}  // namespace

bool containsAddress(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return false;
  for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
    bool openLeft = at == 0 || !continuesAddress(haystack[at - 1]);
    std::size_t after = at + needle.size();
    bool openRight = after == haystack.size() || !continuesAddress(haystack[after]);
    if (openLeft && openRight) return true;
  }
  return false;
}

Error verifyProbe(const std::string& iface, const profile& p, const std::vector<std::string>& direct,
                  const std::string& gateway, const Admission& admit) {
  auto configured = run(cfg::ifconfigTool, {iface}, admit);
  if (configured.error || !containsAddress(configured.output, beforeSlash(p.address))) {
    return fixedError("PROBE_IPV4_MISSING");
  }
  if (!p.address6.empty()) {
    // The search compares characters, so the profile's spelling is parsed and formatted anew
    // first.
    auto address6 = ip::parseAddress(beforeSlash(p.address6));
    if (!address6 || !containsAddress(configured.output, ip::format(*address6))) {
      return fixedError("PROBE_IPV6_MISSING");
    }
  }
  for (const auto& prefix : direct) {
    if (lookupRoute({"-net", prefix}, {gateway}, admit) != RouteFound::asLeft) {
      return fixedError("PROBE_DIRECT_ROUTE_MISSING");
    }
  }
  return {};
}

}  // namespace varnok

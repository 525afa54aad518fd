/*
 * Carries out the tunnel's steps through command-line tools: loads the engine's configuration,
 * gives the interface its addresses, then checks the result. loadEngineConfig uses up the
 * profile's configuration text, while addressInterface and verifyProbe work from its other fields.
 * verifyProbe compares what the tools report with what was asked for; checkTunnel sends real
 * requests through the interface.
 */
#include "tunnel_steps.h"

#include <cctype>

#include "build_config.h"
#include "core/wipe.h"
#include "system/runner.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

std::string_view beforeSlash(std::string_view s) { return s.substr(0, s.find('/')); }

bool continuesAddress(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == ':';
}

}  // namespace

Error loadEngineConfig(const std::string& iface, profile& p) {
  // Handed over as input, not as an argument, because other processes can list a tool's arguments.
  auto result = runWithInput(cfg::controlTool, {"setconf", iface, cfg::devStdin}, p.config);
  // The private key is not kept a moment longer than needed.
  wipe(p.config);
  return result.error;
}

Error addressInterface(const std::string& iface, const profile& p) {
  const std::string address(beforeSlash(p.address));
  auto v4 = run(cfg::ifconfigTool, {iface, "inet", address, address, "netmask", "255.255.255.255", "mtu",
                                    std::to_string(p.mtu), "up"});
  if (v4.error) return v4.error;
  if (p.address6.empty()) return {};
  return run(cfg::ifconfigTool, {iface, "inet6", p.address6, "alias"}).error;
}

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
                  const std::string& gateway) {
  auto configured = run(cfg::ifconfigTool, {iface});
  if (configured.error || !containsAddress(configured.output, beforeSlash(p.address))) {
    return fixedError("PROBE_IPV4_MISSING");
  }
  if (!p.address6.empty()) {
    // Parsed and formatted again so that the profile's spelling does not matter: fd00:0::2 and
    // fd00::2 are one address.
    auto address6 = ip::parseAddress(beforeSlash(p.address6));
    if (!address6 || !containsAddress(configured.output, ip::format(*address6))) {
      return fixedError("PROBE_IPV6_MISSING");
    }
  }
  const std::string expected = "gateway: " + gateway;
  for (const auto& prefix : direct) {
    auto route = run(cfg::routeTool, {"-n", "get", std::string(beforeSlash(prefix))});
    // The gateway must stand whole: 192.168.1.1 is not 192.168.1.10.
    if (route.error || !containsAddress(route.output, expected)) {
      return fixedError("PROBE_DIRECT_ROUTE_MISSING");
    }
  }
  return {};
}

Error checkTunnel(const std::string& iface) {
  for (int attempt = 0; attempt < cfg::checkPasses; ++attempt) {
    for (const char* url : cfg::checkUrls) {
      auto result = run(cfg::curlTool, {"-4", "--noproxy", "*", "--interface", iface, "--connect-timeout",
                                        cfg::curlConnectTimeout, "--max-time", cfg::curlMaxTime, "--silent",
                                        "--output", cfg::devNull, "--write-out", "%{http_code}", url});
      // One 204 from one address is enough. Another status, such as a 200 from a login page that
      // answers instead, does not count, and the next address is tried.
      if (!result.error && text::trimSpace(result.output) == "204") return {};
    }
  }
  return fixedError("tunnel HTTPS probes failed");
}

}  // namespace varnok

/*
 * Runs outside tools to set up the tunnel interface: one feeds it the engine's configuration, the
 * other gives it its addresses, MTU and up state.
 */
#include "session/interface_config.h"

#include "build_config.h"
#include "core/wipe.h"
#include "system/runner.h"

namespace varnok {
namespace {

std::string_view beforeSlash(std::string_view s) { return s.substr(0, s.find('/')); }

}  // namespace

Error loadEngineConfig(const std::string& iface, profile& p, const Admission& admit) {
  auto result = runWithInput(cfg::controlTool, {"setconf", iface, cfg::devStdin}, p.config, admit);
  // The private key is not kept a moment longer than needed.
  wipe(p.config);
  return result.error;
}

Error addressInterface(const std::string& iface, const profile& p, const Admission& admit) {
  const std::string address(beforeSlash(p.address));
  // The address stands twice, as both ends of the point-to-point link; a failure here leaves IPv6
  // untried.
  auto v4 = run(cfg::ifconfigTool, {iface, "inet", address, address, "netmask", "255.255.255.255", "mtu",
                                    std::to_string(p.mtu), "up"},
            admit);
  if (v4.error) return v4.error;
  if (p.address6.empty()) return {};
  return run(cfg::ifconfigTool, {iface, "inet6", p.address6, "alias"}, admit).error;
}

}  // namespace varnok

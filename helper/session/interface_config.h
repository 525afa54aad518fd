// The engine's configuration and the interface's addresses.
#pragma once

#include <string>

#include "core/error.h"
#include "system/runner.h"
#include "validation/profile.h"

namespace varnok {

// Loads p.config through the control tool (on its standard input only: it
// holds the private key), then empties it whatever the outcome.
Error loadEngineConfig(const std::string& iface, profile& p, const Admission& admit);
// The IPv4 point-to-point address with MTU and up, then the IPv6 alias if any.
Error addressInterface(const std::string& iface, const profile& p, const Admission& admit);

}  // namespace varnok

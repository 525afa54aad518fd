// The tunnel's reachability check before "connected".
#pragma once

#include <string>

#include "core/error.h"
#include "system/runner.h"

namespace varnok {

// Fetches the check endpoints through the interface until one answers 204;
// error "tunnel HTTPS probes failed" after every try failed.
Error checkTunnel(const std::string& iface, const Admission& admit);

}  // namespace varnok

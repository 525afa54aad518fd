// The session's routes: each direct route and the host route to the endpoint
// through the gateway, the four half-space routes through the tunnel. Each
// addition is journalled before it runs and marked failed when refused, so
// that no undo ever deletes a route that was there before the session.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "recovery/journal.h"

namespace varnok {

// Each returns the error of its first refused addition.
Error addDirectRoutes(Journal& journal, const std::vector<std::string>& direct, const std::string& gateway);
Error addTunnelRoutes(Journal& journal, const std::string& endpoint, const std::string& gateway,
                      const std::string& iface);

}  // namespace varnok

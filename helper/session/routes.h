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

// Leads one of the session's routes through another gateway ("route change",
// which also picks the interface that reaches it); a route that went with its
// interface is added again. Journalled before it runs, so that every undo
// deletes the route through whichever gateway it leads then.
//
// When the route's interface changed, it may have gone with the old one: it is
// added first, and changed only when it is still there. A change looks its
// route up like "route get" does, and on a Mac a lookup that misses may answer
// with the default route: a change is sent only for a route known to exist.
Error repointRoute(Journal& journal, const RouteName& route, const std::string& gateway, bool interfaceChanged);

}  // namespace varnok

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

// Each returns the error of its first refused addition. When the "failed"
// mark of a refused addition cannot be written, its record is taken out of
// the journal again, or else the route is kept out of every undo and the
// error is the journal's.
Error addDirectRoutes(Journal& journal, const std::vector<std::string>& direct, const std::string& gateway);
Error addTunnelRoutes(Journal& journal, const std::string& endpoint, const std::string& gateway,
                      const std::string& iface);

enum class Repoint {
  done,           // the route leads through the gateway
  refused,        // it does not: tried again later
  notOurs,        // someone else's route has its place: the session leaves it alone from now on
  journalFailed,  // the journal could not record it: the session cannot go on safely
};

// Leads one of the session's routes through `gateway`, which also renews the
// interface and the source address it leaves with (a route keeps the address
// it was given, also after its interface has another). Journalled before it
// runs, so that every undo deletes it through whichever gateway it leads then.
//
// On a Mac, a change of a route that is not there changes another one (with a
// mask the default route, without one the longest prefix: a tunnel's half
// route) and reports success. So a route is changed at once only when it is
// `known` to exist; otherwise it is added, and only after "File exists" looked
// up in its own words: led through `gateway` when it leads through one of
// `sessionGateways`, and else someone else's (disowned in the journal).
Repoint repointRoute(Journal& journal, const RouteName& route, const std::string& gateway, bool known,
                     const std::vector<std::string>& sessionGateways);

}  // namespace varnok

// Every change the session makes to routes and DNS, recorded as it is made,
// and its undo. A plain record: it knows the tools, not the client.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "session/journal.h"
#include "session/route_name.h"

namespace varnok {

struct Changes {
  std::vector<RouteName> routes;  // oldest first; only additions that succeeded
  // Each changed service's DNS servers from before, "Empty" when it had none;
  // written before the service is changed.
  std::map<std::string, std::vector<std::string>> dns;
  // Where each change is written before it is made; none: nothing is written.
  Journal* journal = nullptr;
};

// Forward steps. Each returns the error of its first failed command; what
// succeeded before it is already recorded. Each change is journalled before
// its command runs (a DNS change durably); a change that cannot be journalled
// is not made.
Error addDirectRoutes(Changes& changes, const std::vector<std::string>& direct, const std::string& gateway);
Error addTunnelRoutes(Changes& changes, const std::string& endpoint, const std::string& gateway,
                      const std::string& iface);
Error applyDns(Changes& changes, std::string_view profileDns);

// Restores DNS, then deletes the routes newest first; never stops at a
// failure. A route that no longer exists (it went with the tunnel's interface)
// counts as deleted. True when every restore and deletion succeeded.
[[nodiscard]] bool undoChanges(const Changes& changes);

// The service names of a "-listallnetworkservices" listing: the header line,
// blank lines and disabled ("*") services left out.
std::vector<std::string> enabledServices(std::string_view listing);
// The servers a "-getdnsservers" query printed, scoped IPv6 servers
// ("fe80::1%en0") included, or {"Empty"} when its first field is not a server
// (macOS prints a sentence then).
std::vector<std::string> previousServers(std::string_view output);

}  // namespace varnok

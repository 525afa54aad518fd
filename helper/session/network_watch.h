// While connected, the tunnel follows the Mac's network. When the default
// gateway (or the interface it is on) changes, the endpoint's host route and
// every direct route are led through the new one; a route that went with its
// interface comes back. A network service that appears or is enabled gets the
// profile's DNS servers. Everything it changes is journalled first, like the
// session's other changes, so that every undo finds it. The half-space routes
// are the tunnel's own and stay as they are.
//
// It learns of changes from a long-running "route -n monitor": one more child
// of the session (no shell, its own process group, journalled, stopped and
// reaped when the watch goes), and acts once the messages have been quiet for
// a moment, so that a burst of them (its own changes among them) costs one
// look. It reads the services every few seconds. Without a monitor (it could
// not start, or it died) it reads the default route every few seconds instead.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fd.h"
#include "recovery/journal.h"
#include "recovery/route_name.h"
#include "session/endpoint.h"
#include "system/process.h"

namespace varnok {

class NetworkWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Setup {
    std::vector<RouteName> routes;      // the host route and the direct routes
    DefaultRoute through;               // the default route they were added through
    std::vector<std::string> servers;   // the profile's DNS servers
    std::vector<std::string> services;  // the services that have them already
  };

  NetworkWatch(Journal& journal, Setup setup);
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  // The monitor's output, to poll on; -1 without a monitor.
  int pollFd() const { return monitorOut_ ? monitorOut_.get() : -1; }
  // Milliseconds until the watch must act next, for poll.
  int msUntilDue() const;
  // Takes in what the monitor printed; call when pollFd is readable.
  void readMonitor();
  // Does whatever is due. `interrupted` is asked between two route changes:
  // a disconnect does not wait for a long re-point.
  void actIfDue(const std::function<bool()>& interrupted);

 private:
  struct Led {
    RouteName route;
    DefaultRoute through;
  };

  void startMonitor();
  void stopMonitor();
  void followDefaultRoute(const std::function<bool()>& interrupted);
  void giveNewServicesDns();
  std::optional<Clock::time_point> settledAt() const;

  Journal& journal_;
  std::vector<Led> routes_;
  DefaultRoute target_;  // where the routes should lead
  std::vector<std::string> servers_;
  std::set<std::string> services_;         // have the servers, or were given up on
  std::map<std::string, int> serviceTries_;

  Fd monitorOut_;
  Process monitor_;
  std::optional<Clock::time_point> firstMessage_, lastMessage_;
  bool unfinished_ = false;  // a route still leads elsewhere: retried at the next change, or at retryAt_
  Clock::time_point retryAt_;
  Clock::time_point nextTick_;
};

}  // namespace varnok

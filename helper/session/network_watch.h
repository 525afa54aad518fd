// While connected, the tunnel follows the Mac's network. When the default
// gateway (or the interface it is on) changes, the endpoint's host route and
// every direct route are led through the new one; a route that went with its
// interface comes back; a route whose interface got another address is led
// anew through the same gateway, which gives it the new source address. A
// network service that appears or is enabled gets the profile's DNS servers.
// Everything it changes is journalled first, like the session's other
// changes, so that every undo finds it. The half-space routes are the
// tunnel's own and stay as they are.
//
// It learns of changes from a long-running "route -n monitor": one more child
// of the session (no shell, its own process group, journalled, stopped and
// reaped when the watch goes). Every process's routing messages reach it,
// every "route get" included (the watch's own among them): it reads each
// message and acts only on those that change routes, addresses or
// interfaces, once they have been quiet for a moment, so that a burst of them
// (its own changes among them) costs one look. It reads the services every
// few seconds. Without a monitor (it could not start, or it died) it reads the
// default route every few seconds and starts a new monitor.
//
// A route is changed in place only while it is known to exist: on a Mac, a
// change of a route that is not there changes another one. A route is known to
// exist from the session's own addition, change or look-up until a message
// could mean it went: the deletion of its destination (then it is added
// again), or the loss of an address or of the state of its interface, or a
// look without a default route (then one route of that interface is looked up
// in its own words: an interface that goes takes every route on it along).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_config.h"
#include "core/fd.h"
#include "recovery/journal.h"
#include "recovery/route_name.h"
#include "session/endpoint.h"
#include "system/monitor_messages.h"
#include "system/process.h"
#include "validation/ipaddr.h"

namespace varnok {

class NetworkWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Setup {
    std::vector<RouteName> routes;  // the host route and the direct routes
    DefaultRoute through;           // the default route they were added through
    std::vector<std::string> servers;  // the profile's DNS servers
    // The services that have them already, with the servers each had before.
    std::map<std::string, std::vector<std::string>> services;
    // How often the services are read.
    std::chrono::milliseconds serviceTick = cfg::networkTick;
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
  // a disconnect does not wait for a long re-point. False once the journal
  // can no longer record a change: the session must end.
  [[nodiscard]] bool actIfDue(const std::function<bool()>& interrupted);

 private:
  enum class Existence {
    known,    // there, through `ways_[through]`
    suspect,  // its interface may have gone, and every route on it with it
    unknown,  // may have gone: added again before anything else
  };
  struct Led {
    RouteName route;
    ip::Address destination;
    std::uint32_t through = 0;  // in ways_: a few default routes serve thousands of routes
    Existence existence = Existence::known;
    bool renew = false;  // its interface has another address: led anew, same gateway or not
  };

  void startMonitor();
  void stopMonitor();
  void onMessage(const RoutingMessage& message);
  void suspectAll();
  bool followDefaultRoute(const std::function<bool()>& interrupted);
  bool settleSuspects();
  std::uint32_t wayOf(const DefaultRoute& way);
  void giveNewServicesDns();
  void noteRename(const std::string& from, const std::string& to);
  std::optional<Clock::time_point> settledAt() const;

  Journal& journal_;
  std::vector<Led> routes_;
  DefaultRoute target_;  // where the routes should lead
  std::vector<DefaultRoute> ways_;  // every default route the routes have led, or are to lead, through
  std::vector<std::string> gateways_;  // the gateways of ways_, each once (kept by wayOf)
  std::vector<std::string> servers_;
  std::map<std::string, std::vector<std::string>> given_;  // services given the servers: what they had
  std::set<std::string> settled_;  // services given the servers, or given up on
  std::map<std::string, int> serviceTries_;

  Fd monitorOut_;
  Process monitor_;
  int monitorStarts_ = 0;
  MonitorReader reader_;
  std::optional<Clock::time_point> firstMessage_, lastMessage_;
  bool unfinished_ = false;  // a route still leads elsewhere: retried at the next change, or at retryAt_
  Clock::time_point retryAt_;
  Clock::time_point nextTick_;
  std::chrono::milliseconds serviceTick_;
};

}  // namespace varnok

// What each message on the simulated routing socket says, as route(8)'s
// monitor prints it after its "got message" line, and how long it is on a
// Mac's socket.
#pragma once

#include "simmac/addr.h"
#include "simmac/route_words.h"
#include "simmac/state.h"

#include <optional>
#include <string>
#include <vector>

namespace simmac {

struct RoutingMessage {
  int length = 0;     // bytes on a Mac's routing socket
  std::string text;   // what route -n monitor prints after its "got message" line
  int engine = 0;     // the engine of a tunnel that came or went (RTM_IFINFO)
  bool gone = false;  // that tunnel went
};

// The errno a refusal carries, by the reason route(8) prints for it:
// ESRCH "not in table", EEXIST "File exists", EBUSY "entry in use",
// ENETUNREACH "Network is unreachable", ENOBUFS "routing table overflow",
// a few more of strerror's texts, and EINVAL for any other.
int refusalErrno(const std::string& reason);

enum class RouteEvent { add, remove, change };

// A route the kernel or configd added, deleted or changed (pid 0), or one
// that route(8) deleted (its pid): the route as the table holds it.
RoutingMessage routeMessage(RouteEvent what, const Route& r, int pid = 0);
// route(8)'s request as it sent it, answered (error 0: the kernel marks it
// DONE) or refused with `error`: an add or a change echoes its destination,
// mask and new gateway; a query asks for the interface.
RoutingMessage requestMessage(const Command& c, int pid, int error);
// RTM_GET answered: the route found, its interface and source address.
RoutingMessage getReply(const Route& r, int pid);

RoutingMessage interfaceMessage(const Interface& i, bool gone);

// One address of an interface, with its netmask and broadcast or destination.
struct Address {
  Addr addr;
  int len = 0;
  std::optional<Addr> other;
  std::string key;          // tells two addresses apart
  std::string prefixRoute;  // the route the address brings along: its net, or the point-to-point destination
};
std::vector<Address> addressesOf(const Interface& i);
RoutingMessage addressMessage(bool added, const Interface& i, const Address& a);

// What an interface that goes away says (xnu's in_purgeaddr and if_detach;
// if_rtdel's removals say nothing): for each address the RTM_DELETE of its
// own prefix route, if `routes` hold it, and its RTM_DELADDR; then RTM_IFINFO, down.
std::vector<RoutingMessage> detachMessages(const Interface& i, const std::vector<Route>& routes);

}  // namespace simmac

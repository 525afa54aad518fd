// The simulated kernel's routing socket: what a change of the routing table or
// of the interfaces announces, kept in an append-only file that
// `route -n monitor` follows.
#pragma once

#include "simmac/state.h"

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace simmac {

struct RoutingMessage {
  int length = 0;     // bytes on a Mac's routing socket
  std::string text;   // what route -n monitor prints after its "got message" line
  int engine = 0;     // the engine of a tunnel that came or went (RTM_IFINFO)
  bool gone = false;  // that tunnel went
};

// Whose change a route message reports: the pid of the route command that
// changed `dest`; every other one is the kernel's (pid 0).
struct Sender {
  int pid = 0;
  std::string dest;
};

// The messages that take the interfaces and routes from before to after:
// routes deleted, addresses removed, interfaces gone or down, interfaces new or
// up, addresses added, routes changed or added.
std::vector<RoutingMessage> routingMessages(const std::vector<Interface>& beforeInterfaces,
                                            const std::vector<Route>& beforeRoutes,
                                            const std::vector<Interface>& afterInterfaces,
                                            const std::vector<Route>& afterRoutes, const Sender& sender);

std::string messagesPath();  // <root>/.simmac/routing.jsonl
// Callers hold the host lock.
void appendMessages(const std::vector<RoutingMessage>& messages);
void clearMessages();  // a fresh file in place of the old one

// route -n monitor's block for a message read at `when`.
std::string monitorBlock(const RoutingMessage& m, std::time_t when);

// The file open at its end; taken under the lock, so nothing after it is missed.
struct MessageCursor {
  int fd = -1;
  long long offset = 0;
};
MessageCursor messagesEnd();

// Prints every message from the cursor on, one block per message, until a
// signal ends it or the reader of standard output goes away. Holds the host
// lock only to take away the tunnel of an engine in `engines` that died, so its
// messages come at once.
[[noreturn]] void followMessages(MessageCursor from, std::set<int> engines);

}  // namespace simmac

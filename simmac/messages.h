// The simulated kernel's routing socket: the messages every process of the
// host writes or provokes, kept in an append-only file that
// `route -n monitor` follows.
//
// Within one hold of the host lock the messages are gathered as they happen
// and written at the save: the kernel's and configd's changes (an address, an
// interface, a lease's default route) are found by comparing the state with
// what was last said of it; route(8)'s requests and an interface's detach
// say what they say themselves (send), and what they changed is taken as
// said (changedQuietly).
#pragma once

#include "simmac/message_blocks.h"
#include "simmac/state.h"

#include <ctime>
#include <string>
#include <vector>

namespace simmac {

// The messages that take the interfaces and routes from before to after, all
// the kernel's (pid 0): routes deleted, addresses removed, interfaces gone or
// down, interfaces new or up, addresses added, routes changed or added.
std::vector<RoutingMessage> routingMessages(const std::vector<Interface>& beforeInterfaces,
                                            const std::vector<Route>& beforeRoutes,
                                            const std::vector<Interface>& afterInterfaces,
                                            const std::vector<Route>& afterRoutes);

// Queues the kernel's messages for what changed in `s` since it was last said.
void noteChanges(const State& s);
// What changed in `s` since it was last said makes no message of the
// kernel's: it was sent as the caller's own, or it is silent.
void changedQuietly(const State& s);
// Queued after what is queued already; written at the next save.
void send(RoutingMessage m);
// The state file's interfaces and routes as read or written under lock hold
// `hold`: the messages start from here (state.cpp calls these).
void startMessages(long hold, const State& s);
bool messagesStartedIn(long hold);
// Everything queued, with the kernel's messages for what `s` changes last.
std::vector<RoutingMessage> takeMessages(const State& s);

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

}  // namespace simmac

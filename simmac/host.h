// Queries and changes over the host state shared by the tools and the engine.
#pragma once

#include "simmac/addr.h"
#include "simmac/state.h"

#include <string>
#include <string_view>

namespace simmac {

Interface* findInterface(State& s, std::string_view name);
const Interface* findInterface(const State& s, std::string_view name);
Service* findService(State& s, std::string_view name);

// Index of the route with exactly this canonical destination, or -1.
int findRoute(const State& s, std::string_view dest);
// Longest-prefix match over the routes of the address's family.
const Route* lookupRoute(const State& s, const Addr& a);

// Running and not yet a zombie: a dead engine serves nothing.
bool processAlive(int pid);
bool servedByEngine(const Interface& i);

// The utun after the highest one present ("utun0" when there is none).
std::string nextTunnelName(const State& s);
// An index no interface present has.
int nextInterfaceIndex(const State& s);
// The interface's IFF_ flag bits, as ifconfig and the routing socket report them.
unsigned interfaceFlags(const Interface& i);
// The interface goes, and every route bound to it, as the kernel does when
// it detaches: its addresses and their prefix routes are announced, the other
// routes vanish without a word (routing messages, messages.h).
void removeInterface(State& s, std::string_view name);
// The source a route of `family` leaving through `iface` is given (rt_ifa):
// the interface's address of that family (its first IPv6 one), or "".
std::string sourceAddress(const State& s, std::string_view iface, int family);

}  // namespace simmac

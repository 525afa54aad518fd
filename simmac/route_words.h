// route(8)'s command line as it reads it (newroute, getaddr): which request it
// writes to the routing socket, and the result line it prints for it.
#pragma once

#include "simmac/addr.h"
#include "simmac/state.h"
#include "simmac/tool.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace simmac {

// One command line as route(8) understood it: the request it sends.
struct Command {
  std::string verb;  // add, delete, change, get
  int family = 0;    // AF_INET or AF_INET6
  std::string destWord;     // as typed, for the result line
  std::string gatewayWord;  // as typed; empty when none was given
  Addr dest;                // what is sent: IPv4 masked by route(8) itself, IPv6 as typed
  std::optional<int> mask;  // none: a host, looked up by longest prefix
  bool host = false;        // "host" or "net" in the result line
  bool viaInterface = false;  // -interface: a route to the interface, not through a gateway
  std::optional<Addr> gateway;
  std::string iface;  // the interface named after -interface
};

// route [-dnqtv] command [[modifiers] args]: the words in the order route(8)
// takes them, each read as it comes with the modifiers seen so far; or how
// route(8) ends on words it cannot use (usage 64, a bad address 68).
std::variant<Command, Outcome> readCommand(const std::vector<std::string>& args, const State& s);
// Where the command word is, after route's options [-dnqtv]; none on a bad option.
std::optional<size_t> commandAt(const std::vector<std::string>& args);

// The key the kernel files the route under ("10.0.0.0/8", "203.0.113.7/32").
std::string routeKey(const Command& c);
// "add net 10.0.0.0/8: gateway 192.168.1.1", with the words as typed; empty for a query.
std::string resultLine(const Command& c);

}  // namespace simmac

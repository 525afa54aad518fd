// The pf rules of the kill switch, as the text its anchor is loaded from.
// Every rule is "quick" (the first that matches decides, and no rule after
// ours can override it) and carries a label of ours, by which a read-back
// tells them from anything else.
#pragma once

#include <string>
#include <vector>

namespace varnok {

struct KillSwitchPlan {
  std::string iface;                 // the session's utun
  std::string endpoint;              // the server's IPv4 address
  std::string port;                  // its UDP port, plain decimal
  std::vector<std::string> servers;  // the profile's DNS servers
  std::vector<std::string> direct;   // the direct prefixes (canonical IPv4)
  bool allowLan = false;             // private, link-local and multicast ranges pass too
};

struct AnchorText {
  std::string rules;
  std::vector<std::string> labels;  // in the order the rules carry them, once each
};

// While the tunnel is up: loopback; DHCP and neighbour discovery; the
// engine's own packets (root's) to the server; DNS only to the profile's
// servers through the tunnel; everything through the tunnel; the direct
// prefixes (one table, one rule); with allowLan the local ranges; nothing else,
// IPv4 or IPv6.
AnchorText killSwitchRules(const KillSwitchPlan& plan);

// Once the tunnel is lost: loopback, DHCP and neighbour discovery, nothing else.
AnchorText blockingRules();

}  // namespace varnok

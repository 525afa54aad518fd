/*
 * Writes the text of a pf anchor together with the list of labels its rules carry. The rules are
 * all quick, so pf takes the first one that matches and their order is the policy: basic traffic,
 * the endpoint, DNS, the tunnel, then direct and local networks, and a block of what is left.
 * blockingRules keeps just the first and last of these.
 */
#include "session/kill_switch_rules.h"

#include "validation/ipaddr.h"

namespace varnok {
namespace {

class Builder {
 public:
  void line(const std::string& text) { text_ += text + "\n"; }
  void rule(const std::string& text, const std::string& label) {
    line(text + " label \"varnok-" + label + "\"");
    // Only the last label is compared, so rules that share one must stay together: the four "dhcp"
    // rules in a row list "varnok-dhcp" once.
    if (labels_.empty() || labels_.back() != "varnok-" + label) labels_.push_back("varnok-" + label);
  }
  AnchorText done() && { return {std::move(text_), std::move(labels_)}; }

 private:
  std::string text_;
  std::vector<std::string> labels_;
};

// "{ a, b, c }": each value re-formatted from its parsed form, so that nothing
// but an address or a prefix reaches pfctl.
std::string addressList(const std::vector<std::string>& values) {
  std::string list;
  for (const auto& value : values) {
    std::string formatted;
    if (auto address = ip::parseAddress(value)) {
      formatted = ip::format(*address);
    } else if (auto prefix = ip::parseCidr(value)) {
      formatted = ip::canonicalPrefix(*prefix);
    } else {
      // A value that does not parse is dropped. If none is left the result is empty text, which
      // killSwitchRules tests for the lists of its plan.
      continue;
    }
    list += (list.empty() ? "{ " : ", ") + formatted;
  }
  return list.empty() ? list : list + " }";
}

// What passes whatever happens to the tunnel.
void always(Builder& b) {
  b.rule("pass quick on lo0 all no state", "loopback");
  // Nothing here keeps state, so a reply needs a rule of its own: out from 68 to 67, in from 67 to
  // 68.
  b.rule("pass out quick inet proto udp from any port 68 to any port 67 no state", "dhcp");
  b.rule("pass in quick inet proto udp from any port 67 to any port 68 no state", "dhcp");
  b.rule("pass out quick inet6 proto udp from any port 546 to any port 547 no state", "dhcp");
  b.rule("pass in quick inet6 proto udp from any port 547 to any port 546 no state", "dhcp");
  // Router and neighbour solicitations and advertisements.
  b.rule("pass quick inet6 proto ipv6-icmp all icmp6-type { 133, 134, 135, 136 } no state", "nd");
}

void blockTheRest(Builder& b) {
  b.rule("block drop quick inet all", "block");
  b.rule("block drop quick inet6 all", "block");
}

const std::vector<std::string> lan4 = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
                                       "224.0.0.0/4"};
const std::vector<std::string> lan6 = {"fc00::/7", "fe80::/10", "ff00::/8"};

}  // namespace

AnchorText killSwitchRules(const KillSwitchPlan& plan) {
  Builder b;
  const std::string direct = addressList(plan.direct);
  if (!direct.empty()) b.line("table <varnok_direct> persist " + direct);
  always(b);
  const auto endpoint = ip::parseAddress(plan.endpoint);
  if (endpoint) {
    // Matches only sockets of root, so other users' programs get no way around the tunnel from
    // this rule.
    b.rule("pass out quick inet proto udp from any to " + ip::format(*endpoint) + " port " + plan.port +
               " user root keep state",
           "endpoint");
  }
  const std::string servers = addressList(plan.servers);
  if (!servers.empty()) {
    b.rule("pass out quick on " + plan.iface + " proto { tcp, udp } from any to " + servers +
               " port { 53, 853 } keep state",
           "dns");
  }
  // Has to stand after the servers' rule and before the tunnel, direct and LAN ones, which would
  // otherwise let queries to other resolvers out.
  b.rule("block drop out quick proto { tcp, udp } from any to any port { 53, 853 }", "dns-block");
  b.rule("pass quick on " + plan.iface + " all keep state", "tunnel");
  if (!direct.empty()) b.rule("pass out quick inet from any to <varnok_direct> keep state", "direct");
  if (plan.allowLan) {
    b.rule("pass out quick inet from any to " + addressList(lan4) + " keep state", "lan");
    b.rule("pass out quick inet from any to 255.255.255.255 keep state", "lan");
    b.rule("pass in quick inet from " + addressList(lan4) + " to any keep state", "lan");
    b.rule("pass out quick inet6 from any to " + addressList(lan6) + " keep state", "lan");
    b.rule("pass in quick inet6 from " + addressList(lan6) + " to any keep state", "lan");
  }
  blockTheRest(b);
  return std::move(b).done();
}

AnchorText blockingRules() {
  Builder b;
  // With no endpoint rule here, even the engine's own packets to its server are dropped.
  always(b);
  blockTheRest(b);
  return std::move(b).done();
}

}  // namespace varnok

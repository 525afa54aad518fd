// /usr/sbin/networksetup: lists the network services and their DNS servers.
#include "simmac/addr.h"
#include "simmac/host.h"
#include "simmac/tool.h"

#include <sys/socket.h>

#include <string>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

// Status 4 goes with this text in the out field, which the DNS check below also appends after
// naming a bad address.
const Outcome invalid{4, "** Error: The parameters were not valid.\n", ""};

// An address, or a scoped IPv6 address ("fe80::1%en0"), kept as written.
bool isServer(const std::string& d) {
  auto percent = d.find('%');
  if (percent == std::string::npos) return parseAddr(d).has_value();
  return percent + 1 < d.size() && parseAddr(d.substr(0, percent), AF_INET6).has_value();
}

Outcome act(const Args& args, const Input&, State& s) {
  if (args.size() == 1 && args[0] == "-listallnetworkservices") {
    std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
    for (const auto& v : s.services) out += (v.enabled ? "" : "*") + v.name + "\n";
    return {0, out, ""};
  }
  if (args.size() == 2 && args[0] == "-getdnsservers") {
    const Service* v = findService(s, args[1]);
    if (!v) return invalid;
    if (v->dns.empty()) return {0, "There aren't any DNS Servers set on " + v->name + ".\n", ""};
    std::string out;
    for (const auto& d : v->dns) out += d + "\n";
    return {0, out, ""};
  }
  if (args.size() >= 3 && args[0] == "-setdnsservers") {
    // The pointer leads into s, so the writes to dns below change the state that was passed in.
    Service* v = findService(s, args[1]);
    if (!v) return invalid;
    Args servers(args.begin() + 2, args.end());
    // "Empty" is a keyword only when it stands alone; in a longer list it is tested as an address
    // like the rest.
    if (servers.size() == 1 && servers[0] == "Empty") {
      v->dns.clear();
      return {0, "", ""};
    }
    // All addresses are checked before dns is assigned, so one bad address leaves the old list
    // whole.
    for (const auto& d : servers)
      if (!isServer(d)) return {4, d + " is not a valid IP address.\n" + invalid.out, ""};
    v->dns = servers;
    return {0, "", ""};
  }
  return invalid;
}

}  // namespace

int main(int argc, char** argv) { return runTool({"networksetup", nullptr, act}, argc, argv); }

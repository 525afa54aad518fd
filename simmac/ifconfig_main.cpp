// /sbin/ifconfig: prints and configures the simulated interfaces.
#include "simmac/addr.h"
#include "simmac/host.h"
#include "simmac/tool.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

// For a tunnel that is up the bits are 0x8051, which gives
// "flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST>". The names follow the order of the table, lowest
// bit first.
std::string flagsText(const Interface& i) {
  struct Flag {
    unsigned bit;
    const char* name;
  };
  static const Flag names[] = {{0x1, "UP"},       {0x2, "BROADCAST"}, {0x8, "LOOPBACK"}, {0x10, "POINTOPOINT"},
                               {0x20, "SMART"},   {0x40, "RUNNING"},  {0x800, "SIMPLEX"}, {0x8000, "MULTICAST"}};
  unsigned bits = interfaceFlags(i);
  std::string list;
  for (const auto& f : names)
    if (bits & f.bit) list += (list.empty() ? "" : ",") + std::string(f.name);
  char head[32];
  std::snprintf(head, sizeof head, "flags=%x<", bits);
  return head + list + ">";
}

// An interface without an IPv4 address gets no inet line, whatever destination or prefix length it
// still holds.
std::string describe(const Interface& i) {
  std::string out = i.name + ": " + flagsText(i) + " mtu " + std::to_string(i.mtu) + "\n";
  if (!i.inet.empty()) {
    out += "\tinet " + i.inet;
    if (!i.inetDest.empty()) out += " --> " + i.inetDest;
    out += " netmask " + netmaskHex(i.inetPrefix);
    if (i.kind == "ethernet") {
      // The dereference needs the stored address to parse; configure keeps to this by storing only
      // the formatted form of an address it has parsed.
      Addr b = *parseAddr(i.inet, AF_INET);
      Addr m = maskOf(AF_INET, i.inetPrefix);
      for (size_t n = 0; n < 4; ++n) b.bytes[n] = static_cast<unsigned char>(b.bytes[n] | ~m.bytes[n]);
      out += " broadcast " + formatAddr(b);
    }
    out += "\n";
  }
  for (const auto& a : i.inet6) {
    auto slash = a.find('/');
    out += "\tinet6 " + a.substr(0, slash) + " prefixlen " + a.substr(slash + 1) + "\n";
  }
  if (i.kind == "ethernet") out += "\tstatus: active\n";
  return out;
}

Outcome badValue(const std::string& v) { return {1, "", "ifconfig: " + v + ": bad value\n"}; }

bool isKeyword(const std::string& w) {
  return w == "netmask" || w == "mtu" || w == "up" || w == "down" || w == "alias" || w == "-alias" || w == "prefixlen";
}

// IFACE [inet ADDR [DEST] | inet6 ADDR[/LEN]] [netmask M] [prefixlen N] [mtu N] [up|down] [alias|-alias]
Outcome configure(Interface& i, const Args& words) {
  std::string family, addr, dest;
  // Left empty when the option is absent, so that defaults can depend on the family and the kind
  // of interface, and an MTU or up state that was not mentioned stays as it is.
  std::optional<int> prefix, mtu;
  std::optional<bool> up;
  bool unalias = false;
  size_t n = 0;
  if (n < words.size() && (words[n] == "inet" || words[n] == "inet6")) {
    family = words[n++];
    if (n == words.size()) return {1, "", "ifconfig: " + family + ": missing address\n"};
    addr = words[n++];
    if (family == "inet" && n < words.size() && !isKeyword(words[n])) dest = words[n++];
  }
  for (; n < words.size(); ++n) {
    const std::string& w = words[n];
    // An option that needs a value but stands last fails the test below and ends in the final
    // branch, which reports the option itself as the bad value.
    bool hasValue = n + 1 < words.size();
    if (w == "up" || w == "down") {
      up = w == "up";
    } else if (w == "alias") {
      // Adding is what every address assignment here does.
    } else if (w == "-alias") {
      unalias = true;
    } else if ((w == "netmask" || w == "prefixlen" || w == "mtu") && hasValue) {
      const std::string& v = words[++n];
      if (w == "netmask") {
        prefix = parseNetmask(v);
        // A netmask is accepted only after inet, just as prefixlen is accepted only after inet6.
        if (!prefix || family != "inet") return badValue(v);
      } else if (w == "prefixlen") {
        // Putting the value behind "::/" leaves the syntax and range check of the length to
        // parsePrefix.
        auto p = parsePrefix("::/" + v, AF_INET6);
        if (!p || family != "inet6") return badValue(v);
        prefix = p->len;
      } else {
        // At most five digits reach stoi, so it cannot throw. Anything else counts as 0, which the
        // range check below refuses with the same message as a number that is too small.
        bool digits = !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string::npos;
        int m = digits ? std::stoi(v) : 0;
        if (m < 576 || m > 16384) return {1, "", "ifconfig: ioctl (SIOCSIFMTU): Invalid argument\n"};
        mtu = m;
      }
    } else {
      return badValue(w);
    }
  }
  // Everything is checked before anything changes.
  std::string inet6;
  if (family == "inet") {
    auto a = parseAddr(addr, AF_INET);
    if (!a) return badValue(addr);
    if (!dest.empty() && !parseAddr(dest, AF_INET)) return badValue(dest);
    // Stored in canonical form, so that the comparison with i.inet when removing does not depend
    // on how the caller spelled the address.
    addr = formatAddr(*a);
  } else if (family == "inet6") {
    auto slash = addr.find('/');
    auto a = parseAddr(addr.substr(0, slash), AF_INET6);
    // A length written in the address wins over prefixlen, and 64 applies when neither is given:
    // "fd00::1/128 prefixlen 64" stores fd00::1/128.
    int len = prefix.value_or(64);
    if (slash != std::string::npos) {
      auto p = parsePrefix("::" + addr.substr(slash), AF_INET6);
      if (!p) return badValue(addr);
      len = p->len;
    }
    if (!a) return badValue(addr);
    inet6 = formatAddr(*a) + "/" + std::to_string(len);
  }
  if (family == "inet" && unalias) {
    // Removal needs the exact address held; a mismatch returns before the mtu and up values are
    // applied.
    if (i.inet != addr) return {1, "", "ifconfig: ioctl (SIOCDIFADDR): Can't assign requested address\n"};
    i.inet.clear();
    i.inetDest.clear();
  } else if (family == "inet") {
    // There is a single IPv4 slot, so a new address replaces the old one together with its
    // destination and length, with or without the word alias.
    i.inet = addr;
    i.inetDest = dest.empty() ? "" : formatAddr(*parseAddr(dest, AF_INET));
    i.inetPrefix = prefix.value_or(i.kind == "ethernet" ? 24 : 32);
  } else if (family == "inet6") {
    // Only the address part counts. Assigning fd00::1/128 where fd00::1/64 exists changes that
    // entry in place, and a removal finds it whatever length is given. Both sides must be in
    // canonical form for this text comparison.
    auto same = [&](const std::string& x) { return x.substr(0, x.find('/')) == inet6.substr(0, inet6.find('/')); };
    auto found = std::find_if(i.inet6.begin(), i.inet6.end(), same);
    if (unalias) {
      if (found == i.inet6.end()) return {1, "", "ifconfig: ioctl (SIOCDIFADDR_IN6): Can't assign requested address\n"};
      i.inet6.erase(found);
    } else if (found == i.inet6.end()) {
      i.inet6.push_back(inet6);
    } else {
      *found = inet6;
    }
  }
  // Applied last, because an address removal that fails above returns without having changed
  // anything.
  if (mtu) i.mtu = *mtu;
  if (up) i.up = *up;
  return {0, "", ""};
}

Outcome act(const Args& args, const Input&, State& s) {
  if (args.empty() || (args.size() == 1 && args[0] == "-a")) {
    std::string out;
    for (const auto& i : s.interfaces) out += describe(i);
    return {0, out, ""};
  }
  if (args.size() == 1 && args[0] == "-l") {
    std::string out;
    for (const auto& i : s.interfaces) out += (out.empty() ? "" : " ") + i.name;
    return {0, out + "\n", ""};
  }
  // Any first word that did not match the forms above is taken as an interface name, so "-a"
  // followed by more words is looked up as one.
  Interface* i = findInterface(s, args[0]);
  if (!i) return {1, "", "ifconfig: interface " + args[0] + " does not exist\n"};
  if (args.size() == 1) return {0, describe(*i), ""};
  return configure(*i, Args(args.begin() + 1, args.end()));
}

}  // namespace

int main(int argc, char** argv) { return runTool({"ifconfig", nullptr, act}, argc, argv); }

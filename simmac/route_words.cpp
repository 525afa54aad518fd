/*
 * Turns route's argument list into a Command, or into the Outcome that ends the run with an error.
 * The flags are skipped first, then the words after the verb are taken left to right: modifiers
 * change how later words are read, the first plain word is the destination and the second the
 * gateway. A Command without a mask is keyed at full address length. The table code later derives
 * its lookup key and its output line from the finished Command.
 */
#include "simmac/route_words.h"

#include "simmac/host.h"

#include <arpa/inet.h>

#include <cstdint>

namespace simmac {

namespace {

Outcome usage(const std::string& keyword = "") {
  std::string err = keyword.empty() ? "" : "route: bad keyword: " + keyword + "\n";
  return {64, "", err + "usage: route [-dnqtv] command [[modifiers] args]\n"};
}
Outcome badAddress(const std::string& word) { return {68, "", "route: bad address: " + word + "\n"}; }
Outcome badValue(const std::string& word) { return {64, "", "route: " + word + ": bad value\n"}; }

std::optional<int> decimal(const std::string& text, int max) {
  // Three digits at most keep stoi from overflowing; leading zeros pass, so "024" is 24.
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int n = std::stoi(text);
  return n <= max ? std::optional<int>(n) : std::nullopt;
}

uint32_t toNumber(const Addr& a) {
  return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}

Addr fromNumber(uint32_t n) {
  Addr a;
  a.family = AF_INET;
  for (size_t i = 0; i < 4; ++i) a.bytes[i] = static_cast<unsigned char>(n >> (24 - 8 * i));
  return a;
}

// inet_lnaof: the host part of the address's class.
uint32_t classfulHostPart(uint32_t n) {
  if (n >> 31 == 0) return n & 0xffffff;
  if (n >> 30 == 2) return n & 0xffff;
  return n & 0xff;
}

// inet_makenetandmask without a length: a network number below 2^24 is
// shifted into place by its size, a whole address gets the mask its trailing
// zero bytes suggest.
void netAndMask(uint32_t net, Command& c) {
  int len = 32;
  if (net == 0) {
    len = 0;
  } else if (net < 128) {
    len = 8;
  } else if (net < 65536) {
    len = 16;
  } else if (net < 16777216) {
    len = 24;
  } else {
    len = (net & 0xffffff) == 0 ? 8 : (net & 0xffff) == 0 ? 16 : (net & 0xff) == 0 ? 24 : 32;
  }
  uint32_t addr = net >= 16777216 || net == 0 ? net : net << (32 - len);
  c.dest = masked(fromNumber(addr), len);
  c.mask = len;
}

// getaddr for the destination word. Sets dest, mask and host, or says why not.
std::optional<Outcome> readDestination(const std::string& word, bool forceNet, Command& c) {
  c.destWord = word;
  c.host = false;
  c.mask.reset();
  if (word == "default") {
    c.dest = Addr{c.family, {}};
    c.mask = 0;
    return std::nullopt;
  }
  auto slash = word.find('/');
  auto a = parseAddr(word.substr(0, slash), c.family);
  if (!a) return badAddress(word);
  if (c.family == AF_INET6) {
    c.dest = *a;
    if (slash != std::string::npos) {
      auto len = decimal(word.substr(slash + 1), 128);
      if (!len) return badValue(word.substr(slash + 1));
      // A /128 leaves the mask unset, which makes it a host route. Shorter prefixes keep the
      // address as typed here, and routeKey clears the bits past the mask.
      if (*len < 128) c.mask = *len;
    } else if (*a == Addr{AF_INET6, {}}) {
      c.mask = 0;
    } else if ((a->bytes[0] & 0xe0) == 0x20 && masked(*a, 64) == *a) {
      c.mask = 64;  // a global unicast address with no interface part names its /64
    }
    c.host = !c.mask;
    return std::nullopt;
  }
  if (slash != std::string::npos) {
    auto len = decimal(word.substr(slash + 1), 32);
    if (!len) return badAddress(word);
    c.dest = masked(*a, *len);
    c.mask = *len;
    return std::nullopt;
  }
  uint32_t n = toNumber(*a);
  // A nonzero number below 2^24 has a host part, so it gets past this test only with -net.
  if (!forceNet && classfulHostPart(n) != 0) {
    c.dest = *a;
    c.host = true;
    return std::nullopt;
  }
  netAndMask(n, c);
  return std::nullopt;
}

// getaddr for the gateway word: an address of the family, or after
// -interface the name of an interface.
std::optional<Outcome> readGateway(const std::string& word, const State& s, Command& c) {
  c.gatewayWord = word;
  // An interface name wins after -interface; any other word must parse as an address, and iface
  // then stays empty.
  if (c.viaInterface && findInterface(s, word)) {
    c.iface = word;
    return std::nullopt;
  }
  c.gateway = parseAddr(word, c.family);
  if (!c.gateway) return badAddress(word);
  return std::nullopt;
}

}  // namespace

// Finds the verb's index without checking the verb, so monitor can be recognised before
// readCommand, which rejects it.
std::optional<size_t> commandAt(const std::vector<std::string>& args) {
  size_t n = 0;
  for (; n < args.size() && args[n].size() > 1 && args[n][0] == '-'; ++n) {
    if (args[n] == "--") return n + 1 < args.size() ? std::optional<size_t>(n + 1) : std::nullopt;
    if (args[n].find_first_not_of("dnqtv", 1) != std::string::npos) return std::nullopt;
  }
  return n < args.size() ? std::optional<size_t>(n) : std::nullopt;
}

std::variant<Command, Outcome> readCommand(const std::vector<std::string>& args, const State& s) {
  auto at = commandAt(args);
  if (!at) return usage();
  size_t n = *at;
  Command c;
  c.family = AF_INET;
  c.verb = args[n++];
  if (c.verb != "add" && c.verb != "delete" && c.verb != "change" && c.verb != "get") return usage(c.verb);
  bool forceHost = false, forceNet = false, haveDest = false, haveGateway = false;
  for (; n < args.size(); ++n) {
    const std::string& w = args[n];
    if (w.size() > 1 && w[0] == '-') {
      std::string key = w.substr(1);
      if (key == "inet") {
        c.family = AF_INET;
      } else if (key == "inet6") {
        c.family = AF_INET6;
      } else if (key == "host") {
        forceHost = true;
      } else if (key == "net") {
        forceNet = true;
      } else if (key == "interface" || key == "iface") {
        c.viaInterface = true;
      } else {
        return usage(key);
      }
      continue;
    }
    std::optional<Outcome> bad;
    if (!haveDest) {
      // The family and forceNet are used as they stand now, so -inet6 or -net affects how the
      // destination is parsed only when it comes earlier.
      bad = readDestination(w, forceNet, c);
      haveDest = true;
      forceNet = forceNet || w == "default";
    } else if (!haveGateway) {
      bad = readGateway(w, s, c);
      haveGateway = true;
    } else {
      return usage();
    }
    if (bad) return *bad;
  }
  // delete and get need only a destination.
  if (!haveDest || (!haveGateway && (c.verb == "add" || c.verb == "change"))) return usage();
  if (forceHost) {
    c.host = true;
    c.mask.reset();
  }
  if (forceNet) c.host = false;
  return c;
}

std::string routeKey(const Command& c) {
  int len = c.mask.value_or(addressBits(c.family));
  return formatPrefix(Prefix{masked(c.dest, len), len});
}

std::string resultLine(const Command& c) {
  // The empty line tells the refusal output to print nothing on stdout for a get.
  if (c.verb == "get") return "";
  std::string line = c.verb + (c.host ? " host " : " net ") + c.destWord;
  if (!c.gatewayWord.empty()) line += ": gateway " + c.gatewayWord;
  return line;
}

}  // namespace simmac

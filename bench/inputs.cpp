/*
 * Builds the benchmark inputs, byte for byte the same on every call, and scans text as the
 * cheapest baseline. Small helpers write addresses and hex digits; the route lists and
 * profileWithPackets are made from them, and maxProfile and maxRequestLine pad such a profile
 * until the result has its exact size. A size that cannot be met throws std::logic_error instead
 * of yielding a wrong input. classifyBytes stands apart: it only reads a table computed at compile
 * time.
 */
#include "inputs.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace bench {

const char* const sampleProfile =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "Address = 10.8.0.2/32, fd00::2/128\n"
    "DNS = 10.8.0.1, fd00::1\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = 203.0.113.7:51820\n"
    "AllowedIPs = 0.0.0.0/0, ::/0\n";

namespace {

// No range check: callers keep every part at 255 or below.
std::string dotted(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

std::string hexDigits(std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(count);
  for (std::size_t i = 0; i < count; ++i) s += digits[(i * 7 + 3) % 16];
  return s;
}

// Pads `text` with comment lines, each at most `width` bytes with its line
// feed, until it holds exactly `size` bytes.
void padWithComments(std::string& text, std::size_t size, std::size_t width) {
  if (text.size() > size) throw std::logic_error("input larger than its bound");
  while (text.size() < size) {
    std::size_t left = size - text.size();
    std::size_t line = left < width ? left : width;
    // A comment line needs two bytes, so a single missing byte becomes an empty line; line - 2
    // would wrap around. With 165 bytes missing and a width of 80, the lines are 80, 80 and 5
    // bytes.
    if (line == 1) {
      text += '\n';
    } else {
      text += '#';
      text.append(line - 2, 'x');
      text += '\n';
    }
  }
}

// The sample profile with the five packet values at their bound: an
// [Interface] key, so they go before "[Peer]".
std::string profileWithPackets(std::string_view dnsValue) {
  std::string text =
      "[Interface]\n"
      "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
      "Address = 10.8.0.2/32, fd00::2/128\n";
  text += "DNS = ";
  text += dnsValue;
  text += "\n";
  text += "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n";
  for (int i = 1; i <= 5; ++i) {
    // g++ 12 warns wrongly (-Wrestrict) about "literal" + std::string&&.
    text += 'I';
    text += std::to_string(i);
    text += " = <b 0x";
    // The value is "<b 0x", the digits and ">": 5 + 4090 + 1 = 4096 bytes.
    text += hexDigits(4096 - 6);
    text += ">\n";
  }
  text +=
      "[Peer]\n"
      "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
      "Endpoint = 203.0.113.7:51820\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\n"
      "PersistentKeepalive = 25\n";
  return text;
}

}  // namespace

std::vector<std::string> slash24Routes(std::size_t count) {
  std::vector<std::string> routes;
  routes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    routes.push_back(dotted(11, static_cast<unsigned>(i / 256), static_cast<unsigned>(i % 256), 0) + "/24");
  }
  return routes;
}

std::vector<std::string> mixedRoutes() {
  std::vector<std::string> routes;
  routes.reserve(2000);
  for (unsigned i = 0; i < 2000; ++i) {
    unsigned n = i / 4, hi = n / 256, lo = n % 256;
    switch (i % 4) {
      case 0: routes.push_back(dotted(11, hi, lo, 0) + "/24"); break;
      case 1: routes.push_back(dotted(12, hi, lo, 128) + "/25"); break;
      case 2: routes.push_back(dotted(13, hi, lo, 7) + "/32"); break;
      default: routes.push_back(dotted(14 + hi, lo, 0, 0) + "/16"); break;
    }
  }
  return routes;
}

std::string maxProfile() {
  // The longest DNS list a profile may hold: 32 servers, IPv4 and IPv6 in
  // turn, each written out at its longest.
  std::string dns;
  for (unsigned i = 0; i < 32; ++i) {
    if (!dns.empty()) dns += ", ";
    if (i % 2 == 0) {
      dns += dotted(100 + i, 200 + i, 210 + i, 220 + i);
    } else {
      dns += "fd00:1234:5678:9abc:def0:";
      dns += std::to_string(1000 + i);
      dns += ":2222:3333";
    }
  }
  std::string text = profileWithPackets(dns);
  padWithComments(text, 65536, 80);
  return text;
}

std::string maxRequestLine() {
  const std::vector<std::string> routes = mixedRoutes();
  auto lineFor = [&](const std::string& profileText) {
    nlohmann::json request = {{"profile", profileText}, {"probe", false}};
    request["routing"] = {{"mode", "ru"}, {"directIPv4", routes}};
    return request.dump() + "\n";
  };
  // Comment lines of 200 bytes: each costs one byte more on the wire (its
  // line feed is escaped), so pad by the difference until the line fits.
  std::string profileText = profileWithPackets("10.8.0.1, fd00::1");
  std::string line = lineFor(profileText);
  while (line.size() < 100000) {
    std::size_t left = 100000 - line.size();
    if (left < 3) {
      profileText.append(left, ' ');  // blanks of a last, empty line
    } else {
      profileText += '#';
      // On the wire a full line costs 1 + 198 + 2 = 201 bytes; a shorter one costs exactly left.
      // With 202 missing, one full line leaves 1, which the blank branch fills.
      profileText.append(left > 200 ? 198 : left - 3, 'x');
      profileText += '\n';
    }
    line = lineFor(profileText);
  }
  if (line.size() != 100000) throw std::logic_error("request line not at its bound");
  return line;
}

std::string sessionRequestLine(const std::vector<std::string>& routes, bool killSwitch) {
  nlohmann::json request = {{"profile", sampleProfile}, {"probe", false}};
  request["routing"] = {{"mode", routes.empty() ? "off" : "ru"}, {"directIPv4", routes}};
  if (killSwitch) request["killSwitch"] = true;
  return request.dump() + "\n";
}

namespace {

constexpr std::array<std::uint8_t, 256> byteClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = 5;  // other
    // Order matters: the last range, 33 to 126, also contains letters and digits, so they must be
    // tested first.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k = 0;
    else if (c >= '0' && c <= '9') k = 1;
    else if (c == ' ' || c == '\t') k = 2;
    else if (c == '\n' || c == '\r') k = 3;
    else if (c > 32 && c < 127) k = 4;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}();

}  // namespace

std::uint64_t classifyBytes(std::string_view text) {
  std::uint64_t tokens = 0;
  // 255 is no class, so the first byte always opens a token: "ab 12" counts 3, an empty text 0.
  std::uint8_t previous = 255;
  // As plain char, which may be signed, a byte from 0x80 up could give a negative index.
  for (unsigned char c : text) {
    std::uint8_t k = byteClasses[c];
    tokens += k != previous;
    previous = k;
  }
  return tokens;
}

}  // namespace bench

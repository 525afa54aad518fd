// IP addresses and prefixes as the simulated tools read and print them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace simmac {

struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  bool operator==(const Addr&) const = default;
};

struct Prefix {
  Addr addr;  // host bits cleared
  int len = 0;
};

// An address literal without zone or prefix length.
std::optional<Addr> parseAddr(std::string_view text);
std::optional<Addr> parseAddr(std::string_view text, int family);
// Canonical text (RFC 5952 for IPv6).
std::string formatAddr(const Addr& a);

// "ADDR/LEN"; host bits are cleared, as the kernel does.
std::optional<Prefix> parsePrefix(std::string_view text, int family);
std::string formatPrefix(const Prefix& p);
Prefix hostPrefix(const Addr& a);
bool contains(const Prefix& p, const Addr& a);
// The address whose first len bits are set: the mask of a prefix.
Addr maskOf(int family, int len);
// The address with every bit beyond the first len cleared.
Addr masked(const Addr& a, int len);
int addressBits(int family);  // 32 or 128

// As route(8) prints them: IPv4 0.0.0.0 is "default", IPv6 is numeric; a
// zero-length mask is "default".
std::string routeName(const Addr& a);
std::string maskName(int family, int len);

// A contiguous dotted IPv4 netmask ("255.255.255.0") or hex ("0xffffff00").
std::optional<int> parseNetmask(std::string_view text);
std::string netmaskHex(int len);

}  // namespace simmac

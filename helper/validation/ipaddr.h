// IP address and prefix texts: the strict forms the helper accepts, and the
// canonical forms it writes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::ip {

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four, network order
  bool operator==(const Address&) const = default;
};

struct Prefix {
  Address address;
  int length = 0;
};

// IPv4: four decimal parts 0 to 255, no leading zeros. IPv6: the standard text
// form with "::" compression and an optional trailing dotted IPv4 part; no zone.
std::optional<Address> parseAddress(std::string_view text);
// Address "/" decimal length (leading zeros allowed), at most 32 or 128.
std::optional<Prefix> parseCidr(std::string_view text);

bool isIpv4Mapped(const Address& a);  // inside ::ffff:0:0/96
// 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool isLoopback(const Address& a);
// The IPv4 address of an IPv4 or IPv4-mapped address.
std::optional<Address> asIpv4(const Address& a);

// IPv4 dotted decimal; IPv6 in the canonical form of RFC 5952.
std::string format(const Address& a);
// The prefix with every bit beyond its length cleared, as "address/length".
std::string canonicalPrefix(const Prefix& p);

}  // namespace varnok::ip

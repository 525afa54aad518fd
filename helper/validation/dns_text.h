// DNS server lists and network-service names: what the profile may ask for,
// what macOS prints, and what the helper records of them. The journal reads
// back with the same rules it writes with.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnok::dns {

// A profile names at most this many servers.
inline constexpr std::size_t maxProfileServers = 32;
// A service whose own list is longer is not changed: it could not be recorded.
inline constexpr std::size_t maxRecordedServers = 64;

// A server as networksetup prints it: an address, and for IPv6 optionally the
// "%zone" of a scoped server ("fe80::1%en0"). It goes back to networksetup as
// an argument, so the zone is held to an interface name's characters.
bool isServerText(std::string_view s);

// A network service's name as the listing prints it and networksetup takes it:
// 1 to 255 bytes of valid UTF-8 without control characters, no blanks at
// either end, not starting with "*" (the listing's mark of a disabled one).
bool isServiceName(std::string_view s);

}  // namespace varnok::dns

// Inputs of the benchmarks, each at the helper's own size limits, and the
// plain passes that the validators are measured against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The sample profile of the documentation: the smallest complete one.
extern const char* const sampleProfile;

// `count` distinct canonical IPv4 prefixes, 11.x.y.0/24.
std::vector<std::string> slash24Routes(std::size_t count);

// 2000 distinct canonical prefixes of mixed lengths (/16, /24, /25, /32).
std::vector<std::string> mixedRoutes();

// A valid profile of exactly 65536 bytes: the sample's keys, the five packet
// values at their 4096-byte bound, the longest DNS list (32 IPv4 and IPv6
// servers), and comment lines up to the size.
std::string maxProfile();

// A request line of exactly 100000 bytes with its newline: a padded valid
// profile and 2000 mixed direct routes.
std::string maxRequestLine();

// The request line of a whole session: the sample profile and `routes`
// (mode "ru", or "off" when there are none), with the kill switch if asked.
std::string sessionRequestLine(const std::vector<std::string>& routes, bool killSwitch = false);

// The plain pass: per byte, one table look-up of its class (letter, digit,
// blank, line end, punctuation, other) and a count of class changes, i.e. of
// tokens. The least that a validator which looks at every byte has to do.
std::uint64_t classifyBytes(std::string_view text);

}  // namespace bench

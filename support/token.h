// The one-time token that the helper must echo in its greeting.
#pragma once

#include <string>

namespace varnok::support {

// 64 lowercase hex digits from the system's random source; throws
// std::runtime_error when the source fails.
std::string makeToken();

// Compares in time independent of where the texts differ.
bool sameToken(const std::string& a, const std::string& b);

// The greeting the helper owes a client that started it with `token`, without
// its newline: {"hello":"<token>"}.
std::string greetingFor(const std::string& token);

}  // namespace varnok::support

// The one-time token that the helper must echo in its greeting.
#pragma once

#include <string>

namespace vclient {

// 64 lowercase hex digits from the system's random source; throws std::runtime_error.
std::string makeToken();

// Compares in time independent of where the texts differ.
bool sameToken(const std::string& a, const std::string& b);

}  // namespace vclient

/*
 * Makes a random token as hex text, compares two tokens, and wraps one in the JSON greeting.
 */
#include "support/token.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnok::support {

std::string makeToken() {
  unsigned char bytes[32];
  if (::getentropy(bytes, sizeof bytes) != 0)
    throw std::runtime_error(std::string("getentropy: ") + std::strerror(errno));
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f".
    token += digits[b >> 4];
    token += digits[b & 0x0f];
  }
  return token;
}

bool sameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the full length with no early exit; only unequal lengths return
  // sooner.
  for (std::size_t n = 0; n < a.size(); ++n) diff |= static_cast<unsigned char>(a[n] ^ b[n]);
  return diff == 0;
}

// The token goes in unescaped, which holds for hex digits.
std::string greetingFor(const std::string& token) { return "{\"hello\":\"" + token + "\"}"; }

}  // namespace varnok::support

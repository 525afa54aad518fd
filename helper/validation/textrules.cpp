/*
 * Tests text against fixed shapes and trims white space, keeping no state and allocating nothing.
 * The small character tests build on one another, and the public predicates combine them with a
 * length, a separator or a stem. Character classes are spelled out as ASCII ranges, so the locale
 * plays no part and bytes from 0x80 up fail them. isUtf8 steps over ASCII bytes itself and hands
 * the start of each other sequence to utf8Length.
 */
#include "validation/textrules.h"

#include <cstddef>

namespace varnok::text {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isBase64(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '/'; }

bool allDigits(std::string_view s) {
  // The loop alone would accept an empty string. isMagic and isUtunName rely on this check to
  // refuse "5-", "-5" and a bare "utun".
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

bool isToken(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

bool isKey(std::string_view s) {
  // The size test runs first, so back() is not called on an empty view.
  if (s.size() != 44 || s.back() != '=') return false;
  for (std::size_t i = 0; i < 43; ++i) {
    if (!isBase64(s[i])) return false;
  }
  return true;
}

bool isNumber(std::string_view s) { return allDigits(s); }

bool isMagic(std::string_view s) {
  const auto dash = s.find('-');
  if (dash == std::string_view::npos) return allDigits(s);
  // The split is at the first dash, so in "1-2-3" the right half is "2-3", which fails on its own
  // dash.
  return allDigits(s.substr(0, dash)) && allDigits(s.substr(dash + 1));
}

bool isEndpointHost(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!(isAlpha(c) || isDigit(c) || c == '.' || c == ':' || c == '-')) return false;
  }
  return true;
}

bool isUtunName(std::string_view s) {
  constexpr std::string_view stem = "utun";
  // starts_with guards the substr, which would throw if the text were shorter than the stem.
  return s.starts_with(stem) && allDigits(s.substr(stem.size()));
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The result points into the caller's characters and must not outlive them. Text of white space
// alone gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::size_t utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  const auto lead = static_cast<unsigned char>(s[0]);
  // The ranges of the second byte rule out the overlong forms (after E0 and
  // F0), the surrogates (after ED) and what lies above U+10FFFF (after F4).
  std::size_t length;
  // Bounds for the second byte only; later bytes use the full 80 to BF. E0 80 80 fails because 80
  // is below the raised bound A0.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 and above
  }
  // A sequence cut off by the end of the text stops here, which keeps s[k] in range below.
  if (s.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

bool isUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // utf8Length returns 0 for an ASCII lead byte, so those must have been stepped over above.
    const std::size_t length = utf8Length(s.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace varnok::text

/*
 * Turns IP texts into a fixed 16-byte form and back again. Parsing chooses IPv6 as soon as the
 * text holds a colon, and prefix parsing reuses address parsing for the part before the slash. The
 * parsers write into the caller's buffer as they go, so its content counts only when they return
 * true. Formatting yields one spelling for each address, and the canonical prefix clears the host
 * bits first, so two texts for the same network end up equal.
 */
#include "validation/ipaddr.h"

#include <cstddef>

namespace varnok::ip {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal parts 0-255 without leading zeros, nothing else.
bool parseDotted(std::string_view s, std::uint8_t* out) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping at three digits keeps the value small; in "1234" the 4 is left over and fails the
    // test for a dot or the end.
    while (i < s.size() && isDigit(s[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
  }
  return i == s.size();
}

// Hex groups of 1-4 digits separated by ":", at most one "::" standing for
// one or more zero groups, and optionally a dotted IPv4 tail in place of the
// last two groups.
bool parseColon(std::string_view s, std::uint8_t* out) {
  std::uint16_t groups[8] = {};
  int count = 0;
  int gap = -1;  // index of the group where "::" stands
  std::size_t i = 0;

  // A leading "::" is taken here because the loop expects a group first; a single leading colon
  // therefore fails there as an empty group.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    i = 2;
  }
  while (i < s.size()) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && i - start < 4 && hexValue(s[i]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hexValue(s[i]));
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      // The dotted tail ends the text and fills two groups.
      std::uint8_t v4[4];
      // The digits just read as hex were really the first decimal part, so parsing restarts at
      // `start`. More than six groups before the tail would leave no room for its two, and would
      // overrun the array.
      if (count > 6 || !parseDotted(s.substr(start), v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      i = s.size();
      break;
    }
    if (i == start || count == 8) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // After "1::" the text may end: the gap is set and the loop stops, which is valid, unlike
    // "1:".
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return false;
      gap = count;
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }

  if (gap < 0) {
    if (count != 8) return false;
  } else {
    if (count > 7) return false;  // "::" must stand for at least one group
    const int zeros = 8 - count;
    // Groups after the gap move to the end, last one first so that none is overwritten. For
    // "1::2:3", count is 3, gap 1 and zeros 5: group 2 goes to 7, group 1 to 6, then 1 to 5 are
    // cleared.
    for (int k = count - 1; k >= gap; --k) groups[k + zeros] = groups[k];
    for (int k = gap; k < gap + zeros; ++k) groups[k] = 0;
  }
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xff);
  }
  return true;
}

void appendDecimal(std::string& out, unsigned value) {
  char digits[10];
  int n = 0;
  // Digits come out lowest first and are then reversed; the do-while makes zero print as "0".
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

void appendDotted(std::string& out, const std::uint8_t* b) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0) out += '.';
    appendDecimal(out, b[k]);
  }
}

void appendHexGroup(std::string& out, unsigned value) {
  static constexpr char hex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (value >> shift) & 0xf;
    // Leading zeros are skipped, but the last nibble is always written, so a zero group gives "0".
    if (nibble != 0 || started || shift == 0) {
      out += hex[nibble];
      started = true;
    }
  }
}

}  // namespace

std::optional<Address> parseAddress(std::string_view text) {
  Address a;
  if (text.find(':') == std::string_view::npos) {
    if (!parseDotted(text, a.bytes.data())) return std::nullopt;
    return a;
  }
  a.v6 = true;
  if (!parseColon(text, a.bytes.data())) return std::nullopt;
  return a;
}

std::optional<Prefix> parseCidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;

  const std::string_view digits = text.substr(slash + 1);
  const int limit = address->v6 ? 128 : 32;
  if (digits.empty()) return std::nullopt;
  int length = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    length = length * 10 + (c - '0');
    // Tested after each digit, so a long run of digits is refused before the int can overflow.
    if (length > limit) return std::nullopt;
  }
  return Prefix{*address, length};
}

bool isIpv4Mapped(const Address& a) {
  if (!a.v6) return false;
  for (int k = 0; k < 10; ++k) {
    if (a.bytes[k] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

std::optional<Address> asIpv4(const Address& a) {
  if (!a.v6) return a;
  if (!isIpv4Mapped(a)) return std::nullopt;
  Address v4;
  for (int k = 0; k < 4; ++k) v4.bytes[k] = a.bytes[12 + k];
  return v4;
}

bool isLoopback(const Address& a) {
  // IPv4-mapped addresses are settled here too; the loop below sees only plain IPv6.
  if (auto v4 = asIpv4(a)) return v4->bytes[0] == 127;
  for (int k = 0; k < 15; ++k) {
    if (a.bytes[k] != 0) return false;
  }
  return a.bytes[15] == 1;
}

std::string format(const Address& a) {
  std::string out;
  if (!a.v6) {
    appendDotted(out, a.bytes.data());
    return out;
  }
  if (isIpv4Mapped(a)) {
    out = "::ffff:";
    appendDotted(out, a.bytes.data() + 12);
    return out;
  }

  unsigned groups[8];
  for (int k = 0; k < 8; ++k) groups[k] = static_cast<unsigned>(a.bytes[2 * k] << 8 | a.bytes[2 * k + 1]);

  // The longest run of two or more zero groups, the first one on a tie.
  int bestStart = -1;
  // Starting at 1 means a single zero group is never shortened; the strict comparison below keeps
  // the first of equal runs.
  int bestLength = 1;
  for (int k = 0; k < 8;) {
    if (groups[k] != 0) {
      ++k;
      continue;
    }
    int end = k;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - k > bestLength) {
      bestStart = k;
      bestLength = end - k;
    }
    k = end;
  }

  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLength - 1;
      continue;
    }
    // The "::" already supplies the colon for the group right after the run. With no run the sum
    // is -1 + 1 = 0, so every group but the first gets its colon.
    if (k > 0 && k != bestStart + bestLength) out += ':';
    appendHexGroup(out, groups[k]);
  }
  return out;
}

std::string canonicalPrefix(const Prefix& p) {
  Address network = p.address;
  const int bits = p.address.v6 ? 128 : 32;
  // A Prefix can be filled in by hand, so the length is clamped to keep the loop inside the
  // address.
  const int length = p.length < 0 ? 0 : (p.length > bits ? bits : p.length);
  for (int bit = length; bit < bits; ++bit) {
    network.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  std::string out = format(network);
  out += '/';
  appendDecimal(out, static_cast<unsigned>(length));
  return out;
}

}  // namespace varnok::ip

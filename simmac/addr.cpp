/*
 * Converts IPv4 and IPv6 addresses, prefixes and netmasks between text and a single byte form. An
 * address fills its array from index 0 in network order, and IPv4 leaves the last twelve bytes
 * zero, so the same 16-byte loops and the defaulted equality serve both families. Prefix lengths
 * become masks through maskOf, on which masked, contains and maskName rest. The parsers answer bad
 * text with nullopt, never with a partial value.
 */
#include "simmac/addr.h"

#include <arpa/inet.h>

#include <cstdio>

namespace simmac {

namespace {

// IPv4 mask of len leading ones (64-bit arithmetic, so len 0 shifts safely).
unsigned long long maskBits(int len) { return (0xffffffffULL << (32 - len)) & 0xffffffffULL; }

std::optional<int> parseNumber(std::string_view text, int max) {
  // Three digits keep n at 999 or less, so it cannot overflow before the comparison with max.
  // Signs are refused, while leading zeros pass: "024" is 24.
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Addr> parseAddr(std::string_view text, int family) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  Addr a;
  a.family = family;
  if (inet_pton(family, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<Addr> parseAddr(std::string_view text) {
  // Every IPv6 literal has a colon and no IPv4 literal does.
  return text.find(':') == std::string_view::npos ? parseAddr(text, AF_INET) : parseAddr(text, AF_INET6);
}

std::string formatAddr(const Addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
  return buf;
}

Addr maskOf(int family, int len) {
  Addr m;
  m.family = family;
  // Bit i sits in byte i / 8, counted from the top of the byte: len 20 gives ff ff f0. A len above
  // 128 would run past the array.
  for (int i = 0; i < len; ++i) m.bytes[static_cast<size_t>(i / 8)] |= static_cast<unsigned char>(0x80 >> (i % 8));
  return m;
}

Addr masked(const Addr& a, int len) {
  Addr m = maskOf(a.family, len);
  Addr out = a;
  for (size_t i = 0; i < 16; ++i) out.bytes[i] &= m.bytes[i];
  return out;
}

int addressBits(int family) { return family == AF_INET ? 32 : 128; }

std::string routeName(const Addr& a) {
  if (a.family == AF_INET && a.bytes[0] == 0 && a.bytes[1] == 0 && a.bytes[2] == 0 && a.bytes[3] == 0) return "default";
  return formatAddr(a);
}

std::string maskName(int family, int len) { return len == 0 ? "default" : formatAddr(maskOf(family, len)); }

std::optional<Prefix> parsePrefix(std::string_view text, int family) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseAddr(text.substr(0, slash), family);
  // A second slash stays in this part and fails as a non-digit. The family sets the limit, 32 or
  // 128.
  auto len = parseNumber(text.substr(slash + 1), addressBits(family));
  if (!addr || !len) return std::nullopt;
  return Prefix{masked(*addr, *len), *len};
}

std::string formatPrefix(const Prefix& p) { return formatAddr(p.addr) + "/" + std::to_string(p.len); }

// At full length there are no host bits to clear, so the address is used as it is.
Prefix hostPrefix(const Addr& a) { return Prefix{a, addressBits(a.family)}; }

bool contains(const Prefix& p, const Addr& a) {
  if (p.addr.family != a.family) return false;
  Addr mask = maskOf(a.family, p.len);
  for (size_t i = 0; i < 16; ++i)
    if ((a.bytes[i] & mask.bytes[i]) != p.addr.bytes[i]) return false;
  return true;
}

std::optional<int> parseNetmask(std::string_view text) {
  unsigned long long bits = 0;
  if (text.size() == 10 && text.substr(0, 2) == "0x") {
    for (char c : text.substr(2)) {
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return std::nullopt;
      bits = bits << 4 | static_cast<unsigned long long>(v);
    }
  } else {
    auto a = parseAddr(text, AF_INET);
    if (!a) return std::nullopt;
    for (size_t i = 0; i < 4; ++i) bits = bits << 8 | a->bytes[i];
  }
  int len = 0;
  while (len < 32 && (bits & (0x80000000ULL >> len))) ++len;
  if (bits & ~maskBits(len) & 0xffffffffULL) return std::nullopt;  // not contiguous
  return len;
}

std::string netmaskHex(int len) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08llx", maskBits(len));
  return buf;
}

}  // namespace simmac

/*
 * Checks a profile against a fixed list of sections and keys and rebuilds the engine configuration
 * from the accepted lines. The text is screened for size and bytes, then read line by line; each
 * key is checked for repetition before its value is judged. Some values go only into the record's
 * fields, others into the rebuilt text, and the endpoint into both. One bad line refuses the whole
 * profile, and the caller then gets an empty record rather than a partly filled one.
 */
#include "validation/profile.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "validation/dns_text.h"
#include "validation/ipaddr.h"
#include "validation/textrules.h"

namespace varnok {

namespace {

constexpr std::size_t maxProfileSize = 65536;
constexpr std::size_t maxCounterLength = 10;  // Jc, Jmin, Jmax, S1-S4
constexpr std::size_t maxMagicLength = 21;    // H1-H4
constexpr std::size_t maxPacketLength = 4096;  // I1-I5

// Only these bytes may appear anywhere in a profile, comments included.
bool isProfileByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126); }

// Profile trimming: blanks and the CR of a CRLF line end, nothing more.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Optional sign, one or more digits, any number of leading zeros, within int64.
std::optional<std::int64_t> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // One more than the largest positive int64, so that the most negative value can be read; the
  // positive case is refused after the loop.
  constexpr std::uint64_t maxMagnitude = 9223372036854775808ull;  // 2^63
  std::uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // At magnitude 922337203685477580, a next digit 8 still passes and reaches 2^63 exactly, while
    // 9 lowers the quotient by one and is refused.
    if (magnitude > (maxMagnitude - digit) / 10) return std::nullopt;  // before it can wrap
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 does not fit in int64, so the minimum is returned directly instead of being cast and
  // negated.
  if (negative) return magnitude == maxMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  if (magnitude == maxMagnitude) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> integerIn(std::string_view s, std::int64_t low, std::int64_t high) {
  auto n = parseInteger(s);
  if (!n || *n < low || *n > high) return std::nullopt;
  return n;
}

// Calls `each` with every comma-separated piece, trimmed; stops at the first false.
template <class F>
bool eachPiece(std::string_view value, F each) {
  // An empty value or a trailing comma still yields an empty piece, which the address parsers used
  // by the callers refuse.
  for (;;) {
    const auto comma = value.find(',');
    if (!each(trim(value.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// One IPv4 /32 and at most one IPv6 /128 that is not IPv4-mapped, either order.
bool takeAddress(std::string_view value, profile& p) {
  int pieces = 0;
  const bool ok = eachPiece(value, [&](std::string_view piece) {
    if (++pieces > 2) return false;
    auto cidr = ip::parseCidr(piece);
    if (!cidr) return false;
    // The field being empty doubles as "not seen yet", so a second IPv4 address falls through to
    // the refusal. The text is kept as written, not reformatted.
    if (!cidr->address.v6 && cidr->length == 32 && p.address.empty()) {
      p.address = std::string(piece);
      return true;
    }
    if (cidr->address.v6 && !ip::isIpv4Mapped(cidr->address) && cidr->length == 128 && p.address6.empty()) {
      p.address6 = std::string(piece);
      return true;
    }
    return false;
  });
  // An IPv6 address alone is not enough.
  return ok && !p.address.empty();
}

// At most dns::maxProfileServers addresses: every one is set on each service
// and recorded for the undo.
bool isDnsList(std::string_view value) {
  std::size_t count = 0;
  return eachPiece(value, [&count](std::string_view piece) {
    // The count is tested first, so parsing stops at the first server over the limit.
    return ++count <= dns::maxProfileServers && ip::parseAddress(piece).has_value();
  });
}

// host:port, or [host]:port where the host may hold colons; port 1-65535.
bool isEndpoint(std::string_view value) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443". A bare
  // "::1:443" is refused below because its host still holds a colon.
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = value.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return false;  // "[" alone ends in "["
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  // The host pattern admits no brackets, so none can hide elsewhere.
  return text::isEndpointHost(host) && integerIn(value.substr(colon + 1), 1, 65535).has_value();
}

bool isAllowedIps(std::string_view value) {
  // Compared as exact text: the same networks in another order or with other spacing are refused.
  return value == "0.0.0.0/0, ::/0" || value == "0.0.0.0/0,::/0" || value == "0.0.0.0/0";
}

bool isPacketText(std::string_view value) {
  // A CR in the middle of a line survives both the line split and the trimming, so it is caught
  // here. An empty value is accepted.
  return value.size() <= maxPacketLength && value.find_first_of("\r\n") == std::string_view::npos;
}

// Sections only move forward in this order, which lets the final state show that both headers were
// seen.
enum class Section { none, interface, peer };

// Checks one key line of the current section; sets the record's fields and
// tells whether the line is copied into the engine configuration.
bool acceptKey(Section section, std::string_view key, std::string_view value, profile& p, bool& copied) {
  // Keys whose value goes only into the record's fields switch this off.
  copied = true;
  if (section == Section::interface) {
    if (key == "PrivateKey") return text::isKey(value);
    if (key == "Address") {
      copied = false;
      return takeAddress(value, p);
    }
    if (key == "DNS") {
      copied = false;
      if (!isDnsList(value)) return false;
      p.dns = std::string(value);
      return true;
    }
    if (key == "MTU") {
      copied = false;
      auto mtu = integerIn(value, 576, 9000);
      if (!mtu) return false;
      p.mtu = *mtu;
      return true;
    }
    if (key == "Jc" || key == "Jmin" || key == "Jmax" || key == "S1" || key == "S2" || key == "S3" ||
        key == "S4") {
      return text::isNumber(value) && value.size() <= maxCounterLength;
    }
    if (key == "H1" || key == "H2" || key == "H3" || key == "H4") {
      return text::isMagic(value) && value.size() <= maxMagicLength;
    }
    if (key == "I1" || key == "I2" || key == "I3" || key == "I4" || key == "I5") return isPacketText(value);
    // An unknown key refuses the profile instead of being skipped.
    return false;
  }
  if (key == "PublicKey" || key == "PresharedKey") return text::isKey(value);
  if (key == "Endpoint") {
    if (!isEndpoint(value)) return false;
    // Kept in the record and, as `copied` stays true, also written to the engine configuration.
    p.endpoint = std::string(value);
    return true;
  }
  if (key == "AllowedIPs") return isAllowedIps(value);
  if (key == "PersistentKeepalive") return integerIn(value, 0, 65535).has_value();
  return false;
}

}  // namespace

Result<profile> parseProfile(std::string_view text) {
  const Result<profile> refused{profile{}, fixedError("INVALID_PROFILE")};

  if (text.empty() || text.size() > maxProfileSize) return refused;
  for (char c : text) {
    if (!isProfileByte(static_cast<unsigned char>(c))) return refused;
  }

  profile p;
  p.config.reserve(text.size() + 64);
  std::unordered_set<std::string> seen;
  Section section = Section::none;

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);

    // Only a whole line can be a comment: in "MTU = 1400 # x" the tail belongs to the value and
    // fails the integer check.
    if (line.empty() || line.front() == '#') continue;
    // A repeated or misplaced header matches neither test, reaches the key parsing below and is
    // refused for having no "=".
    if (line == "[Interface]" && section == Section::none) {
      p.config += "[Interface]\n";
      section = Section::interface;
      continue;
    }
    if (line == "[Peer]" && section == Section::interface) {
      p.config += "[Peer]\n";
      section = Section::peer;
      continue;
    }

    // Split at the first "=", so a value may itself contain or end in that character.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos || section == Section::none) return refused;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));

    // The section is part of the name, so repeats are judged per section and the required list
    // below can tell where a key stood.
    std::string id = section == Section::interface ? "Interface:" : "Peer:";
    id += key;
    if (!seen.insert(std::move(id)).second) return refused;

    bool copied = false;
    if (!acceptKey(section, key, value, p, copied)) return refused;
    // Lines are written anew as "key = value", so comments and odd spacing never reach the
    // configuration.
    if (copied) {
      p.config += key;
      p.config += " = ";
      p.config += value;
      p.config += '\n';
    }
  }

  if (section != Section::peer) return refused;
  for (const char* required : {"Interface:PrivateKey", "Interface:Address", "Interface:DNS", "Peer:PublicKey",
                               "Peer:Endpoint", "Peer:AllowedIPs"}) {
    // A name is inserted before its value is checked, but a bad value returns at once, so a name
    // found here also had an accepted value.
    if (!seen.contains(required)) return refused;
  }
  return {std::move(p), Error{}};
}

}  // namespace varnok

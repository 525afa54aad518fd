/*
 * Turns the configuration text a tunnel holds into the C device tree that the printer asks for
 * through ipc_get_device. That call goes through readDevice and buildDevice to fillDevice, which
 * splits the text into lines and hands each key to setInterfaceKey or setPeerKey. Failures travel
 * back as errno values, and only ipc_get_device turns them into errno and -1. Blocks are linked
 * into the tree as soon as they exist, so freeDevice can release a half-built one. A live
 * DeviceSource decides which state is read.
 */
#include "simmac/device_reader.h"

#include "control_tool.h"
#include "simmac/addr.h"
#include "simmac/host.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

namespace simmac {

namespace {

// Set by the innermost live DeviceSource and null without one. It only points at the state, which
// must therefore outlive the DeviceSource.
const State* boundState = nullptr;

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// One or more decimal digits, at most max.
std::optional<uint64_t> number(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit keeps n within max before the next multiplication, so a long run
    // of digits cannot wrap around. The largest max used here is 0xffffffff, and ten times that
    // still fits in 64 bits.
    if (n > max) return std::nullopt;
  }
  return n;
}

// Digits with an optional "+" (or a "-" before a zero), as profiles write
// ports and keepalives.
std::optional<uint64_t> signedNumber(std::string_view s, uint64_t max) {
  // Only one sign is removed, so "+-5" fails in number. "-0" gives 0 and "-5" is refused.
  bool minus = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || minus)) s.remove_prefix(1);
  auto n = number(s, max);
  if (minus && n && *n != 0) return std::nullopt;
  return n;
}

// One to eight hexadecimal digits.
std::optional<uint64_t> hexNumber(std::string_view s) {
  // Eight digits fill exactly 32 bits, the width of the fwmark field. The caller has already
  // removed the "0x".
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    n = n << 4 | static_cast<uint64_t>(digit);
  }
  return n;
}

// "a" or "a-b".
template <typename Range, uint64_t Max>
std::optional<Range> range(std::string_view s) {
  auto dash = s.find('-');
  // Without a dash, substr takes the whole text and min serves as max too: "7" gives 7 to 7, and
  // "5-9" gives 5 to 9. A missing side, as in "5-", is empty and fails in number.
  auto min = number(s.substr(0, dash), Max);
  auto max = dash == std::string_view::npos ? min : number(s.substr(dash + 1), Max);
  if (!min || !max) return std::nullopt;
  using Field = decltype(Range::min);
  // Both values are at most Max, so with a Max that fits the field the casts lose nothing.
  return Range{static_cast<Field>(*min), static_cast<Field>(*max)};
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The 44-character Base64 text of a key, in its one canonical form.
bool decodeKey(std::string_view s, uint8_t key[WG_KEY_LEN]) {
  // WG_KEY_B64_LEN counts the terminating NUL, which a view does not have.
  if (s.size() != WG_KEY_B64_LEN - 1 || s.back() != '=') return false;
  uint32_t bits = 0;
  int held = 0;
  size_t out = 0;
  for (char c : s.substr(0, s.size() - 1)) {
    int digit = base64Digit(c);
    if (digit < 0) return false;
    bits = bits << 6 | static_cast<uint32_t>(digit);
    held += 6;
    // Six bits come in and eight go out. After two digits 12 bits are held: the upper 8 become a
    // byte and the lower 4 wait for the next digit.
    if (held >= 8) {
      held -= 8;
      key[out++] = static_cast<uint8_t>(bits >> held);
      bits &= (1u << held) - 1;
    }
  }
  // 43 digits carry 258 bits, which is 32 bytes and 2 spare bits. Requiring the spare bits to be
  // zero means that no two texts decode to the same key.
  return out == WG_KEY_LEN && bits == 0;
}

// "a.b.c.d:port" or "[address]:port", the address numeric.
bool parseEndpoint(std::string_view s, wg_endpoint& endpoint) {
  // The last colon separates the port, since an IPv6 host has colons of its own.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = s.substr(0, colon);
  // The brackets are removed before parsing because parseAddr takes a bare literal. A host with
  // colons but no brackets is refused, as its last group could not be told from a port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return false;
  }
  auto port = signedNumber(s.substr(colon + 1), 65535);
  auto addr = parseAddr(host);
  if (!port || !addr) return false;
  uint16_t netPort = htons(static_cast<uint16_t>(*port));
  // Port and address are both known to be good by now, so a failed parse leaves the endpoint
  // untouched. Clearing it first zeroes the fields that neither branch sets.
  std::memset(&endpoint, 0, sizeof endpoint);
  if (addr->family == AF_INET) {
    endpoint.v4.len = 16;
    endpoint.v4.family = WG_FAMILY_IPV4;
    endpoint.v4.port = netPort;
    std::memcpy(endpoint.v4.addr, addr->bytes.data(), sizeof endpoint.v4.addr);
  } else {
    endpoint.v6.len = 28;
    endpoint.v6.family = WG_FAMILY_IPV6;
    endpoint.v6.port = netPort;
    std::memcpy(endpoint.v6.addr, addr->bytes.data(), sizeof endpoint.v6.addr);
  }
  return true;
}

// One entry of AllowedIPs: a prefix, or an address standing for its host prefix.
std::optional<Prefix> allowedPrefix(std::string_view s) {
  auto slash = s.find('/');
  // The family must be known before parsePrefix, which uses it to limit the length to 32 or 128.
  int family = s.find(':') == std::string_view::npos ? AF_INET : AF_INET6;
  if (slash != std::string_view::npos) return parsePrefix(s, family);
  auto addr = parseAddr(s, family);
  if (!addr) return std::nullopt;
  return hostPrefix(*addr);
}

// Appends the comma-separated prefixes of one AllowedIPs line; an empty value adds none.
int addAllowedIps(std::string_view value, wgpeer& peer) {
  if (value.empty()) return 0;
  for (;;) {
    auto comma = value.find(',');
    // With no comma left, substr takes the rest. A trailing comma leaves an empty last entry,
    // which is refused with EINVAL.
    auto prefix = allowedPrefix(trim(value.substr(0, comma)));
    if (!prefix) return EINVAL;
    auto* ip = static_cast<wgallowedip*>(std::calloc(1, sizeof(wgallowedip)));
    if (!ip) return ENOMEM;
    ip->family = prefix->addr.family == AF_INET ? WG_FAMILY_IPV4 : WG_FAMILY_IPV6;
    std::memcpy(ip->addr, prefix->addr.bytes.data(), sizeof ip->addr);
    ip->cidr = static_cast<uint8_t>(prefix->len);
    // Appending at the tail keeps the written order, and a repeated AllowedIPs line adds to the
    // list. Once linked, the entry is freed with the device if a later one fails.
    if (peer.last_allowedip)
      peer.last_allowedip->next = ip;
    else
      peer.first_allowedip = ip;
    peer.last_allowedip = ip;
    if (comma == std::string_view::npos) return 0;
    value.remove_prefix(comma + 1);
  }
}

// One row ties a key to its field and to the flag that records its presence, so a value of 0 can
// be told from a key that was not given.
struct NumberKey {
  const char* key;
  uint32_t bit;
  uint16_t wgdevice::*field;
};

const NumberKey numberKeys[] = {
    {"Jc", WGDEVICE_HAS_JC, &wgdevice::jc},       {"Jmin", WGDEVICE_HAS_JMIN, &wgdevice::jmin},
    {"Jmax", WGDEVICE_HAS_JMAX, &wgdevice::jmax}, {"S1", WGDEVICE_HAS_S1, &wgdevice::s1},
    {"S2", WGDEVICE_HAS_S2, &wgdevice::s2},       {"S3", WGDEVICE_HAS_S3, &wgdevice::s3},
    {"S4", WGDEVICE_HAS_S4, &wgdevice::s4},
};

// Like NumberKey, for fields that hold a range; a single number is stored as both ends.
struct RangeKey {
  const char* key;
  uint32_t bit;
  u32_range wgdevice::*field;
};

const RangeKey rangeKeys[] = {
    {"H1", WGDEVICE_HAS_H1, &wgdevice::h1},
    {"H2", WGDEVICE_HAS_H2, &wgdevice::h2},
    {"H3", WGDEVICE_HAS_H3, &wgdevice::h3},
    {"H4", WGDEVICE_HAS_H4, &wgdevice::h4},
};

// The fields of these rows own malloc'ed strings. freeDevice walks the same table, so a row added
// here is also released there.
struct TextKey {
  const char* key;
  uint32_t bit;
  char* wgdevice::*field;
};

const TextKey textKeys[] = {
    {"I1", WGDEVICE_HAS_I1, &wgdevice::i1}, {"I2", WGDEVICE_HAS_I2, &wgdevice::i2},
    {"I3", WGDEVICE_HAS_I3, &wgdevice::i3}, {"I4", WGDEVICE_HAS_I4, &wgdevice::i4},
    {"I5", WGDEVICE_HAS_I5, &wgdevice::i5},
};

// A repeated key overwrites the earlier value. Each table loop returns from its matching row, so
// reaching the end means the key is unknown.
int setInterfaceKey(std::string_view key, std::string_view value, wgdevice& dev) {
  if (key == "PrivateKey") {
    if (!decodeKey(value, dev.private_key)) return EINVAL;
    dev.flags |= WGDEVICE_HAS_PRIVATE_KEY;
    return 0;
  }
  if (key == "ListenPort") {
    auto port = number(value, 65535);
    if (!port) return EINVAL;
    dev.listen_port = static_cast<uint16_t>(*port);
    return 0;
  }
  if (key == "FwMark") {
    // number fails on "off" and on the "0x" form, and the branches below then replace its result.
    // A bare "0x" stays an error because hexNumber refuses empty text.
    std::optional<uint64_t> mark = number(value, 0xffffffff);
    if (value == "off")
      mark = 0;
    else if (value.substr(0, 2) == "0x")
      mark = hexNumber(value.substr(2));
    if (!mark) return EINVAL;
    dev.fwmark = static_cast<uint32_t>(*mark);
    return 0;
  }
  for (const NumberKey& k : numberKeys) {
    if (key != k.key) continue;
    auto n = number(value, 65535);
    if (!n) return EINVAL;
    dev.*k.field = static_cast<uint16_t>(*n);
    dev.flags |= k.bit;
    return 0;
  }
  for (const RangeKey& k : rangeKeys) {
    if (key != k.key) continue;
    auto r = range<u32_range, 0xffffffff>(value);
    if (!r) return EINVAL;
    dev.*k.field = *r;
    dev.flags |= k.bit;
    return 0;
  }
  for (const TextKey& k : textKeys) {
    if (key != k.key) continue;
    auto* text = static_cast<char*>(std::malloc(value.size() + 1));
    if (!text) return ENOMEM;
    value.copy(text, value.size());  // an empty value may have no data at all
    text[value.size()] = '\0';
    // The field is null the first time, as the device comes from calloc, and free accepts null. A
    // repeated key would otherwise leak its earlier string. The new copy is complete before the
    // old one goes.
    std::free(dev.*k.field);
    dev.*k.field = text;
    dev.flags |= k.bit;
    return 0;
  }
  return EINVAL;
}

// Repeated keys overwrite, except AllowedIPs, which accumulates.
int setPeerKey(std::string_view key, std::string_view value, wgpeer& peer) {
  if (key == "PublicKey") return decodeKey(value, peer.public_key) ? 0 : EINVAL;
  if (key == "PresharedKey") {
    if (!decodeKey(value, peer.preshared_key)) return EINVAL;
    peer.flags |= WGPEER_HAS_PRESHARED_KEY;
    return 0;
  }
  if (key == "Endpoint") return parseEndpoint(value, peer.endpoint) ? 0 : EINVAL;
  if (key == "AllowedIPs") return addAllowedIps(value, peer);
  if (key == "PersistentKeepalive") {
    if (value == "off") {
      peer.persistent_keepalive = {0, 0};
      return 0;
    }
    std::optional<u16_range> r;
    // The single number is tried first because range takes no sign: "+25" is stored as 25 to 25.
    // "10-20" fails here and goes on to range.
    if (auto n = signedNumber(value, 65535))
      r = u16_range{static_cast<uint16_t>(*n), static_cast<uint16_t>(*n)};
    else
      r = range<u16_range, 65535>(value);
    if (!r) return EINVAL;
    peer.persistent_keepalive = *r;
    return 0;
  }
  return EINVAL;
}

// Reads the text in one pass and stops at the first error, leaving what was built so far in dev
// for the caller to free. peer is non-null whenever section is peer, which the dereference in the
// key dispatch needs.
int fillDevice(std::string_view config, wgdevice& dev) {
  enum class Section { none, interface, peer } section = Section::none;
  wgpeer* peer = nullptr;
  while (!config.empty()) {
    auto newline = config.find('\n');
    std::string_view line = trim(config.substr(0, newline));
    // The last line may have no newline. npos + 1 would wrap to 0, remove nothing and keep the
    // loop running forever.
    config.remove_prefix(newline == std::string_view::npos ? config.size() : newline + 1);
    if (line.empty() || line[0] == '#') continue;
    if (line == "[Interface]") {
      // Refuses a second [Interface], and also one that follows a [Peer].
      if (section != Section::none) return EINVAL;
      section = Section::interface;
      continue;
    }
    if (line == "[Peer]") {
      if (section == Section::none) return EINVAL;
      section = Section::peer;
      peer = static_cast<wgpeer*>(std::calloc(1, sizeof(wgpeer)));
      if (!peer) return ENOMEM;
      // The peer joins the list before its keys are read, so an error in one of them does not leak
      // it.
      if (dev.last_peer)
        dev.last_peer->next_peer = peer;
      else
        dev.first_peer = peer;
      dev.last_peer = peer;
      continue;
    }
    // Splitting at the first '=' leaves the closing '=' of a Base64 key in the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos || section == Section::none) return EINVAL;
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    int error = section == Section::interface ? setInterfaceKey(key, value, dev) : setPeerKey(key, value, *peer);
    if (error) return error;
  }
  return 0;
}

}  // namespace

TunnelCheck checkTunnel(const State& s, std::string_view name) {
  const Interface* i = findInterface(s, name);
  // A missing interface and one of another kind give the same answer, and the engine is looked at
  // only for a tunnel.
  if (!i || i->kind != "tunnel") return TunnelCheck::noSuchTunnel;
  if (!servedByEngine(*i)) return TunnelCheck::noEngine;
  return TunnelCheck::served;
}

int buildDevice(std::string_view config, std::string_view name, wgdevice** dev) {
  auto* built = static_cast<wgdevice*>(std::calloc(1, sizeof(wgdevice)));
  if (!built) return ENOMEM;
  // Copying at most one byte less than the array leaves the last zero from calloc as the
  // terminator; a longer name is cut.
  name.copy(built->name, sizeof built->name - 1);
  int error = fillDevice(config, *built);
  if (error) {
    freeDevice(built);
    return error;
  }
  *dev = built;
  return 0;
}

int readDevice(const State& s, std::string_view name, wgdevice** dev) {
  if (checkTunnel(s, name) != TunnelCheck::served) return ENODEV;
  const Interface* i = findInterface(s, name);
  // i cannot be null here, since checkTunnel has just found the same name in the same state.
  if (!i->config) return ENODEV;
  return buildDevice(*i->config, name, dev);
}

void freeDevice(wgdevice* dev) {
  if (!dev) return;
  for (wgpeer *peer = dev->first_peer, *nextPeer; peer; peer = nextPeer) {
    // The link is read before its block is freed, here and in the inner loop.
    nextPeer = peer->next_peer;
    for (wgallowedip *ip = peer->first_allowedip, *nextIp; ip; ip = nextIp) {
      nextIp = ip->next;
      std::free(ip);
    }
    std::free(peer);
  }
  for (const TextKey& k : textKeys) std::free(dev->*k.field);
  std::free(dev);
}

// Keeping the earlier pointer lets sources nest, provided they end in the reverse order of their
// creation.
DeviceSource::DeviceSource(const State& s) : previous_(boundState) { boundState = &s; }

DeviceSource::~DeviceSource() { boundState = previous_; }

}  // namespace simmac

extern "C" int ipc_get_device(struct wgdevice** dev, const char* interface) {
  int error;
  // No exception may leave this function, because its callers are C code. bad_alloc is caught
  // first, since it is itself a std::exception and would otherwise be reported as EIO.
  try {
    if (simmac::boundState) {
      error = simmac::readDevice(*simmac::boundState, interface, dev);
    } else {
      // The lock stays held while the state is loaded and read. The tree copies what it needs, so
      // it remains valid after the temporary state is gone.
      simmac::HostLock lock = simmac::lockHost();
      error = simmac::readDevice(simmac::loadState(), interface, dev);
    }
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
  } catch (const std::exception&) {
    error = EIO;
  }
  if (error == 0) return 0;
  // Set only after the lock and the loaded state are gone, as their cleanup could change errno.
  errno = error;
  return -1;
}

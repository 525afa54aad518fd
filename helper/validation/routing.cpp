#include "validation/routing.h"

#include <cstdint>
#include <vector>

#include "validation/ipaddr.h"

namespace varnok {

namespace {

constexpr int minDirectPrefix = 8;

// The canonical text of an IPv4 prefix, checked by number: no host bits set and
// a length written without leading zeros (the address parser already refuses
// leading zeros in the address parts).
bool isCanonical(const ip::Prefix& prefix, std::string_view text) {
  const auto& b = prefix.address.bytes;
  const std::uint32_t address = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  const std::uint32_t hostMask = prefix.length >= 32 ? 0 : (0xffffffffu >> prefix.length);
  const std::string_view length = text.substr(text.find('/') + 1);
  return (address & hostMask) == 0 && !(length.size() > 1 && length.front() == '0');
}

// A set of (address, length) keys with open addressing: one allocation for the
// whole list, constant work per entry.
class PrefixSet {
 public:
  explicit PrefixSet(std::size_t count) {
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    slots_.assign(size, empty);
  }
  bool insert(std::uint64_t key) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (key * 0x9e3779b97f4a7c15ull) >> 32 & mask;; i = (i + 1) & mask) {
      if (slots_[i] == key) return false;
      if (slots_[i] == empty) {
        slots_[i] = key;
        return true;
      }
    }
  }

 private:
  static constexpr std::uint64_t empty = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots_;
};

}  // namespace

Result<std::vector<std::string>> parseDirectRoutes(std::string_view mode, const std::vector<std::string>& routes) {
  if (mode.empty() || mode == "off") return {};
  const Result<std::vector<std::string>> refused{{}, fixedError("INVALID_ROUTING")};
  if (mode != "ru" || routes.empty() || routes.size() > maxDirectRoutes) return refused;

  PrefixSet seen(routes.size());
  for (const std::string& entry : routes) {
    const auto prefix = ip::parseCidr(entry);
    if (!prefix || prefix->address.v6) return refused;
    if (!isCanonical(*prefix, entry)) return refused;
    if (prefix->length < minDirectPrefix) return refused;
    const auto& b = prefix->address.bytes;
    const std::uint64_t key = (std::uint64_t{b[0]} << 40) | (std::uint64_t{b[1]} << 32) |
                              (std::uint64_t{b[2]} << 24) | (std::uint64_t{b[3]} << 16) |
                              static_cast<std::uint64_t>(prefix->length);
    if (!seen.insert(key)) return refused;
  }
  return {routes, Error{}};
}

}  // namespace varnok

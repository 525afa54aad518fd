// The routing options: the first line is the mode, every further line one
// entry of the direct-route list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "check.h"
#include "validation/ipaddr.h"
#include "validation/routing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = rest.find('\n');
  const std::string mode(rest.substr(0, newline));
  std::vector<std::string> list;
  if (newline != std::string_view::npos) {
    rest.remove_prefix(newline + 1);
    for (;;) {
      const std::size_t end = rest.find('\n');
      list.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  const auto r = varnok::parseDirectRoutes(mode, list);
  if (r.error) {
    FUZZ_CHECK(r.error.text == "INVALID_ROUTING");
    FUZZ_CHECK(r.value.empty());
    return 0;
  }
  if (mode.empty() || mode == "off") {
    FUZZ_CHECK(r.value.empty());
    return 0;
  }
  FUZZ_CHECK(mode == "ru");
  FUZZ_CHECK(r.value == list);
  FUZZ_CHECK(!list.empty() && list.size() <= varnok::maxDirectRoutes);

  // Every entry is canonical, checked here without the formatter under test:
  // decimal parts and length rebuilt from the bytes, no host bits, no repeats.
  std::unordered_set<std::string> seen;
  for (const auto& entry : list) {
    const auto prefix = varnok::ip::parseCidr(entry);
    FUZZ_CHECK(prefix && !prefix->address.v6);
    FUZZ_CHECK(prefix->length >= 8 && prefix->length <= 32);
    const auto& b = prefix->address.bytes;
    const std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                             std::to_string(b[3]) + "/" + std::to_string(prefix->length);
    FUZZ_CHECK(text == entry);
    const std::uint32_t value = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    const std::uint32_t hostBits = prefix->length == 32 ? 0 : 0xffffffffu >> prefix->length;
    FUZZ_CHECK((value & hostBits) == 0);
    FUZZ_CHECK(seen.insert(entry).second);
  }
  return 0;
}

// What "route -n monitor" printed: the routing messages of every process on
// the Mac, cut wherever route's buffer cut them. Read whole or in pieces of
// any size, the same messages come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "system/monitor_messages.h"

namespace {

struct Seen {
  std::string type;
  int error;
  std::vector<std::pair<std::string, std::string>> addresses;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> read(std::string_view text, std::size_t piece) {
  varnok::MonitorReader reader;
  std::vector<Seen> seen;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    reader.feed(text.substr(at, piece), [&](const varnok::RoutingMessage& m) {
      FUZZ_CHECK(m.type.size() > 4 && m.type.compare(0, 4, "RTM_") == 0);
      FUZZ_CHECK(m.error >= 0);
      FUZZ_CHECK(m.addresses.empty() || m.addressesRead);
      seen.push_back({m.type, m.error, m.addresses});
    });
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  FUZZ_CHECK(read(text, piece) == read(text, text.size() + 1));
  return 0;
}

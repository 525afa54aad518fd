// The profile text of a request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "validation/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = varnok::parseProfile(text);
  if (r.error) {
    FUZZ_CHECK(r.error.text == "INVALID_PROFILE");
    return 0;
  }
  const varnok::profile& p = r.value;

  // The engine configuration: printable ASCII and tabs in line-feed lines,
  // the two headers, and never a value the helper applies itself.
  const std::string_view config = p.config;
  FUZZ_CHECK(!config.empty() && config.back() == '\n');
  FUZZ_CHECK(config.rfind("[Interface]\n", 0) == 0);
  FUZZ_CHECK(config.find("\n[Peer]\n") != std::string::npos);
  for (char c : config) FUZZ_CHECK(c == '\n' || c == '\t' || (c >= 32 && c <= 126));
  for (std::size_t start = 0; start < config.size();) {
    const std::size_t end = config.find('\n', start);
    const std::string_view line(config.data() + start, end - start);
    FUZZ_CHECK(line.rfind("Address ", 0) != 0 && line.rfind("DNS ", 0) != 0 && line.rfind("MTU ", 0) != 0);
    FUZZ_CHECK(line == "[Interface]" || line == "[Peer]" || line.find(" = ") != std::string_view::npos);
    start = end + 1;
  }
  FUZZ_CHECK(config.find("\nEndpoint = " + p.endpoint + "\n") != std::string::npos);
  FUZZ_CHECK(!p.address.empty() && !p.dns.empty() && !p.endpoint.empty());
  FUZZ_CHECK(p.mtu >= 576 && p.mtu <= 9000);

  // The config plus the values taken out of it is a profile again, and an
  // equivalent one.
  std::string rebuilt = "[Interface]\nAddress = " + p.address;
  if (!p.address6.empty()) rebuilt += ", " + p.address6;
  rebuilt += "\nDNS = " + p.dns + "\nMTU = " + std::to_string(p.mtu) + "\n";
  rebuilt += config.substr(sizeof("[Interface]\n") - 1);
  if (rebuilt.size() > 65536) return 0;
  const auto again = varnok::parseProfile(rebuilt);
  FUZZ_CHECK(!again.error);
  FUZZ_CHECK(again.value.config == p.config);
  FUZZ_CHECK(again.value.address == p.address && again.value.address6 == p.address6);
  FUZZ_CHECK(again.value.dns == p.dns && again.value.endpoint == p.endpoint && again.value.mtu == p.mtu);
  return 0;
}

// The request line straight from the socket.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "channel/request.h"
#include "check.h"

using varnok::Request;

static bool same(const Request& a, const Request& b) {
  return a.Profile == b.Profile && a.Probe == b.Probe && a.Routing.Mode == b.Routing.Mode &&
         a.Routing.DirectIPv4 == b.Routing.DirectIPv4;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  varnok::Result<Request> r;
  try {
    r = varnok::decodeRequest(line);
  } catch (...) {
    FUZZ_CHECK(!"decodeRequest threw");
  }
  if (r.error) {
    FUZZ_CHECK(r.error.text == "REQUEST");
    return 0;
  }
  FUZZ_CHECK(line.size() <= varnok::maxRequestLine);

  // What was decoded survives encoding and decoding again unchanged.
  const nlohmann::json encoded = {
      {"profile", std::string_view(r.value.Profile)},
      {"probe", r.value.Probe},
      {"routing", {{"mode", r.value.Routing.Mode}, {"directIPv4", r.value.Routing.DirectIPv4}}},
  };
  const std::string again = encoded.dump() + "\n";
  if (again.size() > varnok::maxRequestLine) return 0;
  const auto back = varnok::decodeRequest(again);
  FUZZ_CHECK(!back.error);
  FUZZ_CHECK(same(back.value, r.value));
  return 0;
}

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

static varnok::Result<Request> decode(std::string_view line) {
  try {
    return varnok::decodeRequest(line);
  } catch (...) {
    FUZZ_CHECK(!"decodeRequest threw");
  }
  return {};
}

// Strings are checked and decoded by our own code: with the input as the
// profile's text (when it holds no quote to end it early), the library must
// refuse exactly what is refused and decode the same text.
static void sameAsTheLibrary(std::string_view content) {
  if (content.find('"') != std::string_view::npos) return;
  const std::string line = "{\"profile\":\"" + std::string(content) + "\"}\n";
  const auto expected = nlohmann::json::parse(line, nullptr, false);
  const auto r = decode(line);
  FUZZ_CHECK(static_cast<bool>(r.error) == expected.is_discarded());
  if (!r.error) FUZZ_CHECK(r.value.Profile == expected.at("profile").get<std::string>());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  sameAsTheLibrary(line);
  const varnok::Result<Request> r = decode(line);
  if (r.error) {
    FUZZ_CHECK(r.error.text == "REQUEST");
    return 0;
  }
  FUZZ_CHECK(line.size() <= varnok::maxRequestLine);
  FUZZ_CHECK(nlohmann::json::accept(line));  // nothing the library refuses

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

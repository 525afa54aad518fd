// Address and prefix texts, checked against the C library's own parser and
// formatter where the two agree by definition.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "validation/ipaddr.h"

namespace ip = varnok::ip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string z(text);  // NUL-terminated for the C library
  const bool hasNul = z.find('\0') != std::string::npos;

  const auto a = ip::parseAddress(text);
  if (!hasNul) {
    // glibc's inet_pton takes exactly the strict forms: no leading zeros in a
    // dotted part, 1-4 hex digits a group, "::" for one or more groups, no zone.
    unsigned char bytes[16];
    const bool v6 = text.find(':') != std::string_view::npos;
    const bool libc = inet_pton(v6 ? AF_INET6 : AF_INET, z.c_str(), bytes) == 1;
    FUZZ_CHECK(a.has_value() == libc);
    if (a) FUZZ_CHECK(std::memcmp(a->bytes.data(), bytes, v6 ? 16 : 4) == 0);
  }
  if (a) {
    const std::string canonical = ip::format(*a);
    const auto back = ip::parseAddress(canonical);
    FUZZ_CHECK(back && *back == *a && ip::format(*back) == canonical);
    // glibc writes RFC 5952 too, except that it also gives the deprecated
    // IPv4-compatible addresses (::a.b.c.d) a dotted tail.
    char printed[INET6_ADDRSTRLEN];
    FUZZ_CHECK(inet_ntop(a->v6 ? AF_INET6 : AF_INET, a->bytes.data(), printed, sizeof printed) != nullptr);
    bool compatible = a->v6 && (a->bytes[12] | a->bytes[13]) != 0;
    for (int k = 0; k < 12; ++k) compatible = compatible && a->bytes[k] == 0;
    if (!compatible) FUZZ_CHECK(canonical == printed);
  }

  const auto p = ip::parseCidr(text);
  if (p) {
    FUZZ_CHECK(p->length >= 0 && p->length <= (p->address.v6 ? 128 : 32));
    const std::string canonical = ip::canonicalPrefix(*p);
    const auto back = ip::parseCidr(canonical);
    FUZZ_CHECK(back && back->length == p->length && ip::canonicalPrefix(*back) == canonical);
  }
  return 0;
}

// The tunnel profile: an allow-listed INI dialect turned into the engine
// configuration and the values the helper applies itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret.h"

namespace varnok {

struct profile {
  SecretString config;   // engine configuration text (holds the private key)
  std::string address;   // IPv4 interface address with "/32", as written
  std::string address6;  // IPv6 interface address with "/128", as written; may be empty
  std::string dns;       // the DNS value, as written
  std::string endpoint;  // the Endpoint value, as written
  std::int64_t mtu = 1280;
};

// Error text "INVALID_PROFILE" on any refusal.
Result<profile> parseProfile(std::string_view text);

}  // namespace varnok

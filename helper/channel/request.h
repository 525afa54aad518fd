// The request line of the control channel and its decoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/secret.h"

namespace varnok {

struct RoutingOptions {
  std::string Mode;
  std::vector<std::string> DirectIPv4;
};

struct Request {
  SecretString Profile;
  bool Probe = false;
  RoutingOptions Routing;
  bool KillSwitch = false;  // nothing leaves outside the tunnel while the session lives
  bool AllowLan = false;    // with the kill switch: the local network's ranges pass too
};

inline constexpr std::size_t maxRequestLine = 100000;  // newline included

// Decodes one request line (its newline included). Exactly one JSON value with
// white space around it, an object or null; member names matched without regard
// to letter case, unknown members ignored, null leaves a field empty, a wrong
// type refuses the line. Error text "REQUEST".
Result<Request> decodeRequest(std::string_view line);

}  // namespace varnok

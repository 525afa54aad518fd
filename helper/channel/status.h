// The messages the helper writes to the client: the greeting and the status
// messages, each one compact JSON line.
#pragma once

#include <string>
#include <string_view>

namespace varnok {

// {"code":"<code>","state":"<state>"} and a newline: compact, members sorted.
std::string encodeStatus(std::string_view state, std::string_view code);
// {"hello":"<token>"} and a newline.
std::string encodeGreeting(std::string_view token);

}  // namespace varnok

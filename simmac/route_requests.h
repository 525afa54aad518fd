// The simulated kernel's answers to route(8)'s requests (xnu route_output):
// what each changes in the table, what route prints, and the one message
// every routing socket sees for it, answered or refused.
#pragma once

#include "simmac/route_words.h"
#include "simmac/state.h"
#include "simmac/tool.h"

#include <string>

namespace simmac {

// Acts on `s` for the request of the route process `pid`; its message is
// queued for the next save (messages.h).
Outcome routeRequest(const Command& c, State& s, int pid);
// The request refused for `reason` whatever the table holds (an injected
// fault): route's output, and its message with the reason's errno written
// at once. Callers hold the host lock.
Outcome refuseRequest(const Command& c, const std::string& reason, int pid);

}  // namespace simmac

// The human-readable summary of the simulated host.
#pragma once

#include "simmac/state.h"

#include <string>

namespace simmac {

// At most routeLimit routes are listed; the rest are counted.
std::string summary(const State& s, size_t logLines, size_t routeLimit);

}  // namespace simmac

// One session with the helper, from starting it to its exit.
#pragma once

#include "options.h"

#include <string>

namespace vclient {

// Returns the client's exit status: 0 when the session ended as expected
// ("disconnected", or "tested" for a probe) and the helper exited with 0.
int runSession(const Options& opts, const std::string& profileText);

}  // namespace vclient

// The session's private directory under the runtime parent.
#pragma once

#include <string>

#include "core/error.h"

namespace varnok {

// Creates "<parent>/varnok-<random 32-bit number>" with mode 0700, trying
// another number when the name exists.
Result<std::string> makeRuntimeDir(const std::string& parent);
// Removes the directory and everything in it; errors are ignored.
void removeRuntimeDir(const std::string& dir);

}  // namespace varnok

// The session's private directory under the runtime parent.
#pragma once

#include <string>

#include "core/error.h"
#include "recovery/journal.h"

namespace varnok {

// Creates "<parent>/varnok-<random 32-bit number>" with mode 0700, trying
// another number when the name exists. Each name is journalled before its
// creation is tried (and marked failed when it existed), when `journal` is given.
Result<std::string> makeRuntimeDir(const std::string& parent, Journal* journal = nullptr);

}  // namespace varnok

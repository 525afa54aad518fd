// The process state the helper inherits from whoever started it: signal
// actions and mask, user ids, umask, working directory and the standard
// descriptors all come from the unprivileged caller, so they are made the
// helper's own before anything else runs.
#pragma once

#include <sys/types.h>

#include "core/error.h"

namespace varnok {

// Every signal at its default action and none blocked; when the effective user
// is root, the real and saved user ids root too (the caller can then no longer
// signal the helper or its children); umask 022; working directory "/";
// descriptors 0 to 2 open, on /dev/null where they were closed. Returns the
// real user id the helper was started with. Errors: an id, the working
// directory or a standard descriptor that could not be set.
Result<uid_t> cleanLaunchContext();

}  // namespace varnok

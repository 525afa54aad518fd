// The process state the helper inherits from whoever started it: signal
// actions and mask, session and terminal, user and group ids, resource
// limits, umask, working directory and the standard descriptors all come from
// the unprivileged caller, so they are made the helper's own before anything
// else runs.
#pragma once

#include <sys/types.h>

#include "core/error.h"

namespace varnok {

// Every signal at its default action and none blocked, except SIGXFSZ,
// ignored (a write past a size limit fails instead); a new session, or, where
// the helper leads a process group and so cannot start one, SIGQUIT, SIGTSTP,
// SIGTTIN and SIGTTOU ignored. When the effective user is root: the real and
// saved user ids root too (the caller can then no longer signal the helper or
// its children), all group ids root and no supplementary groups, no file-size
// or CPU limit, no core file, and at least 1024 descriptors. Then umask 022;
// working directory "/"; descriptors 0 to 2 open, on /dev/null where they
// were closed. Returns the real user id the helper was started with. Errors:
// an id, a group list, a limit, the working directory or a standard
// descriptor that could not be set.
Result<uid_t> cleanLaunchContext();

}  // namespace varnok

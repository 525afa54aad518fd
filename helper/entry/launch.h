// The process state the helper inherits from whoever started it: signal
// actions and mask, session and terminal, user and group ids, resource
// limits, umask, working directory and the standard descriptors all come from
// the unprivileged caller, so they are made the helper's own before anything
// else runs.
#pragma once

#include <sys/types.h>

#include "core/error.h"

namespace varnok {

// When the effective user is root, first: a stack limit of 8 MiB, no limit
// on file size, CPU time, data, address space, resident or locked memory, no
// core file, at least 1024 descriptors; the real and saved user ids root too
// (the caller can then no longer signal the helper or its children), all
// group ids root and no supplementary groups. Then every signal at its
// default action and none blocked, except SIGXFSZ, ignored (a write past a
// size limit fails instead); descriptors 0 to 2 open, on /dev/null where they
// were closed; umask 022; working directory "/". Last, a session of its own:
// where the helper leads a process group and so cannot start one, it forks,
// the child leads a new session and returns, and this process stays behind
// for the starter: it passes SIGTERM, SIGINT and SIGHUP on to the child,
// ignores the terminal's SIGQUIT, SIGTSTP, SIGTTIN and SIGTTOU, and ends as
// the child ends (its exit status, or the same signal); ended any other way,
// it takes the child along at once. Returns the real user id the helper was
// started with. Errors: a limit, an id, a group list, a standard descriptor,
// the working directory or the session that could not be set; the helper
// then refuses to start.
Result<uid_t> cleanLaunchContext();

}  // namespace varnok

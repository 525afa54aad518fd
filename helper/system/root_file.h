// Files the helper opens as root by a fixed path (the session lock, the
// engine's interface-name file).
#pragma once

#include <sys/types.h>

#include "core/error.h"
#include "core/fd.h"

namespace varnok {

// Opens `path` never through a symbolic link and without waiting on a FIFO or
// a device, then keeps it only when it is a regular file owned by root; with
// `rootWritesOnly`, also not writable by group or others. Error text
// "UNTRUSTED_FILE" for a file that fails the check.
Result<Fd> openRootFile(const char* path, int flags, mode_t createMode, bool rootWritesOnly);

// Makes an open file readable and writable by root alone (0600), whatever mode
// it was left with: nobody else may even open it.
Error keepPrivate(int fd);

}  // namespace varnok

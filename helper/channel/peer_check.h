// Who may listen on the control channel. The helper hands the listener its
// token and then acts as root on the request that comes back, while the
// socket's path comes from the unprivileged caller.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace varnok {

// Checks the socket `conn`, just connected to `socketPath`, before anything is
// sent on it:
// - the path reaches a socket without a symbolic link, except root-owned links
//   among its directories (the system's own, such as /tmp and /var on macOS);
//   the socket itself is never reached through a link;
// - the listening process's user, from its credentials on the connection, owns
//   that socket file;
// - when the helper was started by a user other than root, that owner is that
//   user; started by root, it hands over to any listener owning its socket.
// Errors: "PEER" for a mismatch; the system error of a failed look-up.
Error checkPeer(int conn, const std::string& socketPath, uid_t launchingUid);

}  // namespace varnok

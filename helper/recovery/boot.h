// The repair at boot: a Mac that lost power or restarted in the middle of a
// session still has the VPN's DNS servers, and would keep them until the user
// connects again. A LaunchDaemon runs "varnok-desktop-helper --recover" once at
// boot, which replays the journal like a session's start would.
#pragma once

namespace varnok {

// Takes the session lock (a session that holds it looks after the journal
// itself) and replays the journal as a start. 0: nothing was left, or all of
// it is undone; 1: something is left, and the journal keeps it for the next start.
int recoverAtBoot();

}  // namespace varnok

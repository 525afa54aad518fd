// The one way a session's end reaches the client: the undo run of its changes
// and the outcome's last message, each in its place.
#pragma once

#include "session/outcome.h"
#include "session/session.h"

namespace varnok {

// From here on every way out undoes the recorded changes first: registers the
// teardown's undo, which retries a failed undo run once and runs a first one
// for a probe that passed.
void armUndo(Session& s);

// Sends what the outcome reports before the teardown: at once, or after an
// undo run (a failed undo turns the message into CLEANUP_FAILED). An outcome
// reported after the teardown is left to the caller.
void finish(Session& s, Outcome& outcome);

}  // namespace varnok

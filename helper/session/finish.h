// The one way a session's end reaches the client and the host: the undo of
// what its journal records, and the outcome's last message, each in its place.
#pragma once

#include "session/outcome.h"
#include "session/session.h"

namespace varnok {

// Once the journal is the session's own: every way out undoes what it
// records. Silently while nothing but the engine and the runtime directory can
// be there; after armUndo, in undo runs that the client sees.
void registerUndo(Session& s);

// From here on every way out undoes in an undo run (with "CLEANUP_STARTED"),
// retried once when it fails; a probe that passed gets its first one here.
void armUndo(Session& s);

// The tunnel is lost under a kill switch: an undo run ("CLEANUP_STARTED") of
// everything but the kill switch, whose records are then all the journal
// keeps. False when something is left: the undo at the end tries it all again.
bool undoAllButKillSwitch(Session& s);

// Sends what the outcome reports before the teardown: at once, or after an
// undo run (a failed undo turns the message into CLEANUP_FAILED). An outcome
// reported after the teardown is left to the caller.
void finish(Session& s, Outcome& outcome);

}  // namespace varnok

// One tunnel session, from dialling the control channel to the last teardown step.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace varnok {

// Returns no error for a session that ended normally (disconnected, or a probe
// that passed); otherwise the error of the failed step. `launchingUid` is the
// real user id the helper was started with (who may listen on the socket).
Error serve(const std::string& socketPath, const std::string& token, uid_t launchingUid);

}  // namespace varnok

// One tunnel session, from dialling the control channel to the last teardown step.
#pragma once

#include <string>

#include "core/error.h"

namespace varnok {

// Returns no error for a session that ended normally (disconnected, or a probe
// that passed); otherwise the error of the failed step.
Error serve(const std::string& socketPath, const std::string& token);

}  // namespace varnok

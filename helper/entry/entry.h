// The process entry: arguments, effective user, token form and installation
// trust decide whether the session runs at all. The exit status is the only
// result; nothing is written anywhere.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "system/trust.h"

namespace varnok {

using ServeFn = std::function<Error(const std::string& socketPath, const std::string& token)>;
using TrustFn = std::function<bool(std::string_view path)>;
using RecoverFn = std::function<int()>;

// 2: not exactly two arguments, not root, or a malformed token; 3: the
// installation is not trusted; otherwise `serve` runs: 1 on its error, else 0.
// The one argument "--recover" runs `recover` instead, whose result is the
// exit status: only for a process started by root itself (real user id
// `launchingUid` 0, as launchd or an installer starts it; not a user through
// a set-user-id launcher), else 2; and only with the install directory
// trusted, else 3.
int helperMain(int argc, char** argv, uid_t launchingUid, const ServeFn& serve, const TrustFn& isTrusted = trusted,
               const RecoverFn& recover = {});

}  // namespace varnok

#include "entry/entry.h"

#include <unistd.h>

#include "build_config.h"
#include "system/platform.h"
#include "validation/textrules.h"

namespace varnok {

int helperMain(int argc, char** argv, uid_t launchingUid, const ServeFn& serve, const TrustFn& isTrusted,
               const RecoverFn& recover) {
  if (argc == 2 && recover && std::string_view(argv[1]) == "--recover") {
    // The system's to run: a user could start it at will, under any limits,
    // and with every start wear down the journal's count of tries.
    if (launchingUid != 0 || ::geteuid() != 0) return 2;
    if (!isTrusted(cfg::installDir)) return 3;
    platform::ignoreSigpipe();
    return recover();
  }
  if (argc - 1 != 2) return 2;
  if (::geteuid() != 0) return 2;
  const std::string socketPath = argv[1];
  const std::string token = argv[2];
  if (!text::isToken(token)) return 2;
  for (const char* path : {cfg::installDir, cfg::controlTool, cfg::engine}) {
    if (!isTrusted(path)) return 3;
  }
  platform::ignoreSigpipe();
  return serve(socketPath, token) ? 1 : 0;
}

}  // namespace varnok

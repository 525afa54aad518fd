/*
 * Checks the call in order (two arguments, root, token form, trusted paths) before handing socket
 * path and token to serve: exit status 2 marks a refused call, 3 an untrusted path.
 */
#include "system/entry.h"

#include <unistd.h>

#include "build_config.h"
#include "system/platform.h"

namespace varnok {

namespace {

// Exactly 64 of 0-9 a-f.
bool isToken(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int helperMain(int argc, char** argv, const ServeFn& serve, const TrustFn& isTrusted) {
  if (argc - 1 != 2) return 2;
  if (::geteuid() != 0) return 2;
  const std::string socketPath = argv[1];
  const std::string token = argv[2];
  if (!isToken(token)) return 2;
  for (const char* path : {cfg::installDir, cfg::controlTool, cfg::engine}) {
    if (!isTrusted(path)) return 3;
  }
  // Set before serve runs, so it already holds for its first write.
  platform::ignoreSigpipe();
  return serve(socketPath, token) ? 1 : 0;
}

}  // namespace varnok

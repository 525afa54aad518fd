#include "engine.h"

#include <fcntl.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "build_config.h"
#include "system/platform.h"
#include "system/root_file.h"
#include "validation/textrules.h"

namespace varnok {
namespace {

std::string readSmallFile(const std::string& path) {
  // The engine runs as root and writes a plain file; anything else there is
  // not its answer.
  auto file = openRootFile(path.c_str(), O_RDONLY, 0, false);
  if (file.error) return {};
  std::string content;
  char chunk[256];
  for (;;) {
    ssize_t n = ::read(file.value.get(), chunk, sizeof chunk);
    if (n <= 0 || content.size() > 4096) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

Result<pid_t> startEngine(const std::string& nameFile) {
  auto devNull = platform::openCloexec(cfg::devNull, O_RDWR);
  if (devNull.error) return {-1, devNull.error};
  platform::SpawnRequest request;
  request.path = cfg::engine;
  request.argv = {cfg::engine, "-f", "utun"};
  request.env = {cfg::enginePath, "WG_TUN_NAME_FILE=" + nameFile, cfg::engineLogLevel};
  request.stdinFd = request.stdoutFd = request.stderrFd = devNull.value.get();
  return platform::spawn(request);
}

Result<std::string> awaitInterfaceName(const std::string& nameFile) {
  for (int attempt = 0; attempt < cfg::namePollAttempts; ++attempt) {
    std::string content = readSmallFile(nameFile);
    std::string_view candidate = text::trimSpace(content);
    if (text::isUtunName(candidate)) return {std::string(candidate), {}};
    std::this_thread::sleep_for(cfg::namePollInterval);
  }
  return {{}, fixedError("UTUN")};
}

void stopEngine(pid_t engine) {
  ::kill(engine, SIGTERM);
  // Its exit status does not matter; only that it has gone and is reaped.
  auto status = platform::waitChildUntil(engine, Deadline::in(cfg::engineStopGrace));
  if (status.error || status.value != -1) return;
  ::kill(engine, SIGKILL);
  [[maybe_unused]] auto reaped = platform::waitChild(engine);
}

}  // namespace varnok

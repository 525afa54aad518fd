/*
 * Spawns the engine with its standard streams on the null device, then polls for the interface
 * name it writes. The child's pid passes through a callback that journals it first and reads its
 * identity second. Both functions need the same file path: one hands it over in the environment,
 * the other reads it back.
 */
#include "engine.h"

#include <fcntl.h>
#include <signal.h>

#include <optional>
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
    // The size is checked before the append, so up to 4096 + 256 = 4352 bytes are kept. A failed
    // read ends the loop like the end of the file.
    if (n <= 0 || content.size() > 4096) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace

Result<Process> startEngine(const std::string& nameFile, Journal& journal) {
  Result<Process> result;
  auto devNull = platform::openCloexec(cfg::devNull, O_RDWR);
  if ((result.error = devNull.error)) return result;
  platform::SpawnRequest request;
  request.path = cfg::engine;
  request.argv = {cfg::engine, "-f", "utun"};
  request.env = {cfg::enginePath, "WG_TUN_NAME_FILE=" + nameFile, cfg::engineLogLevel};
  request.stdinFd = request.stdoutFd = request.stderrFd = devNull.value.get();
  std::optional<Process> recorded;
  const Admission record = journal.admitEngine();
  request.admit = [&](pid_t pid) -> Error {
    if (Error error = record(pid)) return error;
    recorded = identify(pid).value;
    return {};
  };
  auto started = platform::spawn(request);
  if ((result.error = started.error)) return result;
  result.value = recorded.value_or(Process{started.value, 0});
  return result;
}

Result<std::string> awaitInterfaceName(const std::string& nameFile) {
  for (int attempt = 0; attempt < cfg::namePollAttempts; ++attempt) {
    std::string content = readSmallFile(nameFile);
    // A view into content, hence the copy on success; a missing or empty file gives no name and
    // costs one more wait.
    std::string_view candidate = text::trimSpace(content);
    if (text::isUtunName(candidate)) return {std::string(candidate), {}};
    std::this_thread::sleep_for(cfg::namePollInterval);
  }
  return {{}, fixedError("UTUN")};
}

}  // namespace varnok

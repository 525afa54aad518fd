/*
 * Looks at a process through its files under /proc and judges from the state letter in stat
 * whether it still runs.
 */
#include "support/proc_file.h"

#include "system/small_file.h"

namespace varnok::support {

std::optional<std::string> readProcFile(pid_t pid, const char* name) {
  return readSmallFile("/proc/" + std::to_string(pid) + "/" + name, 1 << 20);
}

bool isAlive(pid_t pid) {
  auto stat = readProcFile(pid, "stat");
  if (!stat) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  auto paren = stat->rfind(')');
  // A name may itself hold ')': in "7 (a) b) S 1" the last one leads to S. Z is a zombie, X a dead
  // process.
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z' &&
         (*stat)[paren + 2] != 'X';
}

}  // namespace varnok::support

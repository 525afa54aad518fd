#include "support/proc_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"

namespace varnok::support {

std::optional<std::string> readProcFile(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

bool isAlive(pid_t pid) {
  auto stat = readProcFile(pid, "stat");
  if (!stat) return false;
  // "pid (comm) S ...": the state follows the last ')'.
  auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z' &&
         (*stat)[paren + 2] != 'X';
}

}  // namespace varnok::support

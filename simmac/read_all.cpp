/*
 * Drains a descriptor into a string, up to 64 KiB at a time, with a path version that opens and
 * closes around it.
 */
#include "simmac/read_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace simmac {

std::optional<std::string> readAll(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = readAll(fd);
  // close can overwrite errno, so the read's value is put back afterwards.
  const int err = errno;
  ::close(fd);
  errno = err;
  return text;
}

}  // namespace simmac

/*
 * Reads in chunks until end of file or the limit, so a longer file comes back cut with no sign to
 * the caller.
 */
#include "system/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"

namespace varnok {

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (text.size() < limit) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  // With limit 5000, two full reads give 8192 bytes, hence the cut.
  if (text.size() > limit) text.resize(limit);
  return text;
}

}  // namespace varnok

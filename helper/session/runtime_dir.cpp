#include "runtime_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <random>

namespace varnok {

Result<std::string> makeRuntimeDir(const std::string& parent) {
  std::random_device random;
  std::uniform_int_distribution<std::uint32_t> number;
  // Bounded so that a parent full of our names cannot spin us forever.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = parent + "/varnok-" + std::to_string(number(random));
    if (::mkdir(dir.c_str(), 0700) == 0) return {std::move(dir), {}};
    if (errno != EEXIST) return {{}, systemError("mkdir", errno)};
  }
  return {{}, systemError("mkdir", EEXIST)};
}

void removeRuntimeDir(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace varnok

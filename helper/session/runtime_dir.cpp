#include "runtime_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <random>

namespace varnok {

Result<std::string> makeRuntimeDir(const std::string& parent, Journal* journal) {
  std::random_device random;
  std::uniform_int_distribution<std::uint32_t> number;
  // Bounded so that a parent full of our names cannot spin us forever.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = parent + "/varnok-" + std::to_string(number(random));
    if (journal) {
      JournalEntry intent;
      intent.step = Step::runtimeDir;
      intent.path = dir;
      if (auto error = journal->append(intent)) return {{}, error};
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {std::move(dir), {}};
    const int err = errno;
    if (journal) {
      JournalEntry failed;
      failed.step = Step::failed;
      (void)journal->append(failed);  // at worst a replay removes a directory of our own name
    }
    if (err != EEXIST) return {{}, systemError("mkdir", err)};
  }
  return {{}, systemError("mkdir", EEXIST)};
}

}  // namespace varnok

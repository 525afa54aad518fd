#include "system/root_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "system/platform.h"

namespace varnok {

Result<Fd> openRootFile(const char* path, int flags, mode_t createMode, bool rootWritesOnly) {
  // O_NONBLOCK only matters for what the check refuses: a FIFO or a device
  // would otherwise hold the open until a peer shows up.
  auto file = platform::openCloexec(path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, createMode);
  if (file.error) return file;
  struct stat st {};
  if (::fstat(file.value.get(), &st) != 0) return {Fd{}, systemError("fstat", errno)};
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (rootWritesOnly && othersWrite)) {
    return {Fd{}, fixedError("UNTRUSTED_FILE")};
  }
  return file;
}

Error keepPrivate(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("fstat", errno);
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return systemError("fchmod", errno);
  return {};
}

}  // namespace varnok

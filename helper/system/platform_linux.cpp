// The platform layer's Linux side.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <ctime>

#include "build_config.h"
#include "system/platform.h"
#include "system/platform_detail.h"
#include "system/small_file.h"

namespace varnok::platform {

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) == -1) return systemError("pipe2", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

Result<Fd> unixStreamSocket() {
  Result<Fd> result;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) {
    result.error = systemError("socket", errno);
  } else {
    result.value.reset(fd);
  }
  return result;
}

Result<std::size_t> writeNoSigpipe(int fd, const void* data, std::size_t size) {
  // Linux has no such flag for pipes. The SIGPIPE of a failed write is aimed at
  // the writing thread: hold it blocked over the write and take it back before
  // the old mask returns.
  Result<std::size_t> result;
  sigset_t pipeOnly, old, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n == -1 && err == EPIPE && !alreadyPending) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &now) == -1 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (n == -1) {
    result.error = systemError("write", err);
  } else {
    result.value = static_cast<std::size_t>(n);
  }
  return result;
}

Error makeAllUserIdsRoot() {
  // With the effective id root, setuid sets the real and saved ids as well.
  if (::setuid(0) != 0) return systemError("setuid", errno);
  uid_t real = 1, effective = 1, saved = 1;
  if (::getresuid(&real, &effective, &saved) != 0) return systemError("getresuid", errno);
  if (real != 0 || effective != 0 || saved != 0) return systemError("setuid", EPERM);
  return {};
}

Result<uid_t> peerUid(int socketFd) {
  Result<uid_t> result;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == -1) {
    result.error = systemError("getsockopt", errno);
  } else if (credentials.pid == 0) {
    // An unconnected socket answers with no process and uid -1.
    result.error = systemError("getsockopt", ENOTCONN);
  } else {
    result.value = credentials.uid;
  }
  return result;
}

Error syncToDisk(int fd) {
  while (::fsync(fd) == -1) {
    if (errno != EINTR) return systemError("fsync", errno);
  }
  return {};
}

namespace detail {

ExitWatch sleepUntilExit(pid_t pid, Deadline deadline) {
  // A process descriptor polls readable once the process has ended, also when
  // it had ended before the descriptor was opened.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd == -1) return ExitWatch::Unavailable;
  Fd process(fd);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, deadline.pollTimeoutMs());
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) return ExitWatch::Unavailable;
    return n == 0 ? ExitWatch::Timeout : ExitWatch::Exited;
  }
}

}  // namespace detail

Result<std::uint64_t> processStartTime(pid_t pid) {
  Result<std::uint64_t> result;
  result.error = systemError("process", ESRCH);
  if (pid <= 0) return result;
  // "pid (comm) S ppid ...": the state follows the last ')', and the start time
  // is the 20th field after it. Read without exceptions: the process can be
  // reaped between the open and the read.
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return result;
  const std::string& text = *stat;
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X') {
    return result;
  }
  std::size_t at = paren + 2;
  for (int field = 0; field < 19 && at != std::string::npos; ++field) {
    at = text.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return result;
  std::uint64_t start = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    start = start * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  result.value = start;
  result.error = {};
  return result;
}

Result<Fd> watchChildExit(pid_t pid) {
  Result<Fd> result;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd == -1) {
    result.error = systemError("pidfd_open", errno);
  } else {
    result.value.reset(fd);  // process descriptors are close-on-exec from the start
  }
  return result;
}

Result<std::string> bootId() {
  // The kernel's own name for this boot, under the system root like every
  // fixed path of the helper (a simulated Mac restarts by writing a new one).
  Result<std::string> result;
  auto text = readSmallFile(cfg::bootIdFile);
  std::string id = text ? text->substr(0, text->find('\n')) : std::string();
  if (id.empty() || id.size() > 64) {
    result.error = systemError("boot id", ENOENT);
  } else {
    result.value = id;
  }
  return result;
}

}  // namespace varnok::platform

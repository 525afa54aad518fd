// The part of the platform layer that is the same on macOS and Linux.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "system/platform.h"
#include "system/platform_detail.h"

namespace varnok::platform {

namespace {

Result<int> waitFor(pid_t pid, int options) {
  Result<int> result;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, options);
  } while (got == -1 && errno == EINTR);
  if (got == -1) {
    result.error = systemError("waitpid", errno);
  } else {
    result.value = got == 0 ? -1 : status;
  }
  return result;
}

}  // namespace

void ignoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

Error setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return systemError("fcntl", errno);
  return {};
}

Result<Fd> openCloexec(const char* path, int flags, mode_t mode) {
  Result<Fd> result;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) {
    result.error = systemError("open", errno);
  } else {
    result.value.reset(fd);
  }
  return result;
}

StartedChild::~StartedChild() {
  if (pid_ <= 0) return;
  // Not reaped yet: the number still names this child, and its group.
  if (::getpgid(pid_) == pid_) {
    ::killpg(pid_, SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
  (void)waitFor(pid_, 0);
}

Result<int> waitChild(pid_t pid) { return waitFor(pid, 0); }

Result<int> pollChild(pid_t pid) { return waitFor(pid, WNOHANG); }

Result<int> waitChildUntil(pid_t pid, Deadline deadline) {
  // A tool whose output has ended has nearly always exited too: one look
  // spares the exit watch and its descriptor.
  if (Result<int> now = pollChild(pid); now.error || now.value != -1) return now;
  if (detail::sleepUntilExit(pid, deadline) == detail::ExitWatch::Timeout) return pollChild(pid);
  // The exit was seen, or cannot be watched: look at the child with growing
  // pauses. An exit notice may come a moment before the status can be
  // collected, so even then the first look can still find it running.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    Result<int> polled = pollChild(pid);
    if (polled.error || polled.value != -1 || deadline.passed()) return polled;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
}

// /dev/fd lists this process's descriptors on both systems.
std::vector<int> openDescriptors() {
  std::vector<int> open;
  if (DIR* dir = ::opendir("/dev/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      int fd = 0;
      const char* c = entry->d_name;
      if (*c == '\0' || *c == '.') continue;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && fd != own) open.push_back(fd);
    }
    ::closedir(dir);
  }
  return open;
}

void closeDescriptorsExcept(std::initializer_list<int> keep) {
  for (int fd : openDescriptors()) {
    if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
}

namespace detail {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::pair<int, int>> descriptorMoves(const SpawnRequest& request) {
  std::vector<std::pair<int, int>> moves;
  const int streams[3] = {request.stdinPath ? -1 : request.stdinFd, request.stdoutFd, request.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) moves.emplace_back(streams[target], target);
  }
  moves.insert(moves.end(), request.passOn.begin(), request.passOn.end());
  return moves;
}

Error checkSpawnRequest(const SpawnRequest& request) {
  if (request.path.empty() || request.path.front() != '/' || request.argv.empty()) return systemError("spawn", EINVAL);
  // A descriptor that is not open fails the spawn itself, with EBADF.
  for (const auto& [from, to] : request.passOn) {
    if (from < 0 || to < 3) return systemError("spawn", EBADF);
  }
  return {};
}

}  // namespace detail

}  // namespace varnok::platform

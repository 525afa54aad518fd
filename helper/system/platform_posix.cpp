// The part of the platform layer that is the same on macOS and Linux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

class SpawnAttributes {
 public:
  SpawnAttributes() : initError_(::posix_spawnattr_init(&attr_)) {}
  ~SpawnAttributes() {
    if (initError_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int initError() const { return initError_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int initError_;
};

class FileActions {
 public:
  FileActions() : initError_(::posix_spawn_file_actions_init(&actions_)) {}
  ~FileActions() {
    if (initError_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int initError() const { return initError_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int initError_;
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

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

Result<pid_t> spawn(const SpawnRequest& request) {
  Result<pid_t> result;
  if (request.path.empty() || request.path.front() != '/' || request.argv.empty()) {
    result.error = systemError("spawn", EINVAL);
    return result;
  }

  // A named standard input is opened by the child itself: the caller keeps no
  // descriptor of it, and only the streams from `firstCopied` on are copied.
  const int firstCopied = request.stdinPath ? 1 : 0;

  // A source below 3 could be overwritten by an earlier dup2 of the file
  // actions (a helper started with 0 to 2 closed gets its pipes there), and a
  // dup2 onto itself keeps close-on-exec on some systems: lift such sources
  // above 2 first.
  int sources[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
  Fd lifted[3];
  for (int i = firstCopied; i < 3; ++i) {
    if (sources[i] < 0) {
      result.error = systemError("spawn", EBADF);
      return result;
    }
    if (sources[i] < 3) {
      int copy = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3);
      if (copy == -1) {
        result.error = systemError("fcntl", errno);
        return result;
      }
      lifted[i].reset(copy);
      sources[i] = copy;
    }
  }

  SpawnAttributes attr;
  FileActions actions;
  if (int rc = attr.initError() ? attr.initError() : actions.initError()) {
    result.error = systemError("posix_spawn", rc);
    return result;
  }

  int rc = 0;
  for (int i = firstCopied; i < 3 && rc == 0; ++i) rc = ::posix_spawn_file_actions_adddup2(actions.get(), sources[i], i);
  if (rc == 0 && request.stdinPath) {
    rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, request.stdinPath, O_RDONLY, 0);
  }
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  // After the copies above: it may close everything they copied from.
  if (rc == 0) rc = detail::keepOnlyStandardStreams(flags, actions.get());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), static_cast<short>(flags));
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc != 0) {
    result.error = systemError("posix_spawn", rc);
    return result;
  }

  std::vector<char*> argv = pointers(request.argv);
  std::vector<char*> env = pointers(request.env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, request.path.c_str(), actions.get(), attr.get(), argv.data(), env.data());
  if (rc != 0) {
    result.error = systemError("posix_spawn", rc);
  } else {
    result.value = pid;
  }
  return result;
}

Result<int> waitChild(pid_t pid) { return waitFor(pid, 0); }

Result<int> pollChild(pid_t pid) { return waitFor(pid, WNOHANG); }

Result<int> waitChildUntil(pid_t pid, Deadline deadline) {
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
void closeDescriptorsExcept(std::initializer_list<int> keep) {
  std::vector<int> open;
  if (DIR* dir = ::opendir("/dev/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      int fd = 0;
      const char* c = entry->d_name;
      if (*c == '\0' || *c == '.') continue;
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (*c == '\0' && fd > 2 && fd != own) open.push_back(fd);
    }
    ::closedir(dir);
  }
  for (int fd : open) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
}

}  // namespace varnok::platform

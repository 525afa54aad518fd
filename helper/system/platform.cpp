#include "system/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#ifdef __APPLE__
#include <sys/event.h>
#else
#include <sys/syscall.h>
#endif

extern char** environ;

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

#ifdef __APPLE__
Error setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags == -1 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return systemError("fcntl", errno);
  return {};
}
#endif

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

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
#ifdef __APPLE__
  if (::pipe(fds) == -1) return systemError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  // Spawns use POSIX_SPAWN_CLOEXEC_DEFAULT, so the short window before these
  // flags are set cannot leak the pipe into a child of ours.
  if (Error e = setCloexec(fds[0])) return e;
  return setCloexec(fds[1]);
#else
  if (::pipe2(fds, O_CLOEXEC) == -1) return systemError("pipe2", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
#endif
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

Result<Fd> unixStreamSocket() {
  Result<Fd> result;
#ifdef __APPLE__
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd == -1) {
    result.error = systemError("socket", errno);
    return result;
  }
  Fd owner(fd);
  int on = 1;
  if (Error e = setCloexec(fd)) {
    result.error = e;
  } else if (Error n = setNonBlocking(fd)) {
    result.error = n;
  } else if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == -1) {
    result.error = systemError("setsockopt", errno);
  } else {
    result.value = std::move(owner);
  }
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1) {
    result.error = systemError("socket", errno);
  } else {
    result.value.reset(fd);
  }
#endif
  return result;
}

Result<std::size_t> writeNoSigpipe(int fd, const void* data, std::size_t size) {
  Result<std::size_t> result;
#ifdef __APPLE__
  // The flag belongs to the open file and covers pipes as well as sockets.
  if (::fcntl(fd, F_SETNOSIGPIPE, 1) == -1) {
    result.error = systemError("fcntl", errno);
    return result;
  }
  ssize_t n = ::write(fd, data, size);
  int err = errno;
#else
  // Linux has no such flag for pipes. The SIGPIPE of a failed write is aimed at
  // the writing thread: hold it blocked over the write and take it back before
  // the old mask returns.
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
#endif
  if (n == -1) {
    result.error = systemError("write", err);
  } else {
    result.value = static_cast<std::size_t>(n);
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

  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
  // Only the descriptors named in the file actions reach the child.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = ::posix_spawnattr_setflags(attr.get(), static_cast<short>(flags));
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  for (int i = firstCopied; i < 3 && rc == 0; ++i) rc = ::posix_spawn_file_actions_adddup2(actions.get(), sources[i], i);
  if (rc == 0 && request.stdinPath) {
    rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, request.stdinPath, O_RDONLY, 0);
  }
#ifndef __APPLE__
  // Linux's counterpart of POSIX_SPAWN_CLOEXEC_DEFAULT.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
  if (rc != 0) {
    result.error = systemError("posix_spawn", rc);
    return result;
  }

  std::vector<char*> argv = pointers(request.argv);
  std::vector<char*> env;
  if (request.env) env = pointers(*request.env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, request.path.c_str(), actions.get(), attr.get(), argv.data(),
                     request.env ? env.data() : environ);
  if (rc != 0) {
    result.error = systemError("posix_spawn", rc);
  } else {
    result.value = pid;
  }
  return result;
}

Result<int> waitChild(pid_t pid) { return waitFor(pid, 0); }

Result<int> pollChild(pid_t pid) { return waitFor(pid, WNOHANG); }

namespace {

// Blocks until the child's exit can be collected or the deadline passes; false
// when no exit notification is available here, so the caller polls instead.
bool sleepUntilExit(pid_t pid, Deadline deadline) {
#ifdef __APPLE__
  int kq = ::kqueue();
  if (kq == -1) return false;
  Fd queue(kq);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  for (;;) {
    struct kevent event;
    int ms = deadline.pollTimeoutMs();
    timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
    int n = ::kevent(kq, &change, 1, &event, 1, ms < 0 ? nullptr : &timeout);
    if (n == -1 && errno == EINTR) continue;
    // ESRCH: the child has exited already and waits to be collected.
    return n >= 0 || errno == ESRCH;
  }
#else
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd == -1) return false;
  Fd process(fd);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, deadline.pollTimeoutMs());
    if (n == -1 && errno == EINTR) continue;
    return n >= 0;
  }
#endif
}

}  // namespace

Result<int> waitChildUntil(pid_t pid, Deadline deadline) {
  if (sleepUntilExit(pid, deadline)) return pollChild(pid);
  // No notification: look at the child with growing pauses.
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    Result<int> polled = pollChild(pid);
    if (polled.error || polled.value != -1 || deadline.passed()) return polled;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
}

}  // namespace varnok::platform

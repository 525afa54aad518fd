// The platform layer's macOS side.
#include <fcntl.h>
#include <libproc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <signal.h>
#include <spawn.h>
#include <sys/event.h>
#include <sys/sysctl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <ctime>

#include "system/platform.h"
#include "system/platform_detail.h"

namespace varnok::platform {

namespace {

Error setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags == -1 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) return systemError("fcntl", errno);
  return {};
}

}  // namespace

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe(fds) == -1) return systemError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  // Spawns use POSIX_SPAWN_CLOEXEC_DEFAULT, so the short window before these
  // flags are set cannot leak the pipe into a child of ours.
  if (Error e = setCloexec(fds[0])) return e;
  return setCloexec(fds[1]);
}

Result<Fd> unixStreamSocket() {
  Result<Fd> result;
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
  return result;
}

Result<std::size_t> writeNoSigpipe(int fd, const void* data, std::size_t size) {
  Result<std::size_t> result;
  // On a pipe or file the flag belongs to the open file; on a socket it sets
  // SO_NOSIGPIPE.
  if (::fcntl(fd, F_SETNOSIGPIPE, 1) == -1) {
    result.error = systemError("fcntl", errno);
    return result;
  }
  ssize_t n = ::write(fd, data, size);
  if (n == -1) {
    result.error = systemError("write", errno);
  } else {
    result.value = static_cast<std::size_t>(n);
  }
  return result;
}

Error makeAllUserIdsRoot() {
  // With the effective id root, setuid sets the real and saved ids as well.
  // The saved id has no getter here; setuid by the superuser sets it.
  if (::setuid(0) != 0) return systemError("setuid", errno);
  if (::getuid() != 0 || ::geteuid() != 0) return systemError("setuid", EPERM);
  return {};
}

// RLIMIT_RSS is RLIMIT_AS here under another name.
std::vector<int> memoryLimits() { return {RLIMIT_DATA, RLIMIT_AS}; }

namespace {

// Registers a watch for the exit of `pid` on its own, with EV_RECEIPT: the
// answer comes back at once as an event with EV_ERROR set and the error
// number, 0 when registered, in data. A process that has already exited, or
// is exiting, cannot be watched: macOS answers ESRCH in that event, not as
// kevent's own failure. Returns 0 or the error number.
int watchExit(int kq, pid_t pid, unsigned short flags) {
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_RECEIPT | flags, NOTE_EXIT, 0, nullptr);
  struct kevent receipt;
  const timespec now{0, 0};
  int n;
  do {
    n = ::kevent(kq, &change, 1, &receipt, 1, &now);
  } while (n == -1 && errno == EINTR);
  if (n == -1) return errno;
  if (n != 1) return EINVAL;
  return (receipt.flags & EV_ERROR) ? static_cast<int>(receipt.data) : 0;
}

// The thread's whole life: the parent's exit, then the end of this process.
void* endWhenParentEnds(void* queue) {
  const int kq = static_cast<int>(reinterpret_cast<std::intptr_t>(queue));
  struct kevent event;
  int n;
  do {
    n = ::kevent(kq, nullptr, 0, &event, 1, nullptr);
  } while (n == -1 && errno == EINTR);
  // An exit, or a queue that can no longer tell: either way nobody waits for
  // this process any more.
  ::kill(::getpid(), SIGKILL);
  return nullptr;
}

}  // namespace

Error endWithParent(pid_t parent) {
  // A kqueue is not inherited by a fork, and no spawn passes it on.
  const int kq = ::kqueue();
  if (kq == -1) return systemError("kqueue", errno);
  Fd queue(kq);
  // A parent that has exited, or is exiting, cannot be watched (ESRCH).
  if (int error = watchExit(kq, parent, 0)) return systemError("kevent", error);
  if (::getppid() != parent) return systemError("getppid", ESRCH);

  pthread_attr_t attributes;
  if (int rc = ::pthread_attr_init(&attributes)) return systemError("pthread_attr_init", rc);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Every signal stays with the main thread, which handles them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, endWhenParentEnds,
                                  reinterpret_cast<void*>(static_cast<std::intptr_t>(kq)));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return systemError("pthread_create", rc);
  (void)queue.release();  // the thread's, for as long as this process lives
  return {};
}

namespace {

// Owner of a spawn's attribute or file-action object.
template <typename T, int (*init)(T*), int (*destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : initError_(init(&object_)) {}
  ~SpawnObject() {
    if (initError_ == 0) destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  int initError() const { return initError_; }
  T* get() { return &object_; }

 private:
  T object_;
  int initError_;
};

using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

}  // namespace

// posix_spawn, with only the descriptors the file actions name reaching the
// child (POSIX_SPAWN_CLOEXEC_DEFAULT). A process to admit starts suspended,
// as if stopped by SIGSTOP, and SIGCONT lets it run once admitted.
Result<pid_t> spawn(const SpawnRequest& request) {
  Result<pid_t> result;
  if ((result.error = detail::checkSpawnRequest(request))) return result;

  // What the child gets under each number. A source below 3 could be
  // overwritten by an earlier dup2 of the file actions, and a dup2 onto itself
  // keeps close-on-exec: such sources are passed on as copies above 2.
  std::vector<std::pair<int, int>> moves = detail::descriptorMoves(request);
  int highestTarget = 2;
  for (const auto& move : moves) highestTarget = std::max(highestTarget, move.second);
  std::vector<Fd> copies;
  for (auto& [from, to] : moves) {
    if (from > highestTarget && from != to) continue;
    int copy = ::fcntl(from, F_DUPFD_CLOEXEC, highestTarget + 1);
    if (copy == -1) {
      result.error = systemError("fcntl", errno);
      return result;
    }
    copies.emplace_back(copy);
    from = copy;
  }

  SpawnAttributes attr;
  FileActions actions;
  int rc = attr.initError() ? attr.initError() : actions.initError();
  for (const auto& [from, to] : moves) {
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), from, to);
  }
  if (rc == 0 && request.stdinPath) {
    rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, request.stdinPath, O_RDONLY, 0);
  }
  int flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (request.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
  if (request.admit) flags |= POSIX_SPAWN_START_SUSPENDED;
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

  const std::vector<char*> argv = detail::pointers(request.argv);
  const std::vector<char*> envp = detail::pointers(request.env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, request.path.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) {
    result.error = systemError("posix_spawn", rc);
    return result;
  }
  if (request.admit) {
    // Not admitted, or left by an exception of the admission: it never ran,
    // and is killed and reaped before the start returns.
    StartedChild child(pid);
    if (Error refused = request.admit(pid)) {
      result.error = refused;
      return result;
    }
    ::kill(child.release(), SIGCONT);
  }
  result.value = pid;
  return result;
}

Result<uid_t> peerUid(int socketFd) {
  // The credentials the peer had when it connected (LOCAL_PEERCRED).
  Result<uid_t> result;
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socketFd, &uid, &gid) == -1) {
    result.error = systemError("getpeereid", errno);
  } else {
    result.value = uid;
  }
  return result;
}

Error syncToDisk(int fd) {
  // fsync leaves the data in the drive's own cache; F_FULLFSYNC has the drive
  // write it out. File systems that cannot (network, FAT, ...) refuse it, and
  // fsync is then the most there is.
  if (::fcntl(fd, F_FULLFSYNC) != -1) return {};
  while (::fsync(fd) == -1) {
    if (errno != EINTR) return systemError("fsync", errno);
  }
  return {};
}

namespace detail {

ExitWatch sleepUntilExit(pid_t pid, Deadline deadline) {
  int kq = ::kqueue();
  if (kq == -1) return ExitWatch::Unavailable;
  Fd queue(kq);

  const int error = watchExit(kq, pid, EV_ONESHOT);
  if (error == ESRCH) return ExitWatch::Exited;  // exited, or exiting
  if (error != 0) return ExitWatch::Unavailable;

  for (;;) {
    struct kevent event;
    int ms = deadline.pollTimeoutMs();
    timespec timeout{ms / 1000, (ms % 1000) * 1000000L};
    int got = ::kevent(kq, nullptr, 0, &event, 1, ms < 0 ? nullptr : &timeout);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1) return ExitWatch::Unavailable;
    return got == 0 ? ExitWatch::Timeout : ExitWatch::Exited;
  }
}

}  // namespace detail

Result<std::uint64_t> processStartTime(pid_t pid) {
  Result<std::uint64_t> result;
  struct proc_bsdinfo info {};
  if (pid <= 0 || ::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info) ||
      info.pbi_status == SZOMB) {
    result.error = systemError("process", ESRCH);
    return result;
  }
  result.value = info.pbi_start_tvsec * 1000000ull + info.pbi_start_tvusec;
  return result;
}

Result<Fd> watchChildExit(pid_t pid) {
  Result<Fd> result;
  int kq = ::kqueue();
  if (kq == -1) {
    result.error = systemError("kqueue", errno);
    return result;
  }
  Fd queue(kq);
  if (Error e = setCloexec(kq)) {
    result.error = e;
    return result;
  }
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(kq, &change, 1, nullptr, 0, nullptr) == -1) {
    result.error = systemError("kevent", errno);
    return result;
  }
  result.value = std::move(queue);
  return result;
}

Result<std::string> bootId() {
  // kern.boottime is no name for a boot: every step of the wall clock moves it.
  Result<std::string> result;
  char uuid[64] = {};
  std::size_t size = sizeof uuid;
  if (::sysctlbyname("kern.bootsessionuuid", uuid, &size, nullptr, 0) != 0) {
    result.error = systemError("sysctl", errno);
  } else if (size == 0 || size > sizeof uuid || uuid[size - 1] != '\0') {
    result.error = systemError("sysctl", EINVAL);
  } else {
    result.value = uuid;
  }
  return result;
}

}  // namespace varnok::platform

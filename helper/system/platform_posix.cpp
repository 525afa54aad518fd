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

namespace {

// Everything the child of a spawn does between the fork and the exec: only
// calls that are safe there, on data prepared before the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const std::vector<int>* inherited;        // every descriptor open at the fork
  std::vector<std::pair<int, int>> moves;   // {descriptor, its number in the child}
  const char* stdinPath;
  bool ownGroup;
  int above;      // no descriptor at or above this number is open at the fork
  int gate;       // read end: one byte lets the program run, the end of the stream stops it
  int failure;    // write end, close-on-exec: the exec's errno if it fails
};

[[noreturn]] void runChild(const ChildPlan& plan) {
  // Signal handlers of the helper must never run in the child: signals stay
  // blocked (as at the fork) until every action is back to its default.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
  if (plan.ownGroup && ::setpgid(0, 0) != 0) ::_exit(127);

  // Copies above every inherited descriptor first, so that no move overwrites
  // the source of another; then nothing inherited is left but the copies.
  int copies[16];
  const std::size_t count = plan.moves.size();
  if (count > sizeof copies / sizeof copies[0]) ::_exit(127);
  for (std::size_t i = 0; i < count; ++i) {
    copies[i] = ::fcntl(plan.moves[i].first, F_DUPFD, plan.above);
    if (copies[i] == -1) ::_exit(127);
  }
  const int gate = ::fcntl(plan.gate, F_DUPFD_CLOEXEC, plan.above);
  const int failure = ::fcntl(plan.failure, F_DUPFD_CLOEXEC, plan.above);
  if (gate == -1 || failure == -1) ::_exit(127);
  for (int fd : *plan.inherited) ::close(fd);
  for (std::size_t i = 0; i < count; ++i) {
    if (::dup2(copies[i], plan.moves[i].second) == -1) ::_exit(127);
    ::close(copies[i]);
  }
  if (plan.stdinPath) {
    int in = ::open(plan.stdinPath, O_RDONLY);
    if (in == -1 || (in != 0 && (::dup2(in, 0) == -1 || ::close(in) == -1))) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate, &go, 1);
  } while (n == -1 && errno == EINTR);
  if (n != 1) ::_exit(127);  // not admitted, or the parent is gone
  ::close(gate);
  ::execve(plan.path, plan.argv, plan.envp);
  const int err = errno;
  (void)!::write(failure, &err, sizeof err);
  ::_exit(127);
}

// The pipe ends a spawn works with, lifted out of 0 to 2 so that they never
// stand where the child's standard streams go.
Error liftedPipe(Fd& readEnd, Fd& writeEnd) {
  if (Error e = makePipe(readEnd, writeEnd)) return e;
  for (Fd* end : {&readEnd, &writeEnd}) {
    if (end->get() > 2) continue;
    int copy = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
    if (copy == -1) return systemError("fcntl", errno);
    end->reset(copy);
  }
  return {};
}

// Waits for the exec of an admitted child: the end of the failure pipe means
// it happened; an errno means it failed, and the child is then reaped.
Error awaitExec(pid_t pid, Fd& failure) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(failure.get(), reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return {};
  (void)waitChild(pid);
  return systemError("execve", got == sizeof err ? err : EIO);
}

}  // namespace

Result<pid_t> spawn(const SpawnRequest& request) {
  Result<pid_t> result;
  if (request.path.empty() || request.path.front() != '/' || request.argv.empty()) {
    result.error = systemError("spawn", EINVAL);
    return result;
  }

  Fd gateRead, gateWrite, failureRead, failureWrite;
  if ((result.error = liftedPipe(gateRead, gateWrite))) return result;
  if ((result.error = liftedPipe(failureRead, failureWrite))) return result;

  ChildPlan plan{};
  const std::vector<char*> argv = pointers(request.argv);
  const std::vector<char*> envp = pointers(request.env);
  plan.path = request.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  const int streams[3] = {request.stdinPath ? -1 : request.stdinFd, request.stdoutFd, request.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0) plan.moves.emplace_back(streams[target], target);
  }
  plan.moves.insert(plan.moves.end(), request.passOn.begin(), request.passOn.end());
  const std::vector<int> inherited = openDescriptors();
  plan.inherited = &inherited;
  plan.above = 3;
  for (int fd : inherited) plan.above = std::max(plan.above, fd + 1);
  for (const auto& [from, to] : plan.moves) {
    if (from < 0 || to < 0 || ::fcntl(from, F_GETFD) == -1) {
      result.error = systemError("spawn", EBADF);
      return result;
    }
    plan.above = std::max({plan.above, from + 1, to + 1});
  }
  plan.stdinPath = request.stdinPath;
  plan.ownGroup = request.ownProcessGroup;
  plan.gate = gateRead.get();
  plan.failure = failureWrite.get();

  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  const int forkErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  gateRead.reset();
  failureWrite.reset();
  if (pid == -1) {
    result.error = systemError("fork", forkErrno);
    return result;
  }

  if (request.admit) {
    if (Error refused = request.admit(pid)) {
      gateWrite.reset();  // the child ends without running anything
      (void)waitChild(pid);
      result.error = refused;
      return result;
    }
  }
  Result<std::size_t> opened = writeNoSigpipe(gateWrite.get(), "x", 1);
  gateWrite.reset();
  if (opened.error) {
    (void)waitChild(pid);
    result.error = opened.error;
    return result;
  }
  if ((result.error = awaitExec(pid, failureRead))) return result;
  result.value = pid;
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

}  // namespace varnok::platform

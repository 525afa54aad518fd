// The platform layer's Linux side.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

std::vector<int> memoryLimits() { return {RLIMIT_DATA, RLIMIT_AS, RLIMIT_RSS}; }

Error endWithParent(pid_t parent) {
  // Cleared in every child this process starts: the watchdog and the tools
  // outlive it as before.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return systemError("prctl", errno);
  // A parent that ended before the line above sent nothing: the child has been
  // handed on to another parent.
  if (::getppid() != parent) return systemError("getppid", ESRCH);
  return {};
}

namespace {

// System calls made directly, without the C library's wrappers: the child of
// a spawn shares this process's memory until it runs its program, and a
// wrapper would write errno (this thread's) while this process runs on.
// Returns the result, or -errno.
#if defined(__x86_64__)
[[gnu::always_inline]] inline long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
[[gnu::always_inline]] inline long rawSyscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
#else
#error "the Linux side of the platform layer knows the system calls of x86_64 and aarch64 only"
#endif

constexpr int maxMoves = 16;

// What the child does between its creation and its program, prepared before:
// it runs on a stack of its own in this process's memory, touches nothing
// that this process changes meanwhile, and calls no library function.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int moves[maxMoves][2];  // {descriptor, its number in the child}
  int moveCount;
  int above;               // more than every number a descriptor moves to
  const char* stdinPath;
  bool ownGroup;
  // The child's end of a socket pair with this process: one byte from here
  // lets the program run, and the end of the pair without it stops the child;
  // closed by the exec, it carries the errno of whatever failed before.
  int channel;
  long openMax;            // where closing ends when close_range is missing
};

struct KernelSigaction {  // the kernel's own layout
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};

[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void childExit(int status) {
  for (;;) rawSyscall(SYS_exit_group, status);
}

// Tells this process why the program cannot run (`result`: a system call's
// negative errno), and ends.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void childFail(int channel, long result) {
  const int code = static_cast<int>(result < 0 ? -result : EIO);
  rawSyscall(SYS_write, channel, reinterpret_cast<long>(&code), sizeof code);
  childExit(127);
}

// Closes every descriptor from `first` to `last`.
__attribute__((no_sanitize("address", "undefined"))) void closeSpan(long first, long last, long openMax) {
  if (first > last) return;
  if (rawSyscall(SYS_close_range, first, last >= 0x7fffffff ? ~0u : last, 0) == 0) return;
  for (long fd = first; fd <= last && fd < openMax; ++fd) rawSyscall(SYS_close, fd);
}

__attribute__((no_sanitize("address", "undefined"))) int runChild(void* planAddress) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(planAddress);
  // Handlers of this process must never run in the child: signals stay
  // blocked (as at the clone) until every action is back to its default.
  // Until it leaves this process's group, the child also receives what is
  // sent to that group: a terminal's ^Z or ^\ meant for this process, which
  // ignores them. Held back by the mask, such a signal would take its default
  // action once the mask opens, stopping the child before its exec (and this
  // process with it, waiting for that exec) or ending it. So the group is
  // left first, and every action passes through "ignore" on its way to the
  // default, which discards whatever is pending.
  if (plan.ownGroup) {
    if (const long err = rawSyscall(SYS_setpgid, 0, 0); err < 0) childFail(plan.channel, err);
  }
  const KernelSigaction ignored{reinterpret_cast<unsigned long>(SIG_IGN), 0, 0, 0};
  const KernelSigaction byDefault{0, 0, 0, 0};
  for (long signal = 1; signal <= 64; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      rawSyscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&ignored), 0, sizeof(unsigned long));
      rawSyscall(SYS_rt_sigaction, signal, reinterpret_cast<long>(&byDefault), 0, sizeof(unsigned long));
    }
  }

  // Copies above every number a descriptor moves to, so that no move
  // overwrites another's source; then nothing else stays open.
  const long channel = rawSyscall(SYS_fcntl, plan.channel, F_DUPFD_CLOEXEC, plan.above);
  if (channel < 0) childFail(plan.channel, channel);
  int copies[maxMoves];
  int kept[maxMoves + 1];
  int count = 0;
  kept[count++] = static_cast<int>(channel);
  for (int i = 0; i < plan.moveCount; ++i) {
    const long copy = rawSyscall(SYS_fcntl, plan.moves[i][0], F_DUPFD, plan.above);
    if (copy < 0) childFail(static_cast<int>(channel), copy);
    copies[i] = kept[count++] = static_cast<int>(copy);
  }
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && kept[j - 1] > kept[j]; --j) {
      const int lower = kept[j];
      kept[j] = kept[j - 1];
      kept[j - 1] = lower;
    }
  }
  long next = 0;
  for (int i = 0; i < count; ++i) {
    closeSpan(next, kept[i] - 1, plan.openMax);
    next = kept[i] + 1;
  }
  closeSpan(next, 0x7fffffff, plan.openMax);
  for (int i = 0; i < plan.moveCount; ++i) {
    if (const long err = rawSyscall(SYS_dup3, copies[i], plan.moves[i][1], 0); err < 0) {
      childFail(static_cast<int>(channel), err);
    }
  }
  for (int i = 0; i < plan.moveCount; ++i) rawSyscall(SYS_close, copies[i]);
  if (plan.stdinPath) {
    const long in = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(plan.stdinPath), O_RDONLY);
    if (in < 0) childFail(static_cast<int>(channel), in);
    if (in != 0) {
      if (const long err = rawSyscall(SYS_dup3, in, 0, 0); err < 0) childFail(static_cast<int>(channel), err);
      rawSyscall(SYS_close, in);
    }
  }
  const unsigned long none = 0;
  rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);

  char go = 0;
  long n;
  do {
    n = rawSyscall(SYS_read, channel, reinterpret_cast<long>(&go), 1);
  } while (n == -EINTR);
  if (n != 1) childExit(127);  // not admitted, or the parent is gone
  childFail(static_cast<int>(channel), rawSyscall(SYS_execve, reinterpret_cast<long>(plan.path),
                                                  reinterpret_cast<long>(plan.argv), reinterpret_cast<long>(plan.envp)));
}

// The children's stack, one per thread that starts any, mapped at its first
// start and kept: a start leaves, returning or throwing, only once its child
// has run its program (and with it left this process's memory) or has been
// reaped, so the next one may use it again.
void* childStackTop() {
  static constexpr std::size_t size = 64 * 1024;
  struct Stack {
    Stack() {
      void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      base = at == MAP_FAILED ? nullptr : at;
    }
    ~Stack() {
      if (base) ::munmap(base, size);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    void* base;
  };
  thread_local Stack stack;
  return stack.base ? static_cast<char*>(stack.base) + size : nullptr;
}

// Waits for the exec of an admitted child: the end of the pair means it
// happened; an errno means it failed. `unopened`: why the gate could not be
// opened (the child had already gone).
Error awaitExec(int channel, int unopened) {
  int err = 0;
  std::size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(channel, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0 && unopened == 0) return {};
  if (got == 0) return systemError("write", unopened);
  return systemError("execve", got == sizeof err ? err : EIO);
}

}  // namespace

// The child shares this process's memory (as glibc's own posix_spawn does),
// so starting it copies no page table; unlike posix_spawn, this process does
// not wait for its exec but admits it first, while it waits on the gate.
Result<pid_t> spawn(const SpawnRequest& request) {
  Result<pid_t> result;
  if ((result.error = detail::checkSpawnRequest(request))) return result;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    result.error = systemError("socketpair", errno);
    return result;
  }
  Fd channel(pair[0]), childsEnd(pair[1]);

  ChildPlan plan{};
  const std::vector<char*> argv = detail::pointers(request.argv);
  const std::vector<char*> envp = detail::pointers(request.env);
  plan.path = request.path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  const std::vector<std::pair<int, int>> moves = detail::descriptorMoves(request);
  if (moves.size() > static_cast<std::size_t>(maxMoves)) {
    result.error = systemError("spawn", EINVAL);
    return result;
  }
  plan.above = 3;
  for (const auto& [from, to] : moves) {
    plan.moves[plan.moveCount][0] = from;
    plan.moves[plan.moveCount][1] = to;
    ++plan.moveCount;
    plan.above = std::max(plan.above, to + 1);
  }
  plan.stdinPath = request.stdinPath;
  plan.ownGroup = request.ownProcessGroup;
  plan.channel = childsEnd.get();
  static const long openMax = ::sysconf(_SC_OPEN_MAX);
  plan.openMax = openMax;
  void* const stackTop = childStackTop();
  if (!stackTop) {
    result.error = systemError("mmap", ENOMEM);
    return result;
  }

  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(runChild, stackTop, CLONE_VM | SIGCHLD, &plan);
  const int cloneErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  childsEnd.reset();
  if (pid == -1) {
    result.error = systemError("clone", cloneErrno);
    return result;
  }

  // Until its exec the child runs on this thread's children's stack. Not
  // admitted, failing to run its program, or left by an exception of the
  // admission: it is killed and reaped before the start returns.
  StartedChild child(pid);
  if (request.admit) {
    if (Error refused = request.admit(pid)) {
      result.error = refused;
      return result;
    }
  }
  ssize_t opened;
  do {
    opened = ::send(channel.get(), "x", 1, MSG_NOSIGNAL);
  } while (opened == -1 && errno == EINTR);
  if ((result.error = awaitExec(channel.get(), opened == 1 ? 0 : errno))) return result;
  result.value = child.release();
  return result;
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
  // is the 20th field after it. Read without exceptions (the process can be
  // reaped between the open and the read), and in one read: this runs for
  // every tool a session starts.
  char line[2048];
  ssize_t got = -1;
  {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return result;
    do {
      got = ::read(file.get(), line, sizeof line);
    } while (got == -1 && errno == EINTR);
  }
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof line) return result;
  const std::string_view text(line, static_cast<std::size_t>(got));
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

// The platform layer's Linux side.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// What this process and a child share until the child's exec, read and
// written only through the compiler's atomic built-ins (the child calls no
// function that could be instrumented). No descriptor is made for it: making
// and closing one per start costs more than all the rest of the start.
struct Gate {
  // closed, open (the child is admitted), or closed with the child asleep on
  // it: only then does opening it take a system call. The child is seldom
  // that quick: its own set-up takes longer than recording it.
  std::int32_t open = 0;
  // The errno of whatever failed before the program ran.
  std::int32_t failure = 0;
  // Cleared by the kernel, which wakes whoever waits on it, once the child has
  // left this memory: by its exec, or by its end (CLONE_CHILD_CLEARTID).
  std::int32_t inMemory = 1;
};

[[gnu::always_inline]] inline std::int32_t load(const std::int32_t& word) {
  return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}
[[gnu::always_inline]] inline void store(std::int32_t& word, std::int32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_SEQ_CST);
}

constexpr std::int32_t gateClosed = 0, gateOpen = 1, gateSleptOn = 2;

// What the child does between its creation and its program, prepared before:
// it runs on a stack of its own in this process's memory, touches nothing
// that this process changes meanwhile but its gate, and calls no library
// function.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int moves[maxMoves][2];  // {descriptor, its number in the child}
  int moveCount;
  int above;               // more than every number a descriptor moves to
  const char* stdinPath;
  bool ownGroup;
  pid_t parent;            // this process
  long openMax;            // where closing ends when close_range is missing
  Gate* gate;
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
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void childFail(Gate& gate, long result) {
  store(gate.failure, static_cast<std::int32_t>(result < 0 ? -result : EIO));
  childExit(127);
}

[[gnu::always_inline]] inline long futex(std::int32_t& word, int op, std::int32_t value) {
  return rawSyscall(SYS_futex, reinterpret_cast<long>(&word), op, value, 0);
}

// Closes every descriptor from `first` to `last`.
__attribute__((no_sanitize("address", "undefined"))) void closeSpan(long first, long last, long openMax) {
  if (first > last) return;
  if (rawSyscall(SYS_close_range, first, last >= 0x7fffffff ? ~0u : last, 0) == 0) return;
  for (long fd = first; fd <= last && fd < openMax; ++fd) rawSyscall(SYS_close, fd);
}

__attribute__((no_sanitize("address", "undefined"))) int runChild(void* planAddress) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(planAddress);
  Gate& gate = *plan.gate;
  // Until it is admitted the child ends with the thread that started it, so a
  // start that this process never answers (it was killed) leaves nothing
  // waiting. A parent that ended before that was set sent nothing.
  if (const long err = rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL); err < 0) childFail(gate, err);
  if (rawSyscall(SYS_getppid) != plan.parent) childExit(127);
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
    if (const long err = rawSyscall(SYS_setpgid, 0, 0); err < 0) childFail(gate, err);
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
  int copies[maxMoves];
  int kept[maxMoves];
  int count = 0;
  for (int i = 0; i < plan.moveCount; ++i) {
    const long copy = rawSyscall(SYS_fcntl, plan.moves[i][0], F_DUPFD, plan.above);
    if (copy < 0) childFail(gate, copy);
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
    if (const long err = rawSyscall(SYS_dup3, copies[i], plan.moves[i][1], 0); err < 0) childFail(gate, err);
  }
  for (int i = 0; i < plan.moveCount; ++i) rawSyscall(SYS_close, copies[i]);
  if (plan.stdinPath) {
    const long in = rawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(plan.stdinPath), O_RDONLY);
    if (in < 0) childFail(gate, in);
    if (in != 0) {
      if (const long err = rawSyscall(SYS_dup3, in, 0, 0); err < 0) childFail(gate, err);
      rawSyscall(SYS_close, in);
    }
  }
  const unsigned long none = 0;
  rawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);

  // Not admitted, the child is killed here.
  if (std::int32_t closed = gateClosed;
      __atomic_compare_exchange_n(&gate.open, &closed, gateSleptOn, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    while (load(gate.open) == gateSleptOn) futex(gate.open, FUTEX_WAIT, gateSleptOn);
  }
  // Admitted, it is on record: the program outlives this process as any tool.
  if (const long err = rawSyscall(SYS_prctl, PR_SET_PDEATHSIG, 0); err < 0) childFail(gate, err);
  childFail(gate, rawSyscall(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
                             reinterpret_cast<long>(plan.envp)));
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

// Lets an admitted child run its program and waits until it has left this
// process's memory: by its exec, or by its end with the errno of what failed.
Error openGate(Gate& gate) {
  if (__atomic_exchange_n(&gate.open, gateOpen, __ATOMIC_SEQ_CST) == gateSleptOn) futex(gate.open, FUTEX_WAKE, 1);
  for (std::int32_t still; (still = load(gate.inMemory)) != 0;) futex(gate.inMemory, FUTEX_WAIT, still);
  if (const int err = load(gate.failure)) return systemError("execve", err);
  return {};
}

// The boot clock in the unit of /proc's start times (clock ticks), which is
// how the kernel stamps a new process: with that clock, inside the clone.
// Nothing where a tick is not a whole number of nanoseconds.
std::optional<std::uint64_t> bootTick() {
  static const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (perSecond <= 0 || 1000000000L % perSecond != 0) return std::nullopt;
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto ns = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
  return ns / static_cast<std::uint64_t>(1000000000L / perSecond);
}

// The child this thread is admitting, and its start time when the clock told
// it: processStartTime answers for it without reading /proc.
struct Admitting {
  pid_t pid = -1;
  std::uint64_t start = 0;
};
thread_local Admitting admitting;

class AdmittingChild {
 public:
  AdmittingChild(pid_t pid, std::optional<std::uint64_t> start) {
    if (start) admitting = {pid, *start};
  }
  ~AdmittingChild() { admitting = {}; }
  AdmittingChild(const AdmittingChild&) = delete;
  AdmittingChild& operator=(const AdmittingChild&) = delete;
};

// This process's pid, asked of the system once per process: the child of a
// fork (the session, the watchdog) asks anew.
std::atomic<pid_t> knownPid{0};

pid_t ownPid() {
  static const bool forgottenAtFork = ::pthread_atfork(nullptr, nullptr, [] { knownPid.store(0); }) == 0;
  pid_t pid = knownPid.load();
  if (pid == 0 || !forgottenAtFork) {
    pid = ::getpid();
    knownPid.store(pid);
  }
  return pid;
}

}  // namespace

// The child shares this process's memory (as glibc's own posix_spawn does),
// so starting it copies no page table; unlike posix_spawn, this process does
// not wait for its exec but admits it first, while it waits on the gate.
Result<pid_t> spawn(const SpawnRequest& request) {
  Result<pid_t> result;
  if ((result.error = detail::checkSpawnRequest(request))) return result;
  // Written by the kernel until the child is gone: it outlives `child` below.
  Gate gate;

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
  plan.parent = ownPid();
  plan.gate = &gate;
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
  // The same tick before and after the clone is the child's start time.
  const std::optional<std::uint64_t> tickBefore = bootTick();
  const pid_t pid = ::clone(runChild, stackTop, CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD, &plan, nullptr, nullptr,
                            &gate.inMemory);
  const int cloneErrno = errno;
  const std::optional<std::uint64_t> tickAfter = bootTick();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid == -1) {
    result.error = systemError("clone", cloneErrno);
    return result;
  }

  // Until its exec the child runs on this thread's children's stack. Not
  // admitted, failing to run its program, or left by an exception of the
  // admission: it is killed and reaped before the start returns.
  StartedChild child(pid);
  if (request.admit) {
    AdmittingChild known(pid, tickBefore == tickAfter ? tickBefore : std::nullopt);
    if (Error refused = request.admit(pid)) {
      result.error = refused;
      return result;
    }
  }
  if ((result.error = openGate(gate))) return result;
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

namespace {

// "pid (comm) S ppid ...": the state follows the last ')', and the start time
// is the 20th field after it. Read without exceptions (the process can be
// reaped between the open and the read), and in one read.
std::optional<std::uint64_t> readStartTime(pid_t pid) {
  char line[2048];
  ssize_t got = -1;
  {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return std::nullopt;
    do {
      got = ::read(file.get(), line, sizeof line);
    } while (got == -1 && errno == EINTR);
  }
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof line) return std::nullopt;
  const std::string_view text(line, static_cast<std::size_t>(got));
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' || text[paren + 2] == 'X') {
    return std::nullopt;
  }
  std::size_t at = paren + 2;
  for (int field = 0; field < 19 && at != std::string::npos; ++field) {
    at = text.find(' ', at);
    if (at != std::string::npos) ++at;
  }
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t start = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    start = start * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  return start;
}

}  // namespace

// Runs for every tool a session starts: the error's text is made only when
// there is one.
Result<std::uint64_t> processStartTime(pid_t pid) {
  Result<std::uint64_t> result;
  std::optional<std::uint64_t> start;
  if (pid > 0 && pid == admitting.pid) {
    start = admitting.start;  // alive, waiting to be admitted: it cannot have been reaped and replaced
  } else if (pid > 0) {
    start = readStartTime(pid);
  }
  if (start) {
    result.value = *start;
  } else {
    result.error = systemError("process", ESRCH);
  }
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

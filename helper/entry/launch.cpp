#include "entry/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "build_config.h"
#include "system/platform.h"

namespace varnok {
namespace {

// Enough for the runner's pipes and the session's files with room to spare,
// and below every system's maximum (macOS refuses a soft limit above
// OPEN_MAX, 10240, and an infinite one; Linux caps at fs.nr_open).
constexpr rlim_t openFilesFloor = 1024;

void setAction(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

// An ignored SIGCHLD would make every child vanish unwaited, a blocked SIGTERM
// would make the helper deaf to the stop it subscribes to later: every signal
// starts from its default, and the helper's own handling is set up on top.
// Only "ignore" survives an exec, so that is all a caller can have left; a
// handler found here was set by the runtime itself and stays.
void defaultSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;  // numbers the system keeps for itself
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_IGN) continue;
    setAction(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The signals the process the starter knows passes on to the session: the
// three that ask it to end (SIGHUP: the terminal hung up, or the starter asks).
constexpr int passedOn[] = {SIGTERM, SIGINT, SIGHUP};
// What a terminal sends its foreground group, besides ^C, to end or halt it.
constexpr int terminalsOwn[] = {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

std::atomic<pid_t> sessionProcess{0};

extern "C" void passOn(int signal) {
  const int savedErrno = errno;
  if (const pid_t to = sessionProcess.load(); to > 0) ::kill(to, signal);
  errno = savedErrno;
}

// Ends this process as the session's process ended: with its exit status, or
// by the same signal.
[[noreturn]] void endLike(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    setAction(signal, SIG_DFL);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, signal);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::kill(::getpid(), signal);
    ::_exit(128 + signal);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The rest of the life of the process the starter knows, once the session
// runs in its child: it passes SIGTERM, SIGINT and SIGHUP on (a launcher's
// stop, ^C and a hang-up of its terminal end the session the normal way),
// keeps ignoring the terminal's ^\ and ^Z and the stops for touching it from
// the background, and ends as the child ends. It forwards nothing else: any
// other signal that ends it ends the session's process with it, at once (see
// platform::endWithParent), and the watchdog undoes the session. `mask`: the
// signal mask to run with.
[[noreturn]] void standIn(pid_t session, const sigset_t& mask) {
  sessionProcess.store(session);
  struct sigaction forward {};
  forward.sa_handler = passOn;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  for (int signal : passedOn) ::sigaction(signal, &forward, nullptr);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);  // what came meanwhile is passed on now
  // Waited for without reaping it: until the signals are held back below, a
  // number passed on still names the session's process.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(session), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) ::_exit(2);
  }
  sigset_t held;
  sigemptyset(&held);
  for (int signal : passedOn) sigaddset(&held, signal);
  ::sigprocmask(SIG_BLOCK, &held, nullptr);
  sessionProcess.store(0);
  int status = 0;
  while (::waitpid(session, &status, 0) == -1) {
    if (errno != EINTR) ::_exit(2);
  }
  endLike(status);
}

// A new session has no controlling terminal: nothing typed at the caller's
// terminal, no hang-up of it, and no process of the caller's session that
// signals the terminal's groups reaches the helper, or a tool in the moment
// between its start and its journal record. A process group leader cannot
// start one (a shell or the desktop app made the helper a job): then the
// helper forks, and the child starts the session, while this process stays
// behind for the starter (standIn). Returns in the process that leads the
// session.
Error leadOwnSession() {
  if (::setsid() != -1) return {};
  // Held over the fork, so that none is lost before the parent passes them on,
  // and none acts on the child before it has left the caller's group.
  sigset_t held, old;
  sigemptyset(&held);
  for (int signal : passedOn) sigaddset(&held, signal);
  ::sigprocmask(SIG_BLOCK, &held, &old);
  for (int signal : terminalsOwn) setAction(signal, SIG_IGN);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == -1) {
    const int err = errno;
    for (int signal : terminalsOwn) setAction(signal, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return systemError("fork", err);
  }
  if (child > 0) standIn(child, old);
  if (::setsid() == -1) return systemError("setsid", errno);
  // Ignored until the group was left, which discarded whatever the terminal
  // had sent it meanwhile; no terminal reaches this session.
  for (int signal : terminalsOwn) setAction(signal, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return platform::endWithParent(parent);
}

// The caller's groups would stay the helper's, and its children's, beside the
// user ids made root.
Error makeAllGroupIdsRoot() {
  if (::setgroups(0, nullptr) != 0) return systemError("setgroups", errno);
  // As the superuser, setgid sets the real and saved group ids as well.
  if (::setgid(0) != 0) return systemError("setgid", errno);
  if (::getgid() != 0 || ::getegid() != 0) return systemError("setgid", EPERM);
  // macOS keeps the effective group first in the list: an empty list reads
  // back as that one group.
  gid_t group = 0;
  const int count = ::getgroups(0, nullptr);
  if (count < 0 || count > 1 || (count == 1 && (::getgroups(1, &group) != 1 || group != 0))) {
    return systemError("setgroups", EPERM);
  }
  return {};
}

// The stack every process of the helper gets, whatever the caller left: the
// usual default of both systems, far more than the helper's deepest path needs.
constexpr rlim_t stackSize = 8 * 1024 * 1024;

// Sets the soft limit to `wanted`, and the hard one too where it is lower
// (which needs root, and on Linux the right to raise limits).
Error lift(int resource, rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return systemError("getrlimit", errno);
  limit.rlim_cur = wanted;
  if (limit.rlim_max != RLIM_INFINITY && (wanted == RLIM_INFINITY || limit.rlim_max < wanted)) {
    limit.rlim_max = wanted;
  }
  if (::setrlimit(resource, &limit) != 0) return systemError("setrlimit", errno);
  return {};
}

// The caller's limits would decide how the helper ends: a file-size limit
// kills it with SIGXFSZ halfway through its journal, a CPU limit with SIGXCPU
// in the middle of a session, a small stack with SIGSEGV on a deeper path (the
// undo), a memory limit fails its allocations, a low descriptor limit its
// runs; a core file would hold the profile's key. The watchdog and every tool
// inherit what is set here.
//
// The stack takes effect at once for the main thread on both systems. macOS
// reserves the main stack at its largest size at exec and makes only the soft
// limit's part of it usable; raising the limit makes the rest usable. Linux
// reads the limit each time the stack grows, and placed the other mappings,
// at exec, at least 128 MiB below it. (Only the default stack size of threads,
// which glibc reads at start, stays the caller's: the helper starts none.)
Error setLimits() {
  if (Error error = lift(RLIMIT_STACK, stackSize)) return error;
  for (int resource : {RLIMIT_FSIZE, RLIMIT_CPU}) {
    if (Error error = lift(resource, RLIM_INFINITY)) return error;
  }
  for (int resource : platform::memoryLimits()) {
    if (Error error = lift(resource, RLIM_INFINITY)) return error;
  }
  // Neither the helper nor a program it runs locks memory: where root may not
  // raise this hard limit (a container's), the soft one goes up to it.
  if (lift(RLIMIT_MEMLOCK, RLIM_INFINITY)) {
    rlimit locked{};
    if (::getrlimit(RLIMIT_MEMLOCK, &locked) != 0) return systemError("getrlimit", errno);
    locked.rlim_cur = locked.rlim_max;
    if (::setrlimit(RLIMIT_MEMLOCK, &locked) != 0) return systemError("setrlimit", errno);
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return systemError("setrlimit", errno);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return systemError("getrlimit", errno);
  if (files.rlim_cur >= openFilesFloor) return {};
  files.rlim_cur = openFilesFloor;
  if (files.rlim_max < openFilesFloor) files.rlim_max = openFilesFloor;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return systemError("setrlimit", errno);
  return {};
}

// A closed standard descriptor would be taken by the next file the helper
// opens, and a stray write to it would land in that file or connection.
Error openStandardDescriptors() {
  for (;;) {
    int fd;
    do {
      fd = ::open(cfg::devNull, O_RDWR);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) return systemError("open", errno);
    if (fd > 2) {
      ::close(fd);
      return {};
    }
  }
}

}  // namespace

Result<uid_t> cleanLaunchContext() {
  Result<uid_t> result;
  // Kept for the decisions the caller's own id makes (which listener to
  // greet; who may run the repair at boot): the ids are all root below.
  result.value = ::getuid();
  if (::geteuid() == 0) {
    // The limits first: until then the helper runs within whatever stack
    // the caller left it. Before the descriptors too: a limit of zero would
    // leave none to open.
    if ((result.error = setLimits())) return result;
    if ((result.error = platform::makeAllUserIdsRoot())) return result;
    if ((result.error = makeAllGroupIdsRoot())) return result;
  }
  defaultSignals();
  // A full disk or a file-size limit makes a write fail with an error.
  setAction(SIGXFSZ, SIG_IGN);
  if ((result.error = openStandardDescriptors())) return result;
  ::umask(022);
  if (::chdir("/") != 0) {
    result.error = systemError("chdir", errno);
    return result;
  }
  // Last: a process that stays behind for the starter holds nothing of the
  // caller's either.
  result.error = leadOwnSession();
  return result;
}

}  // namespace varnok

#include "entry/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A new session has no controlling terminal: nothing typed at the caller's
// terminal, and no hang-up of it, reaches the helper. A process group leader
// cannot start one (a shell or the desktop app made the helper a job): then
// the terminal's ^\ and ^Z, and the stops for touching it from the
// background, would end or halt the helper while it holds the network, so
// they are ignored; ^C and a hang-up there still end the session the normal
// way. The watchdog, a fork, keeps them ignored; the spawn gives every
// program its default actions back.
void leaveCallersTerminal() {
  if (::setsid() != -1) return;
  for (int signal : {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) setAction(signal, SIG_IGN);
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

// The caller's limits would decide how the helper ends: a file-size limit
// kills it with SIGXFSZ halfway through its journal, a CPU limit with SIGXCPU
// in the middle of a session, a low descriptor limit fails its runs; a core
// file would hold the profile's key. Children inherit what is set here.
Error setLimits() {
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0 || ::setrlimit(RLIMIT_CPU, &unlimited) != 0 ||
      ::setrlimit(RLIMIT_CORE, &none) != 0) {
    return systemError("setrlimit", errno);
  }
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
  result.value = ::getuid();
  defaultSignals();
  leaveCallersTerminal();
  // A full disk or a file-size limit makes a write fail with an error.
  setAction(SIGXFSZ, SIG_IGN);
  if (::geteuid() == 0) {
    if ((result.error = platform::makeAllUserIdsRoot())) return result;
    if ((result.error = makeAllGroupIdsRoot())) return result;
    // Before the descriptors: a limit of zero would leave none to open.
    if ((result.error = setLimits())) return result;
  }
  if ((result.error = openStandardDescriptors())) return result;
  ::umask(022);
  if (::chdir("/") != 0) result.error = systemError("chdir", errno);
  return result;
}

}  // namespace varnok

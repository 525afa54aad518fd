#include "entry/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace varnok {
namespace {

std::string limitText(rlim_t value) { return value == RLIM_INFINITY ? "inf" : std::to_string(value); }

std::string limitOf(int resource) {
  rlimit limit{};
  ::getrlimit(resource, &limit);
  return limitText(limit.rlim_cur) + "/" + limitText(limit.rlim_max);
}

// The signals a terminal or a size limit sends whose default ends or stops the
// process, those of them that are ignored.
std::string ignoredSignals() {
  const std::pair<int, const char*> watched[] = {
      {SIGQUIT, "quit"}, {SIGTSTP, "tstp"}, {SIGTTIN, "ttin"}, {SIGTTOU, "ttou"}, {SIGXFSZ, "xfsz"}};
  std::string out;
  for (const auto& [signal, name] : watched) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    if (now.sa_handler == SIG_IGN) out += std::string(out.empty() ? "" : ",") + name;
  }
  return out;
}

std::string groupsText() {
  gid_t groups[64];
  const int count = ::getgroups(64, groups);
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + std::to_string(groups[i]);
  return out;
}

// The process state after cleanLaunchContext, as one comparable line.
std::string describeProcess(const Result<uid_t>& launch) {
  uid_t real = 1, effective = 1, saved = 1;
  ::getresuid(&real, &effective, &saved);
  gid_t realGroup = 1, effectiveGroup = 1, savedGroup = 1;
  ::getresgid(&realGroup, &effectiveGroup, &savedGroup);
  const mode_t mask = ::umask(0);
  char cwd[PATH_MAX] = "";
  (void)!::getcwd(cwd, sizeof cwd);
  struct stat null {}, stderrStatus {};
  ::stat("/dev/null", &null);
  const bool stderrOnNull = ::fstat(2, &stderrStatus) == 0 && stderrStatus.st_rdev == null.st_rdev;
  struct sigaction child {}, term {};
  ::sigaction(SIGCHLD, nullptr, &child);
  ::sigaction(SIGTERM, nullptr, &term);
  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  char umaskText[8];
  std::snprintf(umaskText, sizeof umaskText, "%03o", static_cast<unsigned>(mask));
  return "launching=" + std::to_string(launch.value) + " error=" + launch.error.text +
         " ids=" + std::to_string(real) + "," + std::to_string(effective) + "," + std::to_string(saved) +
         " gids=" + std::to_string(realGroup) + "," + std::to_string(effectiveGroup) + "," +
         std::to_string(savedGroup) + " groups=" + groupsText() +
         " fsize=" + limitOf(RLIMIT_FSIZE) + " cpu=" + limitOf(RLIMIT_CPU) + " core=" + limitOf(RLIMIT_CORE) +
         " nofile=" + limitOf(RLIMIT_NOFILE) +
         " session=" + (::getsid(0) == ::getpid() ? "own" : "caller's") + " ignored=" + ignoredSignals() +
         " umask=" + umaskText + " cwd=" + cwd + " stderr=" + (stderrOnNull ? "null" : "other") +
         " chld=" + (child.sa_handler == SIG_DFL ? "default" : "changed") +
         " term=" + (term.sa_handler == SIG_DFL ? "default" : "changed") +
         " termBlocked=" + (sigismember(&blocked, SIGTERM) ? "yes" : "no");
}

struct Start {
  uid_t real, effective, saved;
  bool groupLeader = false;   // started as a job: leading its own process group
  rlimit files{64, 4096};     // the descriptor limit it is given
  bool hardLimitsLowered = false;  // the size and CPU limits' hard values too, not only the soft ones
};

// Starts a fork as `start` says, with everything else odd too: signals
// ignored and blocked, the caller's groups, room for a byte of file and 100 s
// of CPU but core files on, umask 0, another working directory, standard
// error closed. It cleans its launch context and returns its description of
// itself.
std::string cleanedInFork(const Start& start) {
  int report[2];
  if (::pipe(report) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (report[1] <= 2) ::_exit(1);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, nullptr);
    ::sigaction(SIGTERM, &ignore, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    ::umask(0);
    (void)!::chdir("/tmp");
    ::close(2);
    if (start.groupLeader && ::setpgid(0, 0) != 0) ::_exit(3);
    const gid_t groups[] = {65534, 100};
    if (::setgroups(2, groups) != 0 || ::setresgid(65534, 65534, 65534) != 0) ::_exit(4);
    const rlim_t hard = start.hardLimitsLowered ? 1 : RLIM_INFINITY;
    const rlimit byte{1, hard}, seconds{100, hard == 1 ? 100 : hard}, cores{RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &byte) != 0 || ::setrlimit(RLIMIT_CPU, &seconds) != 0 ||
        ::setrlimit(RLIMIT_CORE, &cores) != 0 || ::setrlimit(RLIMIT_NOFILE, &start.files) != 0) {
      ::_exit(5);
    }
    if (::setresuid(start.real, start.effective, start.saved) != 0) ::_exit(2);
    std::string line = describeProcess(cleanLaunchContext());
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string got;
  char chunk[512];
  ssize_t n;
  while ((n = ::read(report[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got.empty() ? "no report, wait status " + std::to_string(status) : got;
}

// Whether this root may raise a hard limit again (a container may have taken
// that capability away).
bool rootMayRaiseHardLimits() {
  pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit low{1, 1}, high{RLIM_INFINITY, RLIM_INFINITY};
    ::_exit(::setrlimit(RLIMIT_FSIZE, &low) == 0 && ::setrlimit(RLIMIT_FSIZE, &high) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::string clean = " umask=022 cwd=/ stderr=null chld=default term=default termBlocked=no";

TEST(LaunchContext, EverythingTheCallerLeftIsMadeTheHelpersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start with other ids";
  const std::string asRoot = " gids=0,0,0 groups= fsize=inf/inf cpu=inf/inf core=0/0";
  struct Row {
    Start start;
    std::string expected;
  } rows[] = {
      {{0, 0, 0}, "launching=0 error= ids=0,0,0" + asRoot + " nofile=1024/4096 session=own ignored=xfsz" + clean},
      // A user's start through a set-user-id root program: root entirely.
      {{65534, 0, 65534, false, {256, 2048}},
       "launching=65534 error= ids=0,0,0" + asRoot + " nofile=1024/2048 session=own ignored=xfsz" + clean},
      // A job of a shell or of the desktop app cannot leave the caller's
      // session: what its terminal could send to end or stop it is ignored.
      // A descriptor limit above the floor stays.
      {{65534, 0, 0, true, {4096, 8192}},
       "launching=65534 error= ids=0,0,0" + asRoot +
           " nofile=4096/8192 session=caller's ignored=quit,tstp,ttin,ttou,xfsz" + clean},
      // Not root at all: ids, groups and limits stay (the entry then refuses
      // with status 2).
      {{65534, 65534, 65534},
       "launching=65534 error= ids=65534,65534,65534 gids=65534,65534,65534 groups=100,65534"
       " fsize=1/inf cpu=100/inf core=inf/inf nofile=64/4096 session=own ignored=xfsz" +
           clean},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cleanedInFork(row.start), row.expected)
        << row.start.real << "/" << row.start.effective << "/" << row.start.saved
        << (row.start.groupLeader ? " leading its group" : "");
  }
}

// Hard limits the caller lowered are raised again; a root that may not do so
// refuses to start rather than run with them.
TEST(LaunchContext, LoweredHardLimitsAreRaisedOrTheStartIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start with other ids";
  Start start{65534, 0, 65534};
  start.files = {64, 64};
  start.hardLimitsLowered = true;
  const std::string got = cleanedInFork(start);
  if (rootMayRaiseHardLimits()) {
    EXPECT_EQ(got, "launching=65534 error= ids=0,0,0 gids=0,0,0 groups= fsize=inf/inf cpu=inf/inf core=0/0"
                   " nofile=1024/1024 session=own ignored=xfsz" + clean);
  } else {
    EXPECT_EQ(got.substr(0, got.find(" ids=")), "launching=65534 error=setrlimit: " + std::string(std::strerror(EPERM)));
  }
}

}  // namespace
}  // namespace varnok

#include "entry/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "address_sanitized.h"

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

// The memory and stack limits, as one comparable text.
std::string memoryLimitsText() {
  return " stack=" + limitOf(RLIMIT_STACK) + " data=" + limitOf(RLIMIT_DATA) + " as=" + limitOf(RLIMIT_AS) +
         " rss=" + limitOf(RLIMIT_RSS) + " memlock=" + limitOf(RLIMIT_MEMLOCK);
}

// The process state after cleanLaunchContext, as one comparable line.
// `started`: the process that called it.
std::string describeProcess(const Result<uid_t>& launch, pid_t started) {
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
         " nofile=" + limitOf(RLIMIT_NOFILE) + memoryLimitsText() +
         " session=" + (::getsid(0) == ::getpid() ? "own" : "caller's") +
         " runs=" + (::getpid() == started ? "itself" : "in its child") + " ignored=" + ignoredSignals() +
         " umask=" + umaskText + " cwd=" + cwd + " stderr=" + (stderrOnNull ? "null" : "other") +
         " chld=" + (child.sa_handler == SIG_DFL ? "default" : "changed") +
         " term=" + (term.sa_handler == SIG_DFL ? "default" : "changed") +
         " termBlocked=" + (sigismember(&blocked, SIGTERM) ? "yes" : "no");
}

struct Start {
  uid_t real, effective, saved;
  bool groupLeader = false;   // started as a job: leading its own process group
  rlimit files{64, 4096};     // the descriptor limit it is given
  bool hardLimitsLowered = false;  // the size, CPU, stack and memory limits' hard values too, not only the soft ones
};

// Stack and memory limits a caller could leave, small enough to be told from
// the helper's own yet enough for the test's fork to run on: a stack of 1 MiB,
// 32 and 64 GiB of data and address space, 16 GiB resident, 64 KiB locked.
constexpr rlim_t oddStack = 1 << 20, oddData = 32ull << 30, oddSpace = 64ull << 30, oddResident = 16ull << 30,
                 oddLocked = 64 << 10;

// Starts a fork as `start` says, with everything else odd too: signals
// ignored and blocked, the caller's groups, room for a byte of file and 100 s
// of CPU but core files on, the odd stack and memory limits above, umask 0,
// another working directory, standard error closed. It cleans its launch
// context and returns its description of itself (from the process that runs
// on: the one started, or its child).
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
    const std::pair<int, rlim_t> small[] = {{RLIMIT_STACK, oddStack},
                                            {RLIMIT_DATA, oddData},
                                            {RLIMIT_AS, oddSpace},
                                            {RLIMIT_RSS, oddResident},
                                            {RLIMIT_MEMLOCK, oddLocked}};
    for (const auto& [resource, value] : small) {
      // AddressSanitizer's shadow takes far more address space than any of
      // these, and its frames far more stack: kept for good (a start refused
      // lifts none of them), the refused start could not even report.
      if (start.hardLimitsLowered && test::addressSanitized &&
          (resource == RLIMIT_AS || resource == RLIMIT_DATA || resource == RLIMIT_STACK)) {
        continue;
      }
      rlimit limit{};
      ::getrlimit(resource, &limit);
      limit.rlim_cur = std::min(value, limit.rlim_max);
      if (start.hardLimitsLowered) limit.rlim_max = limit.rlim_cur;
      if (::setrlimit(resource, &limit) != 0) ::_exit(6);
    }
    if (::setresuid(start.real, start.effective, start.saved) != 0) ::_exit(2);
    const pid_t started = ::getpid();
    std::string line = describeProcess(cleanLaunchContext(), started);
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

// The stack and memory limits a root start ends with, this process's hard
// limits being what a caller leaves: the stack at 8 MiB, the rest unlimited,
// locked memory up to its hard limit where root may not raise that.
std::string liftedMemoryLimits() {
  rlimit stack{}, locked{};
  ::getrlimit(RLIMIT_STACK, &stack);
  ::getrlimit(RLIMIT_MEMLOCK, &locked);
  const rlim_t stackHard = stack.rlim_max == RLIM_INFINITY || stack.rlim_max > (8u << 20) ? stack.rlim_max : 8u << 20;
  const std::string lockedText =
      rootMayRaiseHardLimits() ? "inf/inf" : limitText(locked.rlim_max) + "/" + limitText(locked.rlim_max);
  return " stack=8388608/" + limitText(stackHard) + " data=inf/inf as=inf/inf rss=inf/inf memlock=" + lockedText;
}

// The same limits left as a caller with this process's hard limits set them.
std::string oddMemoryLimits() {
  auto text = [](int resource, rlim_t value) {
    rlimit limit{};
    ::getrlimit(resource, &limit);
    return limitText(std::min(value, limit.rlim_max)) + "/" + limitText(limit.rlim_max);
  };
  return " stack=" + text(RLIMIT_STACK, oddStack) + " data=" + text(RLIMIT_DATA, oddData) +
         " as=" + text(RLIMIT_AS, oddSpace) + " rss=" + text(RLIMIT_RSS, oddResident) +
         " memlock=" + text(RLIMIT_MEMLOCK, oddLocked);
}

TEST(LaunchContext, EverythingTheCallerLeftIsMadeTheHelpersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start with other ids";
  const std::string asRoot = " gids=0,0,0 groups= fsize=inf/inf cpu=inf/inf core=0/0";
  const std::string lifted = liftedMemoryLimits();
  struct Row {
    Start start;
    std::string expected;
  } rows[] = {
      {{0, 0, 0},
       "launching=0 error= ids=0,0,0" + asRoot + " nofile=1024/4096" + lifted + " session=own runs=itself ignored=xfsz" +
           clean},
      // A user's start through a set-user-id root program: root entirely.
      {{65534, 0, 65534, false, {256, 2048}},
       "launching=65534 error= ids=0,0,0" + asRoot + " nofile=1024/2048" + lifted +
           " session=own runs=itself ignored=xfsz" + clean},
      // A job of a shell or of the desktop app cannot start a session: its
      // child does, and runs on (the process the starter knows waits for it).
      // A descriptor limit above the floor stays.
      {{65534, 0, 0, true, {4096, 8192}},
       "launching=65534 error= ids=0,0,0" + asRoot + " nofile=4096/8192" + lifted +
           " session=own runs=in its child ignored=xfsz" + clean},
      // Not root at all: ids, groups and limits stay (the entry then refuses
      // with status 2).
      {{65534, 65534, 65534},
       "launching=65534 error= ids=65534,65534,65534 gids=65534,65534,65534 groups=100,65534"
       " fsize=1/inf cpu=100/inf core=inf/inf nofile=64/4096" +
           oddMemoryLimits() + " session=own runs=itself ignored=xfsz" + clean},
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
                   " nofile=1024/1024 stack=8388608/8388608 data=inf/inf as=inf/inf rss=inf/inf memlock=inf/inf"
                   " session=own runs=itself ignored=xfsz" +
                       clean);
  } else {
    EXPECT_EQ(got.substr(0, got.find(" ids=")), "launching=65534 error=setrlimit: " + std::string(std::strerror(EPERM)));
  }
}

// A job of a shell or of the desktop app: it leads its process group, so its
// child leads the session while the process the starter knows stays behind.
// The child tells its pid, ends with 20 + a stop signal it gets, or with 7
// when told to.
struct Job {
  pid_t starter = -1;  // the process the starter knows
  pid_t session = -1;  // its child, which leads the session
  int tell = -1;       // a byte here ends the child with 7
  int gone = -1;       // its end of the stream comes once both have ended
};

extern "C" void endWithTwentyPlus(int signal) { ::_exit(20 + signal); }

Job startJob() {
  int report[2], tell[2], gone[2];
  if (::pipe(report) != 0 || ::pipe(tell) != 0 || ::pipe(gone) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(tell[1]);
    ::close(gone[0]);
    if (::setpgid(0, 0) != 0) ::_exit(100);
    if (cleanLaunchContext().error) ::_exit(101);
    struct sigaction end {};
    end.sa_handler = endWithTwentyPlus;
    sigemptyset(&end.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &end, nullptr);
    const pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    char byte = 0;
    while (::read(tell[0], &byte, 1) == -1 && errno == EINTR) {
    }
    ::_exit(7);
  }
  ::close(report[1]);
  ::close(tell[0]);
  ::close(gone[1]);
  Job job;
  job.starter = pid;
  job.tell = tell[1];
  job.gone = gone[0];
  if (::read(report[0], &job.session, sizeof job.session) != sizeof job.session) job.session = -1;
  ::close(report[0]);
  return job;
}

// How the process ended (or stopped), waiting at most ten seconds; it is
// killed then.
std::string endOf(pid_t pid) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (got == pid) break;
    if (got == -1 || std::chrono::steady_clock::now() > giveUp) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "still running";
    }
    ::usleep(5000);
  }
  if (WIFSTOPPED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return "stopped by " + std::to_string(WSTOPSIG(status));
  }
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// Both processes have ended within ten seconds.
bool bothGone(int gone) {
  pollfd end{gone, POLLIN, 0};
  char byte;
  return ::poll(&end, 1, 10000) == 1 && ::read(gone, &byte, 1) == 0;
}

TEST(LaunchContext, TheProcessTheStarterKnowsPassesTheStopSignalsOnAndEndsAsTheSessionEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root start";
  const auto signalled = [](int signal) { return [signal](const Job& job) { ::kill(job.starter, signal); }; };
  const auto told = [](const Job& job) { (void)!::write(job.tell, "x", 1); };
  struct Row {
    const char* what;
    std::function<void(const Job&)> act;
    std::string expected;
  } rows[] = {
      {"the session ends by itself", told, "exit 7"},
      {"SIGTERM", signalled(SIGTERM), "exit " + std::to_string(20 + SIGTERM)},
      {"SIGINT (^C at its terminal)", signalled(SIGINT), "exit " + std::to_string(20 + SIGINT)},
      {"SIGHUP (its terminal hung up)", signalled(SIGHUP), "exit " + std::to_string(20 + SIGHUP)},
      // The terminal's ^\ and ^Z and the stops for touching it from the
      // background neither end nor halt it; the session goes on.
      {"the terminal's other signals",
       [&](const Job& job) {
         for (int signal : {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::kill(job.starter, signal);
         ::usleep(50000);
         told(job);
       },
       "exit 7"},
      {"the session killed", [](const Job& job) { ::kill(job.session, SIGKILL); }, "signal " + std::to_string(SIGKILL)},
      // Ended any other way, the one the starter knows takes the session with it.
      {"it killed", signalled(SIGKILL), "signal " + std::to_string(SIGKILL)},
      {"it ended by a signal it does not pass on", signalled(SIGUSR1), "signal " + std::to_string(SIGUSR1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Job job = startJob();
    ASSERT_GT(job.session, 0);
    EXPECT_NE(job.session, job.starter);
    EXPECT_EQ(::getsid(job.session), job.session);
    row.act(job);
    EXPECT_EQ(endOf(job.starter), row.expected);
    EXPECT_TRUE(bothGone(job.gone));
    if (::kill(job.session, 0) == 0) ::kill(job.session, SIGKILL);  // not to outlive a failed test
    ::close(job.tell);
    ::close(job.gone);
  }
}

}  // namespace
}  // namespace varnok

#include "entry/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace varnok {
namespace {

// The process state after cleanLaunchContext, as one comparable line.
std::string describeProcess(const Result<uid_t>& launch) {
  uid_t real = 1, effective = 1, saved = 1;
  ::getresuid(&real, &effective, &saved);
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
         " umask=" + umaskText + " cwd=" + cwd + " stderr=" + (stderrOnNull ? "null" : "other") +
         " chld=" + (child.sa_handler == SIG_DFL ? "default" : "changed") +
         " term=" + (term.sa_handler == SIG_DFL ? "default" : "changed") +
         " termBlocked=" + (sigismember(&blocked, SIGTERM) ? "yes" : "no");
}

// Starts a fork with the ids given and everything else odd, cleans its launch
// context and returns its description of itself.
std::string cleanedInFork(uid_t real, uid_t effective, uid_t saved) {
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
    if (::setresuid(real, effective, saved) != 0) ::_exit(2);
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
  ::waitpid(pid, nullptr, 0);
  return got;
}

TEST(LaunchContext, EverythingTheCallerLeftIsMadeTheHelpersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start with other ids";
  const std::string clean = " umask=022 cwd=/ stderr=null chld=default term=default termBlocked=no";
  struct Row {
    uid_t real, effective, saved;
    std::string expected;
  } rows[] = {
      {0, 0, 0, "launching=0 error= ids=0,0,0" + clean},
      // A user's start through a set-user-id root program: root entirely.
      {65534, 0, 65534, "launching=65534 error= ids=0,0,0" + clean},
      {65534, 0, 0, "launching=65534 error= ids=0,0,0" + clean},
      // Not root at all: the ids stay (the entry then refuses with status 2).
      {65534, 65534, 65534, "launching=65534 error= ids=65534,65534,65534" + clean},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(cleanedInFork(row.real, row.effective, row.saved), row.expected)
        << row.real << "/" << row.effective << "/" << row.saved;
  }
}

}  // namespace
}  // namespace varnok

// The watchdog learns of the helper's death from the end of a pipe whose
// write end only the helper holds.
#include "recovery/watchdog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnok {
namespace {

// Takes every free descriptor number below the first two free ones in a row
// and sets the descriptor limit right above those two: the next pipe takes
// them, and after it this process, and a fork of it, can open nothing.
bool leaveRoomForOnePipe() {
  int first = 3;
  while (::fcntl(first, F_GETFD) != -1 || ::fcntl(first + 1, F_GETFD) != -1) ++first;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) return false;
    if (fd >= first) {
      ::close(fd);
      break;
    }
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  files.rlim_cur = static_cast<rlim_t>(first) + 2;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// A helper that dies before it held the session lock: its watchdog has
// nothing to undo and ends, also when it was forked with no descriptor to
// spare for listing the ones it must close.
TEST(Watchdog, NoticesTheHelpersDeathWithNoDescriptorToSpare) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::close(report[0]);
    const int lock = ::open("/dev/null", O_RDONLY);  // any open file: the lock is never taken
    if (lock < 0 || !leaveRoomForOnePipe()) ::_exit(2);
    Watchdog watchdog;
    if (watchdog.start(lock)) ::_exit(3);
    const pid_t pid = watchdog.pid();
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // gone without a word to the watchdog
  }
  ::close(report[1]);
  pid_t watchdog = -1;
  ASSERT_EQ(::read(report[0], &watchdog, sizeof watchdog), static_cast<ssize_t>(sizeof watchdog));
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The watchdog holds the report's write end too (it could not list it to
  // close it): the end of the stream is its end.
  pollfd end{report[0], POLLIN, 0};
  char byte;
  const bool ended = ::poll(&end, 1, 10000) == 1 && ::read(report[0], &byte, 1) == 0;
  EXPECT_TRUE(ended) << "the watchdog still waits for a helper that has gone";
  if (!ended) ::kill(watchdog, SIGKILL);
  ::close(report[0]);
}

}  // namespace
}  // namespace varnok

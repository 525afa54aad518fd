/*
 * Runs a probe as a child process through run and runUntil, then checks the RunResult: merged
 * output, error text or errno, and how long the call took. The helpers runProbe and feedProbe
 * differ in the input pointer, null or set, and both set a deadline so that a hang ends as an
 * error. Other tests look at what the call leaves behind in the calling process: descriptors,
 * children and the unansweredRuns counter. Changes to descriptor 0 and the environment are put
 * back before results are checked, while conditions that could end the process are set up in a
 * forked child.
 */
#include "system/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "address_sanitized.h"
#include "build_config.h"
#include "system/platform.h"
#include "system/runner_probe.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::probe;
using test::probePath;

// Uses the steady clock, so a change of the system time during a run cannot upset the timing
// bounds.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The null input pointer asks for a run without input, which the child sees as an immediate end of
// file. That differs from feeding an empty string, which goes through feedProbe.
RunResult runProbe(const std::vector<std::string>& args, Clock::duration limit = 10s) {
  return runUntil(probePath(), args, nullptr, Deadline::in(limit));
}

// Passes the address of its own parameter, so both the view and the bytes behind it have to stay
// valid until runUntil returns.
RunResult feedProbe(const std::vector<std::string>& args, std::string_view input,
                    Clock::duration limit = 10s) {
  return runUntil(probePath(), args, &input, Deadline::in(limit));
}

// Repeats a to z, so byte 25 is 'z' and byte 26 is 'a' again. A lost or doubled piece shifts the
// letters after it unless its length is a multiple of 26. The probe's "bytes" mode has to produce
// the same sequence, because its output is compared with this.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Returns the open descriptor numbers as text. Sorting is textual, so "10" comes before "2", which
// is enough for comparing two snapshots for equality.
std::vector<std::string> ownDescriptors() {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/dev/fd");
  while (dirent* e = ::readdir(dir)) {
    // Leaves out "." and ".." and the descriptor that opendir itself holds, which would otherwise
    // appear in the snapshot although it closes before the return.
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(dir)) out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // readdir promises no order, so two snapshots of the same set could differ without this.
  std::sort(out.begin(), out.end());
  return out;
}

// State letter of a process ('Z' for a zombie, 'R' for any other living
// state on macOS), or 0 when it is gone.
char processState(pid_t pid) {
#ifdef __APPLE__
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  // For a pid that no longer exists sysctl can succeed and return no data, so a size of 0 also
  // means gone.
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return 0;
  return info.kp_proc.p_stat == SZOMB ? 'Z' : 'R';
#else
  // Plain system calls: a read of a reaped process fails (ESRCH), where an
  // ifstream would throw.
  std::string line;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char chunk[1024];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) line.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then the state,
  // hence close + 2.
  std::size_t close = line.rfind(')');
  // n is 0 when reading stopped at the end of the file and -1 when it failed, so a process reaped
  // between open and read is reported as gone.
  return n == 0 && close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
#endif
}

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { platform::ignoreSigpipe(); }
};

// The exact alternation can hold only if both streams write to the same pipe: with two pipes, the
// order between an "out" line and its "err" line would be lost.
TEST_F(Runner, BothStreamsArriveInOneBufferInWriteOrder) {
  RunResult r = runProbe(probe("both", {"300"}));
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
  EXPECT_FALSE(r.error) << r.error.text;
  EXPECT_EQ(r.output, expected);
}

TEST_F(Runner, EndingsGiveDistinctErrorsAndKeepTheOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string error;
  };
  // The first row pins that status 0 gives an empty error text. 255 is the largest exit status a
  // parent can see, and the signal row shows that a signal gets its own wording instead of a
  // made-up status.
  const Case cases[] = {
      {probe("exit", {"0", "fine\n"}), "fine\n", ""},
      {probe("exit", {"1", "a line\n"}), "a line\n", "exit status 1"},
      {probe("exit", {"255", ""}), "", "exit status 255"},
      {probe("raise", {"15"}), "", "killed by signal 15"},
  };
  for (const Case& c : cases) {
    RunResult r = runProbe(c.args);
    EXPECT_EQ(r.output, c.output) << c.args[2];
    EXPECT_EQ(r.error.text, c.error) << c.args[2];
  }
}

TEST_F(Runner, StartFailureGivesTheErrnoAndNoOutput) {
  // mkdtemp overwrites the X characters in place, so this has to be a writable array, and the case
  // table below must be built after the call.
  char dir[] = "/tmp/varnok-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string plain = std::string(dir) + "/not-executable";
  // The file is a valid script without any execute bit. Handed to a shell it would print a line,
  // so the empty output checked below also shows that no shell stepped in.
  std::ofstream(plain) << "#!/bin/sh\necho from a shell\n";
  ::chmod(plain.c_str(), 0644);

  struct Case {
    std::string path;
    int err;
  };
  const Case cases[] = {
      {"/nonexistent/varnok-tool", ENOENT},
      {plain, EACCES},
      {dir, EACCES},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.path, {"-n", "get", "default"});
    EXPECT_TRUE(r.error) << c.path;
    EXPECT_EQ(r.error.sysErrno, c.err) << c.path;
    EXPECT_EQ(r.output, "") << c.path;
  }
  ::unlink(plain.c_str());
  ::rmdir(dir);
}

TEST_F(Runner, EachArgumentArrivesUnchangedWithTheFullPathFirst) {
  const std::vector<std::string> odd = {
      "two words", "", " ", "$(touch /tmp/x)", "`id`", "a;b", "a|b", "a&&b", "> out", "*", "~",
      "\"quoted\"", "'single'", "back\\slash", "tab\there", "new\nline", "$HOME", "-n",
  };
  std::vector<std::string> args = probe("argv");
  args.insert(args.end(), odd.begin(), odd.end());

  RunResult r = runProbe(args);
  ASSERT_FALSE(r.error) << r.error.text;
  std::vector<std::string> seen;
  // Splits the output at NUL bytes, which cannot occur inside an argument. "a\0\0b\0" gives "a",
  // "" and "b", so empty arguments survive; text after the last NUL fails the assertion instead of
  // being dropped.
  for (std::size_t start = 0; start < r.output.size();) {
    std::size_t end = r.output.find('\0', start);
    ASSERT_NE(end, std::string::npos);
    seen.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  // The runner puts the path in front as argv[0] itself, so callers pass just the arguments that
  // follow it.
  std::vector<std::string> expected{probePath()};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(seen, expected);
}

TEST_F(Runner, StandardInputIsAtEndOfFileNotTheHelpersOwn) {
  // Our own standard input becomes a pipe that never ends: a child that got it
  // would read until the deadline.
  Fd keepOpen, never;
  ASSERT_FALSE(platform::makePipe(never, keepOpen));
  // Keeps the real standard input so that it can be put back right after the run, before any
  // check.
  Fd savedStdin(::dup(0));
  ASSERT_EQ(::dup2(never.get(), 0), 0);

  auto start = Clock::now();
  RunResult r = runProbe(probe("cat"), 5s);
  double took = secondsSince(start);
  ::dup2(savedStdin.get(), 0);

  EXPECT_FALSE(r.error) << r.error.text;
  EXPECT_EQ(r.output, "");
  // The limit lies below the 5 s deadline, so a child that was stopped by the deadline cannot pass
  // as one that saw end of file.
  EXPECT_LT(took, 4.0);
}

TEST_F(Runner, FedInputArrivesWholeAndThenEnds) {
  // The probe echoes while it reads, and 3145745 bytes fill pipes in both directions. A runner
  // that wrote everything before it began to read would block together with the child.
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  const std::string_view cases[] = {"", "one line\n", big};
  for (std::string_view input : cases) {
    RunResult r = feedProbe(probe("cat"), input);
    EXPECT_FALSE(r.error) << r.error.text;
    EXPECT_EQ(r.output.size(), input.size());
    // Compares inside EXPECT_TRUE so that a failure does not print megabytes of text; the size
    // check above already gives a first hint.
    EXPECT_TRUE(r.output == input);
  }
}

TEST_F(Runner, NoOtherDescriptorReachesTheChild) {
  // Descriptors opened the plain way, without close-on-exec, as a careless
  // caller or library would: only the spawn construction can keep them out.
  int plainFile = ::open("/dev/null", O_RDONLY);
  int plainPipe[2];
  ASSERT_GE(plainFile, 0);
  ASSERT_EQ(::pipe(plainPipe), 0);
  // Confirms the premise: with the close-on-exec flag set, the descriptor would vanish at exec and
  // the test would prove nothing.
  ASSERT_EQ(::fcntl(plainFile, F_GETFD) & FD_CLOEXEC, 0);

  RunResult withNull = runProbe(probe("fds"));
  // A fed run is checked separately because it needs an input pipe, whose ends must not stay open
  // in the child beyond descriptor 0.
  RunResult withInput = feedProbe(probe("fds"), "ignored");
  EXPECT_EQ(withNull.output, "0 1 2");
  EXPECT_EQ(withInput.output, "0 1 2");

  ::close(plainFile);
  ::close(plainPipe[0]);
  ::close(plainPipe[1]);
}

TEST_F(Runner, TheToolSeesOnlyTheFixedEnvironmentWithOrWithoutInput) {
  // The helper's environment is its caller's: here it would steer curl to a
  // configuration file and the loader to a library.
  const std::vector<std::pair<const char*, const char*>> caller = {
      {"CURL_HOME", "/tmp"}, {"LD_PRELOAD", "/nonexistent/varnok-test.so"}, {"VARNOK_TEST_MARK", "caller"}};
  for (const auto& [name, value] : caller) ::setenv(name, value, 1);
  RunResult plain = runProbe(probe("env"));
  RunResult fed = feedProbe(probe("env"), "ignored");
  // Removes the variables before the first check, so later tests start without them. They are
  // removed, not set back to an earlier value.
  for (const auto& entry : caller) ::unsetenv(entry.first);

  std::string expected;
  // The probe's "env" output has a NUL after each entry, the last one included, and the order of
  // cfg::toolEnvironment counts.
  for (const char* entry : cfg::toolEnvironment) expected += std::string(entry) + '\0';
  // Pins the configured value itself. Without this line a changed toolEnvironment would alter both
  // sides of the comparisons below and go unnoticed.
  EXPECT_EQ(expected, std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin") + '\0');
  EXPECT_EQ(plain.output, expected);
  EXPECT_EQ(fed.output, expected);
  EXPECT_FALSE(plain.error);
  EXPECT_FALSE(fed.error);
}

TEST_F(Runner, EveryWayOutLeavesTheHelpersDescriptorsAsTheyWere) {
  const std::vector<std::string> before = ownDescriptors();
  runProbe(probe("exit", {"0", "ok"}));
  runProbe(probe("exit", {"3", "no"}));
  run("/nonexistent/varnok-tool", {});
  feedProbe(probe("cat"), "text");
  runProbe(probe("say-sleep", {"", "30000"}), 300ms);
  // 1 MiB is more than a pipe normally holds, so the deadline strikes while input is still waiting
  // to be written and the write end is still open.
  feedProbe(probe("say-sleep", {"", "30000"}), pattern(1 << 20), 300ms);
  EXPECT_EQ(ownDescriptors(), before);
}

// A runner that waited for the exit first would deadlock: the child blocks on a full pipe and
// cannot exit until somebody reads.
TEST_F(Runner, OutputLargerThanAPipeHoldsIsReadWhileWaiting) {
  const std::size_t sizes[] = {1 << 20, 8 << 20};
  for (std::size_t size : sizes) {
    RunResult r = runProbe(probe("bytes", {std::to_string(size)}));
    EXPECT_FALSE(r.error) << r.error.text;
    EXPECT_EQ(r.output.size(), size);
    EXPECT_TRUE(r.output == pattern(size));
  }
}

TEST_F(Runner, KilledAtTheDeadlineWithWhatItWroteBefore) {
  auto start = Clock::now();
  RunResult r = runProbe(probe("say-sleep", {"before the kill\n", "60000"}), 1s);
  double took = secondsSince(start);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.output, "before the kill\n");
  // The lower bound shows that the call waited for its limit, with 50 ms of tolerance. The upper
  // one is far below the probe's 60 s sleep, so passing means the child was killed.
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 3.0);
}

// Uses run, which takes no limit and applies cfg::toolDeadline, so this test lasts that long. The
// probe's 60000 ms must stay above that deadline, or the child would end by itself and the error
// check would fail.
TEST_F(Runner, ToolDeadlineCountsFromEntry) {
  auto start = Clock::now();
  RunResult r = run(probePath(), probe("say-sleep", {"partial\n", "60000"}));
  double took = secondsSince(start);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.output, "partial\n");
  EXPECT_GE(took, std::chrono::duration<double>(cfg::toolDeadline).count() - 0.5);
  EXPECT_LT(took, std::chrono::duration<double>(cfg::toolDeadline).count() + 5.0);
}

TEST_F(Runner, ChildThatNeverReadsItsInputStillMeetsTheDeadline) {
  auto start = Clock::now();
  // 16 MiB cannot fit into the pipe, so a blocking write would hang until the child ends its 60 s
  // sleep.
  RunResult r = feedProbe(probe("say-sleep", {"", "60000"}), pattern(16 << 20), 1s);
  double took = secondsSince(start);
  EXPECT_TRUE(r.error);
  EXPECT_GE(took, 0.95);
  EXPECT_LT(took, 3.0);
}

TEST_F(Runner, ChildThatStopsReadingEarlyDoesNotKillTheHelper) {
  // SIGPIPE keeps its default action here: the runner must not rely on
  // ignoreSigpipe having been called. Run in a fork so a death shows as one.
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const Case cases[] = {
      {probe("close-stdin", {"300"}), "done"},
      {probe("exit", {"0", "gone"}), "gone"},
  };
  // 8 MiB keeps the runner writing when the reader goes away. The write then fails with EPIPE or
  // raises SIGPIPE, and neither may turn a child's clean exit into an error.
  const std::string input = pattern(8 << 20);
  for (const Case& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The forked copy leaves through _exit, so it neither goes on with the remaining tests nor
    // flushes output buffers inherited from the parent.
    if (pid == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      RunResult r = feedProbe(c.args, input);
      ::_exit(!r.error && r.output == c.output ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << c.args[2] << ": ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.args[2];
  }
}

// End of output is not the end of the child. The first run must last the 200 ms the child lives
// after closing its output; the second must still be cut off at its deadline.
TEST_F(Runner, ChildThatEndsItsOutputEarlyIsStillWaitedFor) {
  auto start = Clock::now();
  RunResult quick = runProbe(probe("close-out", {"200"}), 5s);
  double quickTook = secondsSince(start);
  EXPECT_FALSE(quick.error) << quick.error.text;
  EXPECT_GE(quickTook, 0.19);
  EXPECT_LT(quickTook, 2.0);

  start = Clock::now();
  RunResult stuck = runProbe(probe("close-out", {"60000"}), 1s);
  double stuckTook = secondsSince(start);
  EXPECT_TRUE(stuck.error);
  EXPECT_GE(stuckTook, 0.95);
  EXPECT_LT(stuckTook, 3.0);
}

TEST_F(Runner, DescendantHoldingThePipeIsKilledWithTheGroup) {
  // The tool exits at once with status 0; its child keeps the output open.
  auto start = Clock::now();
  RunResult r = runProbe(probe("descendant", {"stay", "0"}), 1500ms);
  double took = secondsSince(start);
  // The probe prints the descendant's pid, which also shows that output read before the deadline
  // is kept. atoi gives 0 for empty output, and the assertion stops there because kill with pid 0
  // would hit the test's own group.
  pid_t descendant = std::atoi(r.output.c_str());
  ASSERT_GT(descendant, 0);

  EXPECT_TRUE(r.error);  // the output did not end before the deadline
  EXPECT_GE(took, 1.45);
  // Killing the group closes the last write end, so the call should not need the whole drain
  // allowance.
  EXPECT_LT(took, 1.5 + std::chrono::duration<double>(cfg::drainAfterKill).count());
  // Polls for about 1 s (100 times 10 ms), since the kill takes effect asynchronously. The
  // descendant is not this process's child and cannot be waited for; a zombie counts as dead
  // because somebody else has to reap it.
  for (int i = 0; i < 100 && processState(descendant) != 0 && processState(descendant) != 'Z'; ++i) {
    ::usleep(10000);
  }
  char state = processState(descendant);
  EXPECT_TRUE(state == 0 || state == 'Z') << "descendant still in state " << state;
  ::kill(descendant, SIGKILL);
}

TEST_F(Runner, DescendantThatLeftTheGroupCannotHoldTheCallPastTheDrainBound) {
  auto start = Clock::now();
  RunResult r = runProbe(probe("descendant", {"escape", "60000"}), 1s);
  double took = secondsSince(start);
  pid_t descendant = std::atoi(r.output.c_str());
  ASSERT_GT(descendant, 0);
  ::kill(descendant, SIGKILL);

  const double drain = std::chrono::duration<double>(cfg::drainAfterKill).count();
  EXPECT_TRUE(r.error);
  // The escaped process keeps the pipe open, so the drain runs to its bound: with a drain of 2 s
  // the call would take about 3 s, and 2.9 is accepted.
  EXPECT_GE(took, 1.0 + drain - 0.1);
  EXPECT_LT(took, 1.0 + drain + 3.0);
}

// This process's size in bytes, mappings of every kind (Linux).
[[maybe_unused]] long long mappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "VmSize:" has 7 characters, and the number after it is in kB. atoll skips the blanks and
    // stops at the unit, so "VmSize:   2048 kB" gives 2048 * 1024 = 2097152.
    if (line.rfind("VmSize:", 0) == 0) return std::atoll(line.c_str() + 7) * 1024;
  }
  return -1;
}

// Memory running out while the output is read: the exception leaves the
// call, and the tool does not outlive it, not even as a zombie.
TEST_F(Runner, AnExceptionWhileWaitingKillsAndReapsTheTool) {
#if defined(__APPLE__) || defined(VARNOK_ADDRESS_SANITIZED)
  GTEST_SKIP() << "needs an address-space limit that the system enforces and nothing else fills";
#else
  // The limit applies to the whole process, so it is set in a fork where running out of memory
  // cannot disturb the other tests.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Room for 16 MiB more: the output of 256 MiB cannot fit.
    const long long size = mappedBytes();
    const rlimit room{static_cast<rlim_t>(size + (16 << 20)), RLIM_INFINITY};
    if (size < 0 || ::setrlimit(RLIMIT_AS, &room) != 0) ::_exit(10);
    // Filled in by the callback once the tool has started. Still -1 after the exception, it means
    // that memory ran out before there was anything to kill.
    pid_t tool = -1;
    try {
      (void)run(probePath(), probe("stream", {std::to_string(256 << 20)}), [&](pid_t started) {
        tool = started;
        return Error{};
      });
      ::_exit(11);
    } catch (const std::bad_alloc&) {
    }
    if (tool <= 0) ::_exit(12);
    errno = 0;
    // WNOHANG would give 0 for a tool still running and its pid for a zombie. Failure with ECHILD
    // is the one result that shows it was already reaped; errno is cleared first so that an old
    // value cannot match.
    if (::waitpid(tool, nullptr, WNOHANG) != -1 || errno != ECHILD) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set; 11: no exception; 12: never started; 13: left unreaped";
#endif
}

// Only a program that ended by itself answered, whatever its status: one
// that never ran, or ended by a signal (its own crash, a kill, the deadline),
// said nothing.
TEST_F(Runner, OnlyAProgramThatEndedByItselfCountsAsAnswered) {
  struct Row {
    const char* what;
    std::function<void()> run;
    bool answered;
  } rows[] = {
      {"exit 0", [] { (void)runProbe(probe("exit", {"0", ""})); }, true},
      {"exit 4 (a refusal)", [] { (void)runProbe(probe("exit", {"4", "no"})); }, true},
      // (SIGABRT: a sanitizer's build of the probe handles SIGSEGV itself.)
      {"a crash", [] { (void)runProbe(probe("raise", {std::to_string(SIGABRT)})); }, false},
      {"killed", [] { (void)runProbe(probe("raise", {std::to_string(SIGKILL)})); }, false},
      {"past the deadline", [] { (void)runProbe(probe("say-sleep", {"", "30000"}), 200ms); }, false},
      {"never started", [] { (void)run("/nonexistent/varnok-tool", {}); }, false},
  };
  for (const Row& row : rows) {
    // The counter is shared by the whole process and earlier runs have moved it, so each row
    // compares it with its own starting value.
    const std::uint64_t before = unansweredRuns();
    row.run();
    EXPECT_EQ(unansweredRuns() == before, row.answered) << row.what;
  }
}

TEST_F(Runner, NoZombieIsLeftOnAnyWayOut) {
  runProbe(probe("exit", {"0", ""}));
  run("/nonexistent/varnok-tool", {});
  runProbe(probe("raise", {"9"}));
  runProbe(probe("say-sleep", {"", "30000"}), 200ms);
  feedProbe(probe("close-out", {"30000"}), pattern(1 << 20), 200ms);
  errno = 0;
  // With -1 this asks about any child. ECHILD means there is none, running or dead, so a child
  // left behind by an earlier test in the same process would fail here too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace varnok

VARNOK_PROBE_MAIN

#include "system/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/runner.h"
#include "system/runner_probe.h"

namespace varnok {
namespace {

// Reads what a forked child wrote into the report pipe, then reaps the child.
std::string collectReport(int report[2], pid_t pid) {
  ::close(report[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

using namespace std::chrono_literals;
using test::probe;
using test::probePath;

struct Spawned {
  std::string output;
  Error error;   // start failure
  int status = -1;
};

// spawn with its output collected; the child may not read its input.
Spawned spawnProbe(std::vector<std::string> args, std::vector<std::string> env, bool ownGroup) {
  Spawned out;
  Fd readEnd, writeEnd;
  Result<Fd> null = platform::openCloexec("/dev/null", O_RDONLY);
  EXPECT_FALSE(platform::makePipe(readEnd, writeEnd));
  platform::SpawnRequest request;
  request.path = probePath();
  request.argv = {probePath()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = std::move(env);
  request.stdinFd = null.value.get();
  request.stdoutFd = writeEnd.get();
  request.stderrFd = writeEnd.get();
  request.ownProcessGroup = ownGroup;
  Result<pid_t> pid = platform::spawn(request);
  writeEnd.reset();
  if ((out.error = pid.error)) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) out.output.append(buf, static_cast<std::size_t>(n));
  out.status = platform::waitChild(pid.value).value;
  return out;
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndNoneBlocked) {
  // Ignored signals and the signal mask survive exec unless spawn resets them.
  platform::ignoreSigpipe();
  struct sigaction ignore {}, oldTerm {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &oldTerm);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  Spawned own = spawnProbe(probe("signals"), {}, true);
  Spawned shared = spawnProbe(probe("signals"), {}, false);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  EXPECT_EQ(own.output, "pipe=default term=default usr1=unblocked group=own");
  EXPECT_EQ(shared.output, "pipe=default term=default usr1=unblocked group=parent's");
}

// The helper may lead the foreground group of a terminal and ignore its
// quit and suspend keys. A child that is still in that group when a key comes
// must neither stop before its exec (the spawn would wait for ever) nor end.
TEST(Spawn, TerminalSignalsToTheParentsGroupNeitherStopNorEndAChildBeingStarted) {
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    for (int signal : {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(signal, SIG_IGN);
    std::atomic<bool> done{false};
    std::thread keys([&] {
      const pid_t group = ::getpgrp();
      for (int n = 0; !done; ++n) ::kill(-group, n % 2 ? SIGQUIT : SIGTSTP);
    });
    int failed = 0;
    for (int n = 0; n < 200; ++n) {
      Spawned ran = spawnProbe(probe("exit", {"0"}), {}, true);
      if (ran.error || ran.status != 0) ++failed;
    }
    done = true;
    keys.join();
    ::_exit(failed == 0 ? 0 : 1);
  }
  // A child stopped before its exec leaves the leader waiting for ever.
  int status = 0;
  pid_t reaped = 0;
  for (int n = 0; n < 1200 && (reaped = ::waitpid(leader, &status, WNOHANG)) == 0; ++n) {
    std::this_thread::sleep_for(50ms);
  }
  if (reaped == 0) {
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, &status, 0);
    ADD_FAILURE() << "a spawn never returned";
    return;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child stopped or ended: status " << status;
}

TEST(Spawn, EnvironmentIsExactlyTheOneGivenNeverTheHelpersOwn) {
  ::setenv("VARNOK_TEST_MARK", "inherited", 1);
  const std::vector<std::string> given = {"PATH=/usr/bin:/bin", "ONE=two words", "EMPTY="};

  Spawned exact = spawnProbe(probe("env"), given, true);
  std::string expected;
  for (const std::string& e : given) expected += e + '\0';
  EXPECT_EQ(exact.output, expected);

  Spawned none = spawnProbe(probe("env"), {}, true);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.output, "");
  ::unsetenv("VARNOK_TEST_MARK");
}

TEST(Spawn, RefusesAnythingButAnAbsolutePath) {
  // A bare name would otherwise be looked up nowhere or relative to the
  // working directory; it must not run at all.
  const std::vector<std::string> paths = {"", "true", "bin/true", "./true"};
  for (const std::string& path : paths) {
    platform::SpawnRequest request;
    request.path = path;
    request.argv = {path};
    request.stdinFd = request.stdoutFd = request.stderrFd = 2;
    Result<pid_t> r = platform::spawn(request);
    EXPECT_EQ(r.error.sysErrno, EINVAL) << '"' << path << '"';
  }
}

TEST(Spawn, WorksWhenTheHelperStartedWithItsStandardDescriptorsClosed) {
  // Then the runner's own pipes land on 0 to 2 and the file actions must not
  // overwrite one with another. Checked in a fork, reported through a pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(report[0]);
    ::close(0);
    ::close(1);
    ::close(2);
    RunResult plain = runUntil(probePath(), probe("both", {"2"}), nullptr, Deadline::in(10s));
    std::string_view in = "fed text";
    RunResult fed = runUntil(probePath(), probe("cat"), &in, Deadline::in(10s));
    std::string text = plain.output + "|" + plain.error.text + "|" + fed.output + "|" + fed.error.text;
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  std::string got = collectReport(report, pid);
  EXPECT_EQ(got, "out 0\nerr 0\nout 1\nerr 1\n||fed text|");
}

TEST(Spawn, SourcesAmongTheStandardDescriptorsAreNotOverwritten) {
  // The output source sits on 0 and the input source on 1: dup2 onto 0 first
  // would overwrite the output before it is copied to 1 and 2.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(report[1], 0);
    ::dup2(null, 1);
    ::close(null);
    ::close(report[0]);
    ::close(report[1]);
    platform::SpawnRequest request;
    request.path = probePath();
    request.argv = {probePath(), "--probe", "both", "1"};
    request.stdinFd = 1;
    request.stdoutFd = 0;
    request.stderrFd = 0;
    Result<pid_t> child = platform::spawn(request);
    if (child.error) ::_exit(1);
    [[maybe_unused]] auto waited = platform::waitChild(child.value);
    ::_exit(0);
  }
  std::string got = collectReport(report, pid);
  EXPECT_EQ(got, "out 0\nerr 0\n");
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string markerPath() {
  char pattern[] = "/tmp/varnok-admit-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern), nullptr);
  return std::string(pattern) + "/ran";
}

TEST(Spawn, TheProgramRunsOnlyOnceAdmitted) {
  const std::string marker = markerPath();
  platform::SpawnRequest request;
  request.path = probePath();
  request.argv = {probePath(), "--probe", "touch", marker};
  request.stdinPath = "/dev/null";
  request.stdoutFd = request.stderrFd = 2;
  bool admitted = false;
  request.admit = [&](pid_t pid) -> Error {
    // The process exists and can be named, but has run nothing yet.
    EXPECT_FALSE(platform::processStartTime(pid).error);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(exists(marker));
    admitted = true;
    return {};
  };
  Result<pid_t> ran = platform::spawn(request);
  ASSERT_FALSE(ran.error) << ran.error.text;
  EXPECT_TRUE(admitted);
  EXPECT_FALSE(platform::waitChild(ran.value).error);
  EXPECT_TRUE(exists(marker));

  // Refused: the program never runs, the error is the admission's, and the
  // process is already reaped.
  ::unlink(marker.c_str());
  pid_t refusedPid = -1;
  request.admit = [&](pid_t pid) -> Error {
    refusedPid = pid;
    return fixedError("NOT_RECORDED");
  };
  Result<pid_t> refused = platform::spawn(request);
  EXPECT_EQ(refused.error.text, "NOT_RECORDED");
  EXPECT_FALSE(exists(marker));
  errno = 0;
  EXPECT_EQ(::waitpid(refusedPid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // A program that cannot be executed fails the spawn after its admission.
  request.path = "/nonexistent/varnok-program";
  request.argv = {request.path};
  request.admit = [](pid_t) -> Error { return {}; };
  Result<pid_t> missing = platform::spawn(request);
  EXPECT_EQ(missing.error.sysErrno, ENOENT);
  ::rmdir(marker.substr(0, marker.rfind('/')).c_str());
}

// An admission that throws (the journal's record ran out of memory) leaves
// no process behind, and the next start, on the same thread, runs as usual.
TEST(Spawn, AnAdmissionThatThrowsLeavesNothingRunningAndTheNextStartWorks) {
  const std::string marker = markerPath();
  platform::SpawnRequest request;
  request.path = probePath();
  request.argv = {probePath(), "--probe", "touch", marker};
  request.stdinPath = "/dev/null";
  request.stdoutFd = request.stderrFd = 2;
  pid_t thrownAt = -1;
  request.admit = [&](pid_t pid) -> Error {
    thrownAt = pid;
    throw std::bad_alloc();
  };
  EXPECT_THROW((void)platform::spawn(request), std::bad_alloc);
  ASSERT_GT(thrownAt, 0);
  errno = 0;
  EXPECT_EQ(::waitpid(thrownAt, nullptr, WNOHANG), -1);  // ended and reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(exists(marker));

  request.admit = [](pid_t) -> Error { return {}; };
  Result<pid_t> ran = platform::spawn(request);
  ASSERT_FALSE(ran.error) << ran.error.text;
  EXPECT_FALSE(platform::waitChild(ran.value).error);
  EXPECT_TRUE(exists(marker));
  ::unlink(marker.c_str());
  ::rmdir(marker.substr(0, marker.rfind('/')).c_str());
}

// Whatever fails between the start and the program is the spawn's error,
// with its errno, and nothing runs: a descriptor that is not open, given as a
// stream or passed on.
TEST(Spawn, ADescriptorThatIsNotOpenFailsTheSpawnWithNothingRun) {
  const std::string marker = markerPath();
  // High enough that the spawn's own descriptors do not take its number.
  const int closed = 900;
  ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
  for (bool asStream : {true, false}) {
    SCOPED_TRACE(asStream ? "as a stream" : "passed on");
    platform::SpawnRequest request;
    request.path = probePath();
    request.argv = {probePath(), "--probe", "touch", marker};
    request.stdinPath = "/dev/null";
    request.stdoutFd = asStream ? closed : 2;
    request.stderrFd = 2;
    if (!asStream) request.passOn = {{closed, 5}};
    pid_t admitted = -1;
    request.admit = [&](pid_t pid) -> Error {
      admitted = pid;
      return {};
    };
    Result<pid_t> ran = platform::spawn(request);
    EXPECT_EQ(ran.error.sysErrno, EBADF);
    EXPECT_FALSE(exists(marker));
    if (admitted > 0) {
      errno = 0;
      EXPECT_EQ(::waitpid(admitted, nullptr, WNOHANG), -1);  // already reaped
      EXPECT_EQ(errno, ECHILD);
    }
  }
  ::rmdir(marker.substr(0, marker.rfind('/')).c_str());
}

TEST(Spawn, AParentThatDiesBeforeAdmittingLeavesNothingRunning) {
  const std::string marker = markerPath();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    platform::SpawnRequest request;
    request.path = probePath();
    request.argv = {probePath(), "--probe", "touch", marker};
    request.stdinPath = "/dev/null";
    request.stdoutFd = request.stderrFd = 2;
    request.admit = [&](pid_t pid) -> Error {
      (void)!::write(report[1], &pid, sizeof pid);
      ::_exit(0);  // dies holding the decision
    };
    (void)platform::spawn(request);
    ::_exit(1);
  }
  ::close(report[1]);
  pid_t orphan = -1;
  ASSERT_EQ(::read(report[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(report[0]);
  ::waitpid(parent, nullptr, 0);
  // The orphan ends on its own, without running the program.
  for (int n = 0; n < 500 && !platform::processStartTime(orphan).error; ++n) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(platform::processStartTime(orphan).error);
  EXPECT_FALSE(exists(marker));
  ::rmdir(marker.substr(0, marker.rfind('/')).c_str());
}

// A start in a fork of a process that has started tools before (the session
// forks its watchdog) runs its program: the child names the fork as its parent.
TEST(Spawn, AForkOfAProcessThatStartedToolsStartsItsOwn) {
  platform::SpawnRequest request;
  request.path = "/bin/true";
  request.argv = {"/bin/true"};
  request.stdinPath = "/dev/null";
  request.admit = [](pid_t) -> Error { return {}; };
  Result<pid_t> before = platform::spawn(request);
  ASSERT_FALSE(before.error) << before.error.text;
  ASSERT_FALSE(platform::waitChild(before.value).error);

  pid_t fork = ::fork();
  ASSERT_GE(fork, 0);
  if (fork == 0) {
    Result<pid_t> ran = platform::spawn(request);
    if (ran.error) ::_exit(2);
    Result<int> status = platform::waitChild(ran.value);
    ::_exit(!status.error && WIFEXITED(status.value) && WEXITSTATUS(status.value) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(fork, &status, 0), fork);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Descriptors, EveryDescriptorTheHelperOpensIsCloseOnExec) {
  Fd readEnd, writeEnd;
  ASSERT_FALSE(platform::makePipe(readEnd, writeEnd));
  Result<Fd> file = platform::openCloexec("/dev/null", O_RDONLY);
  Result<Fd> socket = platform::unixStreamSocket();
  ASSERT_FALSE(file.error);
  ASSERT_FALSE(socket.error);
  for (int fd : {readEnd.get(), writeEnd.get(), file.value.get(), socket.value.get()}) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  }
  EXPECT_NE(::fcntl(socket.value.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(WriteNoSigpipe, GoneReaderGivesEpipeWithoutSignal) {
  // SIGPIPE at its default action, in a fork: a signal would end the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    Fd readEnd, writeEnd;
    if (platform::makePipe(readEnd, writeEnd)) ::_exit(2);
    readEnd.reset();
    Result<std::size_t> first = platform::writeNoSigpipe(writeEnd.get(), "x", 1);
    Result<std::size_t> second = platform::writeNoSigpipe(writeEnd.get(), "x", 1);
    ::_exit(first.error.sysErrno == EPIPE && second.error.sysErrno == EPIPE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A probe with all three streams on /dev/null, as a started tool.
pid_t startQuietProbe(const std::vector<std::string>& args) {
  Result<Fd> null = platform::openCloexec("/dev/null", O_RDWR);
  EXPECT_FALSE(null.error);
  platform::SpawnRequest request;
  request.path = probePath();
  request.argv = {probePath()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.stdinFd = request.stdoutFd = request.stderrFd = null.value.get();
  Result<pid_t> pid = platform::spawn(request);
  EXPECT_FALSE(pid.error) << pid.error.text;
  return pid.value;
}

TEST(WaitChildUntil, GivesTheStatusOfAChildThatEndedBeforeTheWatchBegan) {
  // The common case in the runner: the end of the output arrives first, and
  // the child is then already gone. macOS refuses an exit watch on such a
  // child with ESRCH, reported inside the returned event rather than by
  // kevent itself; a Linux process descriptor is readable from the start.
  // Either way the status is there at once, even with no time left to wait.
  struct Case {
    std::vector<std::string> args;
    int exitStatus;  // -1: the signal SIGTERM
  };
  const Case cases[] = {
      {probe("exit", {"0", ""}), 0},
      {probe("exit", {"7", ""}), 7},
      {probe("raise", {"15"}), -1},
  };
  for (const Case& c : cases) {
    pid_t pid = startQuietProbe(c.args);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // ended, not collected
    Result<int> status = platform::waitChildUntil(pid, Deadline::in(std::chrono::seconds(0)));
    ASSERT_FALSE(status.error) << status.error.text;
    ASSERT_NE(status.value, -1) << c.args[1];
    if (c.exitStatus == -1) {
      EXPECT_TRUE(WIFSIGNALED(status.value) && WTERMSIG(status.value) == SIGTERM) << c.args[1];
    } else {
      EXPECT_TRUE(WIFEXITED(status.value) && WEXITSTATUS(status.value) == c.exitStatus) << c.args[1];
    }
  }
}

TEST(WaitChildUntil, WakesOnTheExitAndStopsAtTheDeadline) {
  // Woken by the exit itself, long before the deadline (generous bound).
  auto start = std::chrono::steady_clock::now();
  pid_t quick = startQuietProbe(probe("say-sleep", {"", "100"}));
  Result<int> ended = platform::waitChildUntil(quick, Deadline::in(60s));
  ASSERT_FALSE(ended.error) << ended.error.text;
  EXPECT_TRUE(WIFEXITED(ended.value) && WEXITSTATUS(ended.value) == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  pid_t slow = startQuietProbe(probe("say-sleep", {"", "30000"}));
  Result<int> running = platform::waitChildUntil(slow, Deadline::in(100ms));
  EXPECT_FALSE(running.error) << running.error.text;
  EXPECT_EQ(running.value, -1);
  ::kill(slow, SIGKILL);
  EXPECT_FALSE(platform::waitChild(slow).error);
}

// A listening Unix-domain socket in a directory of its own, reachable by
// every user.
struct Listener {
  std::string dir;
  std::string path;
  Fd fd;

  Listener() {
    char pattern[] = "/tmp/varnok-peer-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    ::chmod(dir.c_str(), 0755);
    path = dir + "/socket";
    sockaddr_un address = this->address();
    fd.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    ::chmod(path.c_str(), 0777);
  }
  ~Listener() {
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
  }
};

TEST(PeerUid, IsTheEffectiveUidOfTheProcessThatConnected) {
  // Another user where this test may switch (as root), else this one.
  const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();
  Listener listener;
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(done[1]);
    if (other != ::geteuid() && (::setgid(65534) != 0 || ::setuid(other) != 0)) ::_exit(1);
    Result<Fd> client = platform::unixStreamSocket();
    sockaddr_un address = listener.address();
    if (client.error ||
        ::connect(client.value.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(2);
    }
    char c;
    (void)!::read(done[0], &c, 1);  // stays connected until the parent has looked
    ::_exit(0);
  }
  ::close(done[0]);
  Fd accepted(::accept(listener.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  Result<uid_t> uid = platform::peerUid(accepted.get());
  ::close(done[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(uid.error) << uid.error.text;
  EXPECT_EQ(uid.value, other);
}

TEST(PeerUid, RefusesWhatIsNotAConnectedSocket) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  Result<Fd> unconnected = platform::unixStreamSocket();
  ASSERT_FALSE(unconnected.error);
  for (int fd : {readEnd.get(), unconnected.value.get(), -1}) {
    EXPECT_TRUE(platform::peerUid(fd).error) << fd;
  }
}

TEST(SyncToDisk, WritesAFileOutAndRefusesABadDescriptor) {
  char path[] = "/tmp/varnok-sync-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  ASSERT_EQ(::write(file.get(), "journal\n", 8), 8);
  EXPECT_FALSE(platform::syncToDisk(file.get()));

  Error closed = platform::syncToDisk(-1);
  EXPECT_TRUE(closed);
  EXPECT_EQ(closed.sysErrno, EBADF);
}

TEST(ProcessStartTime, NamesALiveProcessAndNotAZombie) {
  auto self = platform::processStartTime(::getpid());
  ASSERT_FALSE(self.error);
  EXPECT_EQ(platform::processStartTime(::getpid()).value, self.value);

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto running = platform::processStartTime(child);
  EXPECT_FALSE(running.error);
  EXPECT_GE(running.value, self.value);

  // Its exit is announced before it is collected, and then it counts as gone.
  auto watch = platform::watchChildExit(child);
  ASSERT_FALSE(watch.error);
  pollfd before{watch.value.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&before, 1, 0), 0);
  ::kill(child, SIGKILL);
  pollfd after{watch.value.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&after, 1, 10000), 1);
  EXPECT_TRUE(platform::processStartTime(child).error);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(platform::processStartTime(child).error);
  EXPECT_TRUE(platform::processStartTime(0).error);
}

#ifdef __linux__
// The start time of a child waiting to be admitted comes from the boot clock
// read around its creation when that clock stayed within one tick; it must be
// exactly what /proc shows, at every start.
TEST(ProcessStartTime, AChildBeingAdmittedIsNamedAsTheSystemNamesIt) {
  auto procStart = [](pid_t pid) -> std::uint64_t {
    std::string text;
    {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::getline(stat, text);
    }
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i) fields >> field;  // the state is the first, the start time the 20th
    return std::stoull(field);
  };
  platform::SpawnRequest request;
  request.path = "/bin/true";
  request.argv = {"/bin/true"};
  request.stdinPath = "/dev/null";
  int mismatches = 0;
  request.admit = [&](pid_t pid) -> Error {
    Result<std::uint64_t> known = platform::processStartTime(pid);
    if (known.error || known.value != procStart(pid)) ++mismatches;
    return {};
  };
  for (int i = 0; i < 400; ++i) {
    Result<pid_t> ran = platform::spawn(request);
    ASSERT_FALSE(ran.error) << ran.error.text;
    ASSERT_FALSE(platform::waitChild(ran.value).error);
  }
  EXPECT_EQ(mismatches, 0);
}
#endif

TEST(ProcessStartTime, AProcessReapedWhileItIsReadIsGoneNotAnException) {
  // The file can go between the open and the read of /proc/<pid>/stat (ESRCH).
  // A watchdog waiting for an engine to end reads it just then, over and over.
  int seenRunning = 0;
  for (int round = 0; round < 300; ++round) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    std::thread reaper([child] {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      ::waitpid(child, nullptr, 0);
    });
    for (int look = 0; look < 2000; ++look) {
      Result<std::uint64_t> start;
      ASSERT_NO_THROW(start = platform::processStartTime(child));
      if (start.error) break;
      ++seenRunning;
    }
    reaper.join();
  }
  EXPECT_GT(seenRunning, 0);
}

TEST(CloseDescriptorsExcept, AForkedChildKeepsOnlyWhatItNamed) {
  Fd keptRead, keptWrite, otherRead, otherWrite;
  ASSERT_FALSE(platform::makePipe(keptRead, keptWrite));
  ASSERT_FALSE(platform::makePipe(otherRead, otherWrite));
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    platform::closeDescriptorsExcept({report[1], keptWrite.get()});
    std::string open;
    for (int fd = 3; fd < 256; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) open += std::to_string(fd) + " ";
    }
    (void)!::write(report[1], open.data(), open.size());
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const std::string expected = std::to_string(std::min(report[1], keptWrite.get())) + " " +
                               std::to_string(std::max(report[1], keptWrite.get())) + " ";
  EXPECT_EQ(collectReport(report, child), expected);
}

}  // namespace
}  // namespace varnok

VARNOK_PROBE_MAIN

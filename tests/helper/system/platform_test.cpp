#include "system/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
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
Spawned spawnProbe(std::vector<std::string> args, const std::vector<std::string>* env, bool ownGroup) {
  Spawned out;
  Fd readEnd, writeEnd;
  Result<Fd> null = platform::openCloexec("/dev/null", O_RDONLY);
  EXPECT_FALSE(platform::makePipe(readEnd, writeEnd));
  platform::SpawnRequest request;
  request.path = probePath();
  request.argv = {probePath()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = env;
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

  Spawned own = spawnProbe(probe("signals"), nullptr, true);
  Spawned shared = spawnProbe(probe("signals"), nullptr, false);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  EXPECT_EQ(own.output, "pipe=default term=default usr1=unblocked group=own");
  EXPECT_EQ(shared.output, "pipe=default term=default usr1=unblocked group=parent's");
}

TEST(Spawn, EnvironmentIsExactlyTheOneGivenOrTheHelpersOwn) {
  ::setenv("VARNOK_TEST_MARK", "inherited", 1);
  const std::vector<std::string> given = {"PATH=/usr/bin:/bin", "ONE=two words", "EMPTY="};

  Spawned exact = spawnProbe(probe("env"), &given, true);
  std::string expected;
  for (const std::string& e : given) expected += e + '\0';
  EXPECT_EQ(exact.output, expected);

  Spawned inherited = spawnProbe(probe("env"), nullptr, true);
  EXPECT_NE(inherited.output.find(std::string("VARNOK_TEST_MARK=inherited") + '\0'), std::string::npos);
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

}  // namespace
}  // namespace varnok

VARNOK_PROBE_MAIN

// Starting, feeding and reaping children the way the client, the tests and the
// benchmarks do.
#include "support/child.h"
#include "support/wait_status.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using varnok::support::ChildCommand;
using varnok::support::Stream;

ChildCommand shell(const std::string& script) {
  ChildCommand cmd;
  cmd.argv = {"/bin/sh", "-c", script};
  cmd.in = Stream::pipe;
  cmd.out = cmd.err = Stream::pipe;
  return cmd;
}

TEST(Child, FeedsInputAndReadsOutputAndStatus) {
  struct Case {
    const char* script;
    const char* input;
    const char* output;
    int code;
  } cases[] = {
      {"cat", "line one\nline two\n", "line one\nline two\n", 0},
      {"echo out; echo err >&2; exit 3", "", "out\nerr\n", 3},
      {"kill -KILL $$", "", "", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    auto run = varnok::support::runToEnd(shell(c.script), c.input);
    EXPECT_EQ(run.output, c.output) << c.script;
    EXPECT_EQ(varnok::support::exitCode(run.status), c.code) << c.script;
    EXPECT_EQ(run.error, "") << c.script;
  }
}

TEST(Child, AMissingProgramIsNotStartedRatherThanExited) {
  ChildCommand cmd;
  cmd.argv = {"/nonexistent/program"};
  auto run = varnok::support::runToEnd(cmd);
  EXPECT_EQ(run.status, -1);
  EXPECT_NE(run.error.find("/nonexistent/program"), std::string::npos) << run.error;
}

// A descriptor passed on reaches the child under the number asked for, also
// when that is its own number (a dup2 onto itself keeps close-on-exec on some
// systems); nothing else does, not even a descriptor without close-on-exec.
TEST(Child, PassesOnTheNamedDescriptorAndNothingElse) {
  int own = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(own, 3);
  for (int target : {own, 9}) {
    const std::string o = std::to_string(own), t = std::to_string(target);
    ChildCommand cmd = shell("[ -e /dev/fd/" + t + " ] && echo open " + t + "; [ " + t + " = " + o + " ] || [ ! -e /dev/fd/" +
                           o + " ] || echo leaked " + o);
    cmd.passOn = {{own, target}};
    auto run = varnok::support::runToEnd(cmd);
    EXPECT_EQ(run.output, "open " + t + "\n");
  }
  ::close(own);
}

TEST(Child, WaitForGivesUpWhileTheChildRunsAndReapsItOnceEnded) {
  ChildCommand cmd = shell("read line; exit 7");
  auto child = varnok::support::spawn(cmd);
  ASSERT_GT(child.pid, 0) << child.error;
  EXPECT_FALSE(varnok::support::waitFor(child.pid, 0ms));
  EXPECT_FALSE(varnok::support::waitFor(child.pid, 50ms));
  child.input.reset();  // end of input: the child exits
  auto status = varnok::support::waitFor(child.pid, 60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(varnok::support::exitCode(*status), 7);
  EXPECT_EQ(::kill(child.pid, 0), -1) << "not reaped";
}

TEST(Child, StartsInItsOwnGroupWithDefaultSignals) {
  // SIGTERM ignored here must not stay ignored in the child.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &previous);
  ChildCommand cmd = shell("[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo leader; kill -TERM $$; sleep 5");
  auto run = varnok::support::runToEnd(cmd);
  ::sigaction(SIGTERM, &previous, nullptr);
  EXPECT_EQ(run.output, "leader\n");
  EXPECT_EQ(varnok::support::exitCode(run.status), 128 + SIGTERM);
}

TEST(WaitStatus, DescribesExitsAndSignals) {
  auto exited = varnok::support::runToEnd(shell("exit 2"));
  auto killed = varnok::support::runToEnd(shell("kill -KILL $$"));
  EXPECT_EQ(varnok::support::describeWaitStatus(exited.status), "exit status 2");
  EXPECT_EQ(varnok::support::describeWaitStatus(killed.status).rfind("killed by signal 9", 0), 0u)
      << varnok::support::describeWaitStatus(killed.status);
}

}  // namespace

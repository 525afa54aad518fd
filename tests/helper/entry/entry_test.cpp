/*
 * Checks which status helperMain returns for each kind of start, and how far it gets first. Fakes
 * turns a list of strings into argv and hands over callbacks that record into Calls, so a test can
 * compare the status with the steps reached. Status 2 refuses the arguments or the user, 3 reports
 * a path that failed the trust check, and 0 or 1 is the outcome of serving or recovering. Tests
 * that need root are skipped without it, and those about an ordinary user give root up in a fork.
 * The Program tests start the built binary instead.
 */
#include "entry/entry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "build_config.h"
#include "system/runner.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;

// Well formed: 64 lowercase hex digits. The malformed tokens below are mostly this one with a
// single rule broken.
const std::string goodToken(64, 'a');
const std::string helperBinary = VARNOK_TEST_BIN_DIR "/helper/varnok-desktop-helper";

// What helperMain did besides returning: the paths it asked about and the
// arguments serve got.
struct Calls {
  std::vector<std::string> trusted;
  std::vector<std::string> served;
  int recovered = 0;
};

struct Fakes {
  Calls calls;
  std::string untrusted;  // the path that fails; empty: all pass
  Error serveError;
  int recoverStatus = 0;
  uid_t launching = 0;  // the real user id the helper was started with

  // Takes the strings by value because argv points into them: they must be writable and outlive
  // the helperMain call. The closing null pointer is not counted in argc, so an empty list gives
  // argc 0 with argv[0] null.
  int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return helperMain(
        static_cast<int>(args.size()), argv.data(), launching,
        [this](const std::string& socket, const std::string& token) {
          calls.served = {socket, token};
          return serveError;
        },
        [this](std::string_view path) {
          // Recorded before the verdict, so a path that fails is itself the last entry of the
          // list.
          calls.trusted.emplace_back(path);
          return path != untrusted;
        },
        [this] {
          ++calls.recovered;
          return recoverStatus;
        });
  }
};

bool runningAsRoot() { return ::geteuid() == 0; }

// In a fork that gave up root (uid and gid 65534), run `body` and return its
// exit status; 200 when privileges could not be dropped.
template <class Body>
int asNobody(Body body) {
  // Root given up with setuid cannot be regained, so it happens in a child and the test process
  // keeps its own ids.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups and gid go first: once setuid has succeeded, the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status is at most 255, so 300 cannot be confused with one and marks a child that a
  // signal ended.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 300;
}

TEST(Entry, WrongArgumentCountIsStatusTwoBeforeAnythingElse) {
  const std::vector<std::vector<std::string>> rows = {
      {"helper"},
      {"helper", "/tmp/sock"},
      {"helper", "/tmp/sock", goodToken, "extra"},
      {},
  };
  for (const auto& row : rows) {
    Fakes f;
    EXPECT_EQ(f.run(row), 2) << row.size() << " elements";
    EXPECT_TRUE(f.calls.trusted.empty());
    EXPECT_TRUE(f.calls.served.empty());
  }
}

TEST(Entry, NotRootIsStatusTwoAndTheInstallationIsNotExamined) {
  if (!runningAsRoot()) {
    Fakes f;
    EXPECT_EQ(f.run({"helper", "/tmp/sock", goodToken}), 2);
    EXPECT_TRUE(f.calls.trusted.empty());
    return;
  }
  // An expectation that failed in the child would not reach the parent's results, so the recorded
  // calls are folded into the exit status: 100 if a path was examined or serve ran.
  int status = asNobody([] {
    Fakes f;
    int code = f.run({"helper", "/tmp/sock", goodToken});
    return f.calls.trusted.empty() && f.calls.served.empty() ? code : 100;
  });
  EXPECT_EQ(status, 2);
}

TEST(Entry, MalformedTokenIsStatusTwo) {
  if (!runningAsRoot()) GTEST_SKIP() << "the token is looked at only for root";
  // Length alone does not decide: a space or "g" beside 63 good characters makes 64 and must still
  // be refused for its content, as must an upper-case "A".
  const std::string tokens[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "A",
      goodToken + "\n",
      " " + std::string(63, 'a'),
      std::string(63, 'a') + " ",
      std::string(63, 'a') + "g",
      "",
  };
  for (const std::string& token : tokens) {
    Fakes f;
    EXPECT_EQ(f.run({"helper", "/tmp/sock", token}), 2) << '"' << token << '"';
    EXPECT_TRUE(f.calls.trusted.empty());
  }
  // 16 + 48 = 64 characters that use each of the sixteen hex digits, so the accepted alphabet is
  // covered too.
  Fakes digits;
  EXPECT_EQ(digits.run({"helper", "/tmp/sock", "0123456789abcdef" + std::string(48, 'f')}), 0);
}

TEST(Entry, FirstUntrustedPathIsStatusThreeAndLaterOnesAreNotExamined) {
  if (!runningAsRoot()) GTEST_SKIP() << "trust is looked at only for root";
  const std::vector<std::string> order = {cfg::installDir, cfg::controlTool, cfg::engine};
  for (std::size_t failing = 0; failing < order.size(); ++failing) {
    Fakes f;
    f.untrusted = order[failing];
    EXPECT_EQ(f.run({"helper", "/tmp/sock", goodToken}), 3) << order[failing];
    // With failing = 1 the expected list is the first two paths: installDir passed, controlTool
    // failed, and engine was not asked about.
    EXPECT_EQ(f.calls.trusted, std::vector<std::string>(order.begin(), order.begin() + failing + 1));
    EXPECT_TRUE(f.calls.served.empty());
  }
}

TEST(Entry, ServeOutcomeIsTheStatusAndGetsBothArgumentsUnchanged) {
  if (!runningAsRoot()) GTEST_SKIP() << "serve runs only for root";
  struct Row {
    Error serveError;
    int status;
  };
  // An empty Error means success and gives 0; either kind of error gives 1, whatever its text.
  const Row rows[] = {{{}, 0}, {fixedError("REQUEST"), 1}, {systemError("connect", ECONNREFUSED), 1}};
  for (const Row& row : rows) {
    Fakes f;
    f.serveError = row.serveError;
    EXPECT_EQ(f.run({"helper", "/tmp/a socket path", goodToken}), row.status);
    EXPECT_EQ(f.calls.trusted, (std::vector<std::string>{cfg::installDir, cfg::controlTool, cfg::engine}));
    EXPECT_EQ(f.calls.served, (std::vector<std::string>{"/tmp/a socket path", goodToken}));
  }
}

TEST(Entry, TheRecoveryAtBootIsTheOneArgumentRecoverForRootOnly) {
  if (!runningAsRoot()) GTEST_SKIP() << "the recovery runs only for root";
  // The recovery's status is returned as it is, while serve's Error is first turned into 0 or 1.
  for (int status : {0, 1}) {
    Fakes f;
    f.recoverStatus = status;
    EXPECT_EQ(f.run({"helper", "--recover"}), status);
    EXPECT_EQ(f.calls.recovered, 1);
    // It runs no engine: the install directory is all it needs to trust.
    EXPECT_EQ(f.calls.trusted, std::vector<std::string>{cfg::installDir});
    EXPECT_TRUE(f.calls.served.empty());
  }
  Fakes untrusted;
  untrusted.untrusted = cfg::installDir;
  EXPECT_EQ(untrusted.run({"helper", "--recover"}), 3);
  EXPECT_EQ(untrusted.calls.recovered, 0);
  // Four elements are too many, and the two-element rows show that the option must match exactly,
  // in case and without a trailing space.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"helper", "--recover", "x", "y"}, {"helper", "--Recover"}, {"helper", "--recover "}, {"helper", "recover"}}) {
    Fakes f;
    EXPECT_EQ(f.run(args), 2) << args[1];
    EXPECT_EQ(f.calls.recovered, 0);
  }
  EXPECT_EQ(asNobody([] {
              Fakes f;
              return f.run({"helper", "--recover"}) == 2 && f.calls.recovered == 0 ? 2 : 100;
            }),
            2);
}

// Root by a set-user-id launcher is not root: the repair is the system's to
// run. A session may be started that way.
TEST(Entry, TheRecoveryIsRefusedToAUserWhoseStartMadeTheHelperRoot) {
  if (!runningAsRoot()) GTEST_SKIP() << "the effective user must be root";
  Fakes user;
  // Only the launching id differs here; the effective user is still root, so the refusal must come
  // from this argument.
  user.launching = 65534;
  EXPECT_EQ(user.run({"helper", "--recover"}), 2);
  EXPECT_EQ(user.calls.recovered, 0);
  // Checked before the next run, because the same Fakes keeps collecting and a session does
  // examine paths.
  EXPECT_TRUE(user.calls.trusted.empty());
  EXPECT_EQ(user.run({"helper", "/tmp/sock", goodToken}), 0);
  EXPECT_EQ(user.calls.served, (std::vector<std::string>{"/tmp/sock", goodToken}));
}

// The default action is restored first, so an ignored SIGPIPE can only be helperMain's doing. It
// is read inside the serve callback, the moment at which it has to hold.
TEST(Entry, SessionRunsWithSigpipeIgnored) {
  if (!runningAsRoot()) GTEST_SKIP() << "serve runs only for root";
  ::signal(SIGPIPE, SIG_DFL);
  bool ignored = false;
  std::string a = "helper", b = "/tmp/sock", c = goodToken;
  char* argv[] = {a.data(), b.data(), c.data(), nullptr};
  helperMain(
      3, argv, 0,
      [&](const std::string&, const std::string&) {
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        ignored = now.sa_handler == SIG_IGN;
        return Error{};
      },
      [](std::string_view) { return true; });
  EXPECT_TRUE(ignored);
}

// The real program: rejections are silent, the status is all it says.
class Program : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (::access(helperBinary.c_str(), X_OK) != 0) GTEST_SKIP() << helperBinary << " not built";
  }
};

TEST_F(Program, BadArgumentsEndSilentlyWithStatusTwo) {
  // These rows leave out the program name that the Fakes rows carry first. They hold for any user,
  // since a start without root ends with 2 as well.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"/tmp/sock"},
      {"/tmp/sock", goodToken, "extra"},
      {"/tmp/sock", std::string(63, 'a')},
      {"/tmp/sock", goodToken + "\n"},
      {"/tmp/sock", std::string(63, 'a') + "A"},
  };
  for (const auto& args : rows) {
    RunResult r = runUntil(helperBinary, args, nullptr, Deadline::in(10s));
    EXPECT_EQ(r.error.text, "exit status 2") << args.size() << " arguments";
    EXPECT_EQ(r.output, "");
  }
}

TEST_F(Program, NotRootIsStatusTwo) {
  if (!runningAsRoot()) {
    RunResult r = runUntil(helperBinary, {"/tmp/sock", goodToken}, nullptr, Deadline::in(10s));
    EXPECT_EQ(r.error.text, "exit status 2");
    return;
  }
  // Reachable by uid 65534 only if every directory above the binary is.
  int status = asNobody([] {
    // access checks the real user id, which setuid changed along with the effective one. 201 stays
    // apart from 2, 100 and asNobody's own 200.
    if (::access(helperBinary.c_str(), X_OK) != 0) return 201;
    RunResult r = runUntil(helperBinary, {"/tmp/sock", goodToken}, nullptr, Deadline::in(10s));
    return r.error.text == "exit status 2" && r.output.empty() ? 2 : 100;
  });
  if (status == 201) GTEST_SKIP() << "build tree not reachable by uid 65534";
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace varnok

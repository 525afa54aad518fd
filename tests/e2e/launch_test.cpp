// The helper's start as its unprivileged caller makes it: whatever environment,
// signal state, user ids, limits, terminal, umask, working directory and
// descriptors it comes with, the session and every program it runs see the
// helper's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "support/proc_file.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"

extern char** environ;

namespace e2e {
namespace {

const uid_t launchingUser = 65534;

class Launching : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    before = snapshot();
  }
  HostSnapshot before;
};

// The test's own environment with what a caller could add to steer root-run
// programs: curl's configuration, the loader, the search path, the locale.
std::vector<std::string> pollutedEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto equals = entry.find('=');
    if (equals != std::string::npos) env[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  const std::map<std::string, std::string> caller = {
      {"CURL_HOME", "/tmp"},        {"HOME", "/tmp"},
      {"XDG_CONFIG_HOME", "/tmp"},  {"LD_PRELOAD", "/nonexistent/varnok-e2e.so"},
      {"LD_LIBRARY_PATH", "/nonexistent/varnok-e2e"}, {"DYLD_INSERT_LIBRARIES", "/nonexistent/varnok-e2e.dylib"},
      {"PATH", "/tmp"},             {"IFS", "/"},
      {"LANG", "de_DE.UTF-8"},      {"LC_ALL", "tr_TR.UTF-8"},
      {"https_proxy", "http://127.0.0.1:9"}, {"WG_TUN_NAME_FILE", "/tmp/varnok-e2e-name"},
  };
  for (const auto& [name, value] : caller) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

TEST_F(Launching, EveryProgramSeesOnlyItsFixedEnvironmentWhateverTheHelperGot) {
  Launch launch;
  launch.env = pollutedEnvironment();
  auto outcome = runSession(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}), launch);
  ASSERT_EQ(outcome.messages, concat(upToConnected, {cleanupStarted, disconnected})) << describe(outcome.messages);
  EXPECT_EQ(outcome.exitStatus, 0);

  auto lock = simmac::lockHost();
  std::set<std::string> seen;
  for (const auto& line : simmac::readLog()) {
    const std::string name = line.at("name");
    seen.insert(name);
    auto env = line.at("env").get<std::vector<std::string>>();
    if (name == "amneziawg-go") {
      ASSERT_EQ(env.size(), 3u);
      EXPECT_EQ(env[0], "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
      EXPECT_EQ(env[1].rfind("WG_TUN_NAME_FILE=" + systemRoot() + "/private/var/run/varnok-", 0), 0u) << env[1];
      EXPECT_EQ(env[2], "LOG_LEVEL=error");
    } else {
      EXPECT_EQ(env, std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"})
          << name << " " << line.at("args").dump();
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"amneziawg-go", "awg", "curl", "ifconfig", "networksetup", "route"}));
}

// One field of /proc/<pid>/status, without its name.
std::string statusField(pid_t pid, const std::string& field) {
  std::istringstream status(varnok::support::readProcFile(pid, "status").value_or(""));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":\t", 0) == 0) return line.substr(field.size() + 2);
  }
  return "";
}

// The device number of the process's controlling terminal; 0 for none.
long controllingTerminal(pid_t pid) {
  const std::string stat = varnok::support::readProcFile(pid, "stat").value_or("");
  // "pid (comm) state ppid pgrp session tty_nr ...": the terminal is the fifth after the ')'.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int n = 0; n < 5; ++n) fields >> field;
  return std::atol(field.c_str());
}

bool inMask(const std::string& hexMask, int signal) {
  return ((std::stoull(hexMask, nullptr, 16) >> (signal - 1)) & 1) != 0;
}

// errno of kill(pid, sig) sent by a process of `uid` (0 when it was delivered).
int killAs(uid_t uid, pid_t pid, int sig) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(250);
    ::_exit(::kill(pid, sig) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 251;
}

pid_t enginePid() {
  auto lock = simmac::lockHost();
  for (const auto& line : simmac::readLog()) {
    if (line.at("name") == "amneziawg-go") return line.at("pid").get<pid_t>();
  }
  return -1;
}

TEST_F(Launching, AnOddStartBehavesLikeANormalOneAndTheLaunchingUserCannotSignalIt) {
  Launch odd;
  odd.beforeExec = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, nullptr);  // children would vanish unwaited
    ::sigaction(SIGHUP, &ignore, nullptr);   // as under nohup
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::umask(0);
    (void)!::chdir("/tmp");
    ::close(2);
    // Started by a user through a set-user-id root program.
    if (::setreuid(launchingUser, 0) != 0) ::_exit(126);
  };
  odd.listener = launchingUser;
  HelperRun helper(std::nullopt, odd);
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}));
  ASSERT_EQ(helper.until(connected), upToConnected);

  // The process started and, as it led its process group, the child that
  // leads the session: both hold nothing of the caller's.
  const pid_t session = sessionOf(helper.pid());
  ASSERT_GT(session, 0);
  EXPECT_EQ(::getsid(session), session);
  for (const pid_t pid : {helper.pid(), session}) {
    SCOPED_TRACE(pid == session ? "the session's process" : "the process started");
    EXPECT_EQ(statusField(pid, "Uid"), "0\t0\t0\t0");
    EXPECT_EQ(statusField(pid, "Umask"), "0022");
    // At rest the helper blocks no signal (it holds them all back only for the
    // moment it starts a child, such as its network monitor just now).
    std::string blocked;
    for (int look = 0; look < 200 && (blocked = statusField(pid, "SigBlk")) != std::string(16, '0'); ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(blocked, std::string(16, '0'));
    EXPECT_FALSE(inMask(statusField(pid, "SigIgn"), SIGCHLD));
    EXPECT_FALSE(inMask(statusField(pid, "SigIgn"), SIGHUP));
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), "/dev/null");
  }

  // The user who started it can stop neither the helper nor its engine.
  const pid_t engine = enginePid();
  ASSERT_GT(engine, 0);
  EXPECT_EQ(killAs(launchingUser, helper.pid(), SIGTERM), EPERM);
  EXPECT_EQ(killAs(launchingUser, session, SIGTERM), EPERM);
  EXPECT_EQ(killAs(launchingUser, engine, SIGKILL), EPERM);

  // SIGTERM, blocked at the start, still ends the session the normal way.
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

// The first write past a file-size limit sends SIGXFSZ, whose default ends the
// process: the helper's first journal record would, with the Mac half changed.
// Only the soft limit is lowered: it is the one that ends a process, and root
// may lack the right to raise a hard one (the unit test looks at that).
TEST_F(Launching, AFileSizeLimitOfOneByteLeavesTheSessionAsItWas) {
  Launch tight;
  tight.beforeExec = [] {
    struct sigaction fatal {};
    fatal.sa_handler = SIG_DFL;
    ::sigaction(SIGXFSZ, &fatal, nullptr);
    rlimit size{};
    ::getrlimit(RLIMIT_FSIZE, &size);
    size.rlim_cur = 1;
    if (::setrlimit(RLIMIT_FSIZE, &size) != 0) ::_exit(126);
  };
  auto outcome = runSession(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}), tight);
  EXPECT_EQ(outcome.messages, concat(upToConnected, {cleanupStarted, disconnected})) << describe(outcome.messages);
  EXPECT_EQ(outcome.exitStatus, 0);
  expectHostRestored(before);
}

// A caller's small stack limit, the environment padded until the helper has
// just room enough to start: its deeper paths (the undo at the disconnect)
// and its watchdog, a fork, run far below where its start did. They must
// still run, or the helper end with a status before its greeting: never by a
// signal, with the Mac half changed.
TEST_F(Launching, ASmallStackLimitNeverEndsTheHelperOrItsWatchdogByASignal) {
  const varnok::support::ControlListener sameSize("varnok-e2e");
  const std::size_t most = largestStackLoad({sameSize.path(), std::string(64, 'A')});
  ASSERT_GT(most, 0u) << "the helper cannot start under a 64 KiB stack even unpadded";
  // A few bytes of slack: the kernel aligns the stack after the texts.
  for (const std::size_t load : {most - 64, most - 1024, most - 8192}) {
    SCOPED_TRACE("arguments and environment take " + std::to_string(load) + " bytes of 64 KiB");
    resetHost();
    Launch small;
    small.stackLoad = load;
    HelperRun helper(std::nullopt, small);
    if (!helper.greeted()) {
      EXPECT_EQ(helper.wait(), 2);
      continue;
    }
    helper.send(requestLine(normalProfile, false, "ru", {"10.0.0.0/8", "172.16.0.0/12"}));
    std::vector<Status> messages = helper.until(connected);
    if (!messages.empty() && messages.back() == connected) {
      helper.send("disconnect\n");
      const auto rest = helper.rest();
      messages.insert(messages.end(), rest.begin(), rest.end());
    }
    const int status = helper.wait();
    EXPECT_TRUE(status == 0 || status == 1) << "exit " << status << ": " << describe(messages);
    if (status == 0) {
      EXPECT_EQ(messages, concat(upToConnected, {cleanupStarted, disconnected})) << describe(messages);
    } else if (status == 1) {
      EXPECT_EQ(messages.back().state, "error") << describe(messages);
    }
    expectHostRestored(before);
  }

  // Killed while connected, the same start is undone by its watchdog at once.
  resetHost();
  Launch small;
  small.stackLoad = most - 64;
  HelperRun helper(std::nullopt, small);
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile, false, "ru", {"10.0.0.0/8", "172.16.0.0/12"}));
  ASSERT_EQ(helper.until(connected), upToConnected);
  ::kill(-helper.pid(), SIGKILL);
  helper.wait();
  const auto giveUp = std::chrono::steady_clock::now() + 5s;
  while ((snapshot() != before || !lockIsFree()) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
  expectHostRestored(before);
}

// Reads the terminal's output until `echo` has come: the line discipline
// signals the foreground group before it echoes the key, so the signal has
// been sent by then.
bool echoed(int master, const std::string& echo) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen.find(echo) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{master, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char chunk[64];
    const ssize_t n = ::read(master, chunk, sizeof chunk);
    if (n <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Started from a terminal as a shell starts a job: the helper leads a process
// group of its own, which is the terminal's foreground group, so it cannot
// start a session itself. It stays there for the shell, and its child leads
// the session. The terminal's quit and suspend keys reach only the one that
// stays; ^C reaches the session through it.
TEST_F(Launching, TheTerminalsQuitAndSuspendKeysNeitherEndNorStopAForegroundHelper) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  termios modes{};
  ASSERT_EQ(::tcgetattr(master, &modes), 0);
  modes.c_lflag |= ISIG | ECHO | ECHOCTL;
  modes.c_cc[VQUIT] = '\x1c';
  modes.c_cc[VSUSP] = '\x1a';
  modes.c_cc[VINTR] = '\x03';
  ASSERT_EQ(::tcsetattr(master, TCSANOW, &modes), 0);

  // The forked child plays the shell, leading a new session with the terminal
  // as its controlling one; its own child becomes the helper. The shell's exit
  // status is the job's: its exit status, or 128 + the signal that ended or
  // stopped it (a stopped job is killed, so the test does not wait on it).
  const pid_t callerGroup = ::getpgrp();
  Launch job;
  job.beforeExec = [&] {
    ::close(master);
    if (::setpgid(0, callerGroup) != 0 || ::setsid() == -1) ::_exit(120);
    const int tty = ::open(terminal.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(121);
    int go[2];
    if (::pipe(go) != 0) ::_exit(122);
    const pid_t helper = ::fork();
    if (helper == 0) {
      ::setpgid(0, 0);
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(123);
      for (int fd = 0; fd < 3; ++fd) ::dup2(tty, fd);
      ::close(tty);
      ::close(go[0]);
      ::close(go[1]);
      return;  // on to the helper's exec
    }
    if (helper < 0 || ::setpgid(helper, helper) != 0 || ::tcsetpgrp(tty, helper) != 0) ::_exit(124);
    (void)!::write(go[1], "g", 1);
    int status = 0;
    while (::waitpid(helper, &status, WUNTRACED) == -1 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
      ::kill(helper, SIGKILL);
      ::_exit(128 + WSTOPSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  };
  HelperRun helper(std::nullopt, job);
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}));
  ASSERT_EQ(helper.until(connected), upToConnected);

  // The session runs in a session of its own, without a terminal: nothing
  // typed there reaches it, or a tool it starts.
  const pid_t started = helperChildOf(helper.pid());  // helper.pid() plays the shell
  ASSERT_GT(started, 0);
  const pid_t session = sessionOf(started);
  ASSERT_GT(session, 0);
  EXPECT_NE(session, started);
  EXPECT_EQ(::getsid(session), session);
  EXPECT_EQ(controllingTerminal(session), 0);

  // What the helper ignores, its programs do not.
  const pid_t engine = enginePid();
  ASSERT_GT(engine, 0);
  for (int signal : {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ}) {
    EXPECT_FALSE(inMask(statusField(engine, "SigIgn"), signal)) << signal;
  }

  for (const auto& [key, echo] : {std::pair{"\x1c", "^\\"}, std::pair{"\x1a", "^Z"}}) {
    ASSERT_EQ(::write(master, key, 1), 1);
    EXPECT_TRUE(echoed(master, echo)) << echo;
  }
  // ^C there still ends the session the normal way.
  ASSERT_EQ(::write(master, "\x03", 1), 1);
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  ::close(master);
  expectHostRestored(before);
}

// A helper that does not lead a process group leaves the caller's session
// and with it any terminal the caller has.
TEST_F(Launching, AHelperNotLeadingAProcessGroupLeadsASessionOfItsOwn) {
  const pid_t callerGroup = ::getpgrp();
  Launch member;
  member.beforeExec = [callerGroup] {
    if (::setpgid(0, callerGroup) != 0) ::_exit(126);
  };
  HelperRun helper(std::nullopt, member);
  ASSERT_TRUE(helper.greeted());
  EXPECT_EQ(::getsid(helper.pid()), helper.pid());
  helper.close();
  EXPECT_EQ(helper.wait(), 1);  // no request
}

}  // namespace
}  // namespace e2e

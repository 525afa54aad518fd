// The helper's start as its unprivileged caller makes it: whatever environment,
// signal state, user ids, umask, working directory and descriptors it comes
// with, the session and every program it runs see the helper's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "harness.h"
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
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":\t", 0) == 0) return line.substr(field.size() + 2);
  }
  return "";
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
  HelperRun helper(std::nullopt, odd);
  ASSERT_TRUE(helper.greeted());
  helper.send(requestLine(normalProfile, false, "ru", {"10.0.0.0/8"}));
  ASSERT_EQ(helper.until(connected), upToConnected);

  const pid_t pid = helper.pid();
  EXPECT_EQ(statusField(pid, "Uid"), "0\t0\t0\t0");
  EXPECT_EQ(statusField(pid, "Umask"), "0022");
  EXPECT_EQ(statusField(pid, "SigBlk"), std::string(16, '0'));
  EXPECT_FALSE(inMask(statusField(pid, "SigIgn"), SIGCHLD));
  EXPECT_FALSE(inMask(statusField(pid, "SigIgn"), SIGHUP));
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), "/dev/null");

  // The user who started it can stop neither the helper nor its engine.
  const pid_t engine = enginePid();
  ASSERT_GT(engine, 0);
  EXPECT_EQ(killAs(launchingUser, pid, SIGTERM), EPERM);
  EXPECT_EQ(killAs(launchingUser, engine, SIGKILL), EPERM);

  // SIGTERM, blocked at the start, still ends the session the normal way.
  helper.signal(SIGTERM);
  EXPECT_EQ(helper.rest(), (std::vector<Status>{cleanupStarted, disconnected}));
  EXPECT_EQ(helper.wait(), 0);
  expectHostRestored(before);
}

}  // namespace
}  // namespace e2e

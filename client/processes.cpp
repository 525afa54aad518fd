#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vclient {

namespace {

// posix_spawn with a fresh process group, default dispositions for the signals
// the client catches, an empty signal mask and /dev/null as standard input.
pid_t spawnDetached(const std::string& path, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

pid_t startHelper(const std::string& path, const std::string& socketPath, const std::string& token) {
  return spawnDetached(path, {path, socketPath, token});
}

pid_t startShell(const std::string& command) { return spawnDetached("/bin/sh", {"sh", "-c", command}); }

std::optional<int> reap(pid_t pid) {
  int status = 0;
  pid_t done = ::waitpid(pid, &status, WNOHANG);
  if (done == pid) return status;
  return std::nullopt;
}

std::string describeExit(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* name = ::strsignal(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(waitStatus);
}

std::string describeHelperExit(int waitStatus) {
  std::string text = describeExit(waitStatus);
  if (!WIFEXITED(waitStatus)) return text;
  switch (WEXITSTATUS(waitStatus)) {
    case 0: return text + " (session ended well)";
    case 1: return text + " (session error)";
    case 2: return text + " (bad arguments, not root or malformed token)";
    case 3: return text + " (installation not trusted)";
    default: return text + " (not a status the helper uses)";
  }
}

}  // namespace vclient

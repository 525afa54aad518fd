// Runs a simulated program the way the helper does: by path, with an argument
// list, its output and error combined, and nothing inherited but what a test asks for.
#pragma once

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/wait_status.h"

namespace simtest {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
};

struct Options {
  std::string input;                      // standard input
  std::optional<std::vector<std::string>> env;  // replaces the environment
  int inheritFd = -1;                     // passed on as descriptor 9
  bool ownGroup = false;                  // child leads its own process group
  bool waitForExit = true;                // false: return at once with the pid in status
};

inline Result run(const std::string& path, std::vector<std::string> args, const Options& opt = {}) {
  using varnok::support::Stream;
  varnok::support::ChildCommand cmd;
  cmd.argv = std::move(args);
  cmd.argv.insert(cmd.argv.begin(), path);
  cmd.env = opt.env;
  cmd.ownGroup = opt.ownGroup;
  if (opt.inheritFd >= 0) cmd.passOn.emplace_back(opt.inheritFd, 9);
  Result r;
  if (!opt.waitForExit) {
    cmd.in = cmd.out = cmd.err = Stream::null;
    r.status = varnok::support::spawn(cmd).pid;
    return r;
  }
  cmd.in = cmd.out = cmd.err = Stream::pipe;
  varnok::support::Finished finished = varnok::support::runToEnd(cmd, opt.input);
  if (finished.status < 0) return r;
  r.status = varnok::support::exitCode(finished.status);
  r.output = std::move(finished.output);
  return r;
}

// Waits up to timeout for the child to end; returns its status, or nullopt.
inline std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto raw = varnok::support::waitFor(pid, timeout);
  if (!raw) return std::nullopt;
  return varnok::support::exitCode(*raw);
}

// A started process that is killed and reaped when the test ends, however it ends.
struct Child {
  pid_t pid = -1;
  explicit Child(pid_t p) : pid(p) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      varnok::support::waitFor(pid);
    }
  }
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout) {
    ::kill(pid, sig);
    auto status = waitFor(pid, timeout);
    if (status) pid = -1;
    return status;
  }
};

}  // namespace simtest

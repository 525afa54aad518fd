// Runs a simulated program the way the helper does: by path, with an argument
// list, its output and error combined, and nothing inherited but what a test asks for.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

inline std::vector<char*> pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline int decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

inline Result run(const std::string& path, std::vector<std::string> args, const Options& opt = {}) {
  args.insert(args.begin(), path);
  std::vector<std::string> env;
  if (opt.env) {
    env = *opt.env;
  } else {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  }
  auto argv = pointers(args);
  auto envp = pointers(env);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (opt.ownGroup) ::setpgid(0, 0);
    ::dup2(opt.waitForExit ? in[0] : devnull, 0);
    ::dup2(opt.waitForExit ? out[1] : devnull, 1);
    ::dup2(opt.waitForExit ? out[1] : devnull, 2);
    if (opt.inheritFd >= 0) ::dup2(opt.inheritFd, 9);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != 9 || opt.inheritFd < 0) ::close(fd);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(devnull);
  Result r;
  if (!opt.waitForExit) {
    ::close(in[1]);
    ::close(out[0]);
    r.status = pid;
    return r;
  }
  size_t written = 0;
  while (written < opt.input.size()) {
    ssize_t n = ::write(in[1], opt.input.data() + written, opt.input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  ::close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  r.status = decode(raw);
  return r;
}

// Waits up to timeout for the child to end; returns its status, or nullopt.
inline std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) return decode(raw);
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
      ::waitpid(pid, nullptr, 0);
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

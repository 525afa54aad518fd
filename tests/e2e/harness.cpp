#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

std::ostream& operator<<(std::ostream& os, const Status& s) {
  return os << "(" << s.state << ", " << s.code << ")";
}

std::string describe(const std::vector<Status>& messages) {
  std::ostringstream os;
  for (const auto& m : messages) os << m << " ";
  return os.str();
}

std::string helperPath() { return std::string(VARNOK_TEST_BIN_DIR) + "/helper/varnok-desktop-helper"; }
std::string systemRoot() { return std::string(VARNOK_TEST_BIN_DIR) + "/macos-root"; }

std::string requestLine(const std::string& profile, bool probe, const std::string& mode,
                        const std::vector<std::string>& direct) {
  nlohmann::json request = {{"profile", profile}, {"probe", probe}};
  request["routing"] = {{"mode", mode}, {"directIPv4", direct}};
  return request.dump() + "\n";
}

namespace {

std::string randomToken() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 64; ++i) token += digits[random() % 16];
  return token;
}

int pollOne(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count()));
}

}  // namespace

pid_t startHelper(const std::string& socketPath, const std::string& token, const Launch& launch) {
  std::string path = helperPath();
  std::string socket = socketPath;
  std::string tokenCopy = token;
  std::vector<char*> argv = {path.data(), socket.data(), tokenCopy.data(), nullptr};
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  if (launch.env) {
    envCopy = *launch.env;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** env = launch.env ? envp.data() : environ;

  pid_t pid = -1;
  if (launch.beforeExec) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      launch.beforeExec();
      ::execve(path.c_str(), argv.data(), env);
      ::_exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork helper");
    return pid;
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, as a desktop client would start it: a signal meant
  // for the test runner never reaches the helper by accident.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn helper");
  return pid;
}

int waitHelper(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return 255;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

HelperRun::HelperRun(std::optional<std::string> token, const Launch& launch)
    : token_(token ? *token : randomToken()) {
  char dirTemplate[] = "/tmp/varnok-e2e-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = dirTemplate;
  socketPath_ = dir_ + "/client.sock";

  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0) {
    throw std::runtime_error("listen");
  }

  pid_ = startHelper(socketPath_, token_, launch);
}

HelperRun::~HelperRun() {
  close();
  if (pid_ > 0 && exitStatus_ < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (listener_ >= 0) ::close(listener_);
  ::unlink(socketPath_.c_str());
  ::rmdir(dir_.c_str());
}

bool HelperRun::greeted(std::chrono::milliseconds timeout) {
  if (pollOne(listener_, POLLIN, timeout) <= 0) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pollOne(conn_, POLLIN, left) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(conn_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  auto newline = buffer_.find('\n');
  std::string greeting = buffer_.substr(0, newline + 1);
  buffer_.erase(0, newline + 1);
  return greeting == "{\"hello\":\"" + token_ + "\"}\n";
}

void HelperRun::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void HelperRun::closeWrite() {
  if (conn_ >= 0) ::shutdown(conn_, SHUT_WR);
}

void HelperRun::close() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

std::optional<Status> HelperRun::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.find('\n') == std::string::npos) {
    if (conn_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pollOne(conn_, POLLIN, left) <= 0) return std::nullopt;
    char chunk[4096];
    ssize_t n = ::read(conn_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  auto newline = buffer_.find('\n');
  std::string line = buffer_.substr(0, newline);
  buffer_.erase(0, newline + 1);
  // The wire form is fixed: compact, "code" first, then "state".
  auto message = nlohmann::json::parse(line);
  Status status{message.at("state"), message.at("code")};
  nlohmann::json expected = {{"code", status.code}, {"state", status.state}};
  if (line != expected.dump() || message.size() != 2) throw std::runtime_error("malformed status: " + line);
  return status;
}

std::vector<Status> HelperRun::collect(const std::optional<Status>& wanted, std::chrono::milliseconds timeout) {
  std::vector<Status> seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = next(left);
    if (!status) return seen;
    seen.push_back(*status);
    if (wanted && *status == *wanted) return seen;
  }
}

std::vector<Status> HelperRun::until(const Status& wanted, std::chrono::milliseconds timeout) {
  return collect(wanted, timeout);
}

std::vector<Status> HelperRun::rest(std::chrono::milliseconds timeout) { return collect(std::nullopt, timeout); }

int HelperRun::wait(std::chrono::milliseconds timeout) {
  if (exitStatus_ < 0) exitStatus_ = waitHelper(pid_, timeout);
  return exitStatus_;
}

void HelperRun::signal(int sig) { ::kill(pid_, sig); }

Outcome runSession(const std::string& request, const Launch& launch) {
  HelperRun helper(std::nullopt, launch);
  Outcome outcome;
  if (!helper.greeted()) throw std::runtime_error("no greeting");
  helper.send(request);
  while (auto status = helper.next()) {
    outcome.messages.push_back(*status);
    if (status->state == "connected") helper.send("disconnect\n");
  }
  outcome.exitStatus = helper.wait();
  return outcome;
}

std::string runTool(const std::vector<std::string>& args, int* exitStatus) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("spawn " + args[0]);
  }
  std::string output;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return output;
}

}  // namespace e2e

#include "harness.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "support/child.h"
#include "support/token.h"
#include "support/wait_status.h"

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

std::string killSwitchLine(const std::string& profile, const std::vector<std::string>& direct, bool allowLan) {
  nlohmann::json request = {{"profile", profile}, {"killSwitch", true}, {"allowLan", allowLan}};
  request["routing"] = {{"mode", direct.empty() ? "" : "ru"}, {"directIPv4", direct}};
  return request.dump() + "\n";
}

pid_t startHelper(const std::string& socketPath, const std::string& token, const Launch& launch) {
  if (!launch.beforeExec) {
    // Its own process group, as a desktop client would start it: a signal meant
    // for the test runner never reaches the helper by accident.
    varnok::support::ChildCommand cmd;
    cmd.argv = {helperPath(), socketPath, token};
    cmd.env = launch.env;
    varnok::support::Child child = varnok::support::spawn(cmd);
    if (child.pid < 0) throw std::runtime_error("spawn helper: " + child.error);
    return child.pid;
  }
  // An odd start needs code of its own between the fork and the exec.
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
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    launch.beforeExec();
    ::execve(path.c_str(), argv.data(), env);
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork helper");
  return pid;
}

int waitHelper(pid_t pid, std::chrono::milliseconds timeout) {
  if (auto status = varnok::support::waitFor(pid, timeout)) return varnok::support::exitCode(*status);
  ::kill(pid, SIGKILL);
  varnok::support::waitFor(pid);
  return 255;
}

namespace {

// This process's effective user and group for as long as it lives.
class ActingAs {
 public:
  explicit ActingAs(std::optional<uid_t> user) {
    if (!user) return;
    if (::setegid(*user) != 0) throw std::runtime_error("setegid");
    if (::seteuid(*user) != 0) {
      (void)!::setegid(0);
      throw std::runtime_error("seteuid");
    }
    user_ = user;
  }
  ~ActingAs() {
    if (user_ && (::seteuid(0) != 0 || ::setegid(0) != 0)) std::abort();  // the test would go on as that user
  }
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;

 private:
  std::optional<uid_t> user_;
};

// The socket and its directory are made, and the socket listens, as `user`:
// the file is theirs, and so are the credentials the helper sees.
varnok::support::ControlListener listenAs(std::optional<uid_t> user) {
  ActingAs as(user);
  return varnok::support::ControlListener("varnok-e2e");
}

}  // namespace

HelperRun::HelperRun(std::optional<std::string> token, const Launch& launch)
    : listener_(listenAs(launch.listener)), token_(token ? *token : varnok::support::makeToken()) {
  pid_ = startHelper(listener_.path(), token_, launch);
}

HelperRun::~HelperRun() {
  close();
  if (pid_ > 0 && exitStatus_ < 0) {
    ::kill(pid_, SIGKILL);
    varnok::support::waitFor(pid_);
  }
}

bool HelperRun::greeted(std::chrono::milliseconds timeout) {
  conn_ = varnok::support::ControlConnection(listener_.accept(timeout));
  std::string greeting;
  return conn_ && conn_.readLine(greeting, timeout) == varnok::support::LineRead::line &&
         greeting == varnok::support::greetingFor(token_);
}

void HelperRun::send(const std::string& bytes) {
  if (conn_) conn_.send(bytes);
}

void HelperRun::closeWrite() { conn_.shutdownWrite(); }

void HelperRun::close() { conn_.close(); }

std::optional<Status> HelperRun::next(std::chrono::milliseconds timeout) {
  std::string line;
  if (conn_.readLine(line, timeout) != varnok::support::LineRead::line) return std::nullopt;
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

void HelperRun::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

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
  varnok::support::ChildCommand cmd;
  cmd.argv = args;
  cmd.out = varnok::support::Stream::pipe;
  cmd.ownGroup = false;
  varnok::support::Finished run = varnok::support::runToEnd(cmd);
  if (run.status < 0) throw std::runtime_error("spawn " + args[0] + ": " + run.error);
  if (exitStatus) *exitStatus = varnok::support::exitCode(run.status);
  return run.output;
}

}  // namespace e2e

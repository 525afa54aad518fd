/*
 * Starts the real helper binary as a child process and plays the client's side of its control
 * socket. A HelperRun listens first, then starts the helper with the socket's path and a token;
 * greeted() has to accept the connection before send() and next() have anything to work on.
 * Received lines are checked for their exact wire form and become Status values, and runSession
 * drives the whole course from greeting to exit. A negative exitStatus_ marks a helper not yet
 * reaped, which wait() and the destructor both go by.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host_checks.h"
#include "support/child.h"
#include "support/token.h"
#include "support/wait_status.h"

// POSIX leaves it to the program to declare this variable.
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
  // Without direct routes the mode is left empty, so the request asks for no split routing.
  request["routing"] = {{"mode", direct.empty() ? "" : "ru"}, {"directIPv4", direct}};
  return request.dump() + "\n";
}

namespace {

constexpr rlim_t smallStack = 64 * 1024;

// The bytes texts take on a new program's stack: each with its NUL.
std::size_t loadOf(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size() + 1;
  return bytes;
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace

pid_t startHelperWith(const std::vector<std::string>& args, const Launch& launch) {
  std::vector<std::string> argvCopy = {helperPath()};
  argvCopy.insert(argvCopy.end(), args.begin(), args.end());
  // A stack load of 0 is still a set value and takes the second path.
  if (!launch.beforeExec && !launch.stackLoad) {
    // Its own process group, as a desktop client would start it: a signal meant
    // for the test runner never reaches the helper by accident.
    varnok::support::ChildCommand cmd;
    cmd.argv = argvCopy;
    cmd.env = launch.env;
    varnok::support::Child child = varnok::support::spawn(cmd);
    if (child.pid < 0) throw std::runtime_error("spawn helper: " + child.error);
    return child.pid;
  }
  // An odd start needs code of its own between the fork and the exec.
  std::vector<std::string> envCopy = launch.env ? *launch.env : ownEnvironment();
  if (launch.stackLoad) {
    // The program's path is placed on its stack too.
    const std::size_t load = loadOf(argvCopy) + loadOf(envCopy) + helperPath().size() + 1;
    const std::string name = "VARNOK_E2E_PAD=";
    // With 2000 bytes in use and 3000 wanted, the 15-byte name and the NUL leave 984 bytes of
    // padding. A target already reached gives no padding instead of an unsigned wrap, and the load
    // then ends up above the target.
    const std::size_t padding = *launch.stackLoad > load + name.size() + 1 ? *launch.stackLoad - load - name.size() - 1 : 0;
    envCopy.push_back(name + std::string(padding, 'x'));
  }
  // These arrays point into argvCopy and envCopy, which must not change from here on. They are
  // built before the fork so that the child need not allocate for them.
  std::vector<char*> argv, envp;
  for (std::string& a : argvCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path = helperPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The hook runs before the stack limit is lowered, and what it does to descriptors lasts
    // across the exec.
    if (launch.beforeExec) launch.beforeExec();
    if (launch.stackLoad) {
      rlimit stack{};
      ::getrlimit(RLIMIT_STACK, &stack);
      stack.rlim_cur = smallStack;
      // Without address randomization the same load gives the same result on each start, which the
      // search in largestStackLoad relies on. Status 126 tells a failed setup from a failed exec,
      // 127.
      if (::personality(ADDR_NO_RANDOMIZE) == -1 || ::setrlimit(RLIMIT_STACK, &stack) != 0) ::_exit(126);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork helper");
  return pid;
}

pid_t startHelper(const std::string& socketPath, const std::string& token, const Launch& launch) {
  return startHelperWith({socketPath, token}, launch);
}

// The arguments must be ones the helper refuses with status 2: that status proves it got as far as
// checking them, while a start that died for lack of stack ends differently.
std::size_t largestStackLoad(const std::vector<std::string>& refused) {
  auto startsAt = [&](std::size_t load) {
    Launch launch;
    launch.stackLoad = load;
    // Where the start fails, a sanitizer's report of it says nothing new.
    launch.beforeExec = [] {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
    };
    return waitHelper(startHelperWith(refused, launch), 30s) == 2;
  };
  // A load past the stack itself leaves no room at all.
  std::size_t good = 0, bad = 2 * smallStack;
  if (!startsAt(good)) return 0;
  // A binary search: good is a load that starts, bad one taken not to, and they close in until
  // adjacent. From 0 and 131072 that takes 17 starts.
  while (bad - good > 1) {
    const std::size_t middle = good + (bad - good) / 2;
    (startsAt(middle) ? good : bad) = middle;
  }
  return good;
}

int waitHelper(pid_t pid, std::chrono::milliseconds timeout) {
  if (auto status = varnok::support::waitFor(pid, timeout)) return varnok::support::exitCode(*status);
  ::kill(pid, SIGKILL);
  // After SIGKILL the child still has to be reaped, or it would stay behind as a zombie. The 255
  // returned then stands for a timeout.
  varnok::support::waitFor(pid);
  return 255;
}

namespace {

// This process's effective user and group for as long as it lives.
class ActingAs {
 public:
  explicit ActingAs(std::optional<uid_t> user) {
    if (!user) return;
    // The group goes first, because after seteuid the process may no longer have the right to
    // change it. The user's number serves as the group's too.
    if (::setegid(*user) != 0) throw std::runtime_error("setegid");
    if (::seteuid(*user) != 0) {
      (void)!::setegid(0);
      throw std::runtime_error("seteuid");
    }
    // Set only once both changes have succeeded, so the destructor never undoes half a switch.
    user_ = user;
  }
  ~ActingAs() {
    // Restored in reverse order: the user must be root again before the group can be set.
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
  // The guard lives until the returned listener has been constructed, so the directory and socket
  // are made under the other identity.
  ActingAs as(user);
  return varnok::support::ControlListener("varnok-e2e");
}

}  // namespace

HelperRun::HelperRun(std::optional<std::string> token, const Launch& launch)
    : listener_(listenAs(launch.listener)), token_(token ? *token : varnok::support::makeToken()) {
  // The socket is already listening at this point, so the helper can connect at once, even before
  // greeted() accepts.
  pid_ = startHelper(listener_.path(), token_, launch);
}

HelperRun::~HelperRun() {
  // Closing comes first, so that a helper still running sees its client leave. One that wait() has
  // not reaped is then killed, and its session process is given time to finish before the next
  // test.
  close();
  if (pid_ > 0 && exitStatus_ < 0) {
    ::kill(pid_, SIGKILL);
    varnok::support::waitFor(pid_);
    awaitSessionEnd();
  }
}

void HelperRun::awaitSessionEnd() {
  // Nothing to wait for when no session was found, or when the helper leads it itself and has been
  // reaped already.
  if (session_ <= 0 || session_ == pid_) return;
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (isAlive(session_) && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
}

bool HelperRun::greeted(std::chrono::milliseconds timeout) {
  conn_ = varnok::support::ControlConnection(listener_.accept(timeout));
  // Looked up while the helper is connected, since after its death the process can no longer be
  // asked for its session.
  if (conn_) session_ = sessionOf(pid_);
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
  // A timeout and the end of the stream both come back as nullopt; callers cannot tell them apart.
  if (conn_.readLine(line, timeout) != varnok::support::LineRead::line) return std::nullopt;
  // The wire form is fixed: compact, "code" first, then "state".
  auto message = nlohmann::json::parse(line);
  Status status{message.at("state"), message.at("code")};
  // nlohmann::json sorts its keys, so dump() puts "code" before "state" without spaces, and
  // comparing it with the line catches any other order or spacing.
  nlohmann::json expected = {{"code", status.code}, {"state", status.state}};
  if (line != expected.dump() || message.size() != 2) throw std::runtime_error("malformed status: " + line);
  return status;
}

std::vector<Status> HelperRun::collect(const std::optional<Status>& wanted, std::chrono::milliseconds timeout) {
  std::vector<Status> seen;
  // One deadline covers the whole collection, so a steady trickle of messages cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = next(left);
    if (!status) return seen;
    seen.push_back(*status);
    // The wanted message is included. If it never comes, the caller gets what was seen so far, and
    // a comparison with the full list fails.
    if (wanted && *status == *wanted) return seen;
  }
}

std::vector<Status> HelperRun::until(const Status& wanted, std::chrono::milliseconds timeout) {
  return collect(wanted, timeout);
}

std::vector<Status> HelperRun::rest(std::chrono::milliseconds timeout) { return collect(std::nullopt, timeout); }

int HelperRun::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (exitStatus_ < 0) {
    exitStatus_ = waitHelper(pid_, timeout);
    awaitSessionEnd();
  }
  return exitStatus_;
}

void HelperRun::signal(int sig) {
  // The check matters because kill treats 0 and negative numbers as process groups, which could
  // hit the test runner.
  if (pid_ > 0) ::kill(pid_, sig);
}

Outcome runSession(const std::string& request, const Launch& launch) {
  HelperRun helper(std::nullopt, launch);
  Outcome outcome;
  if (!helper.greeted()) throw std::runtime_error("no greeting");
  helper.send(request);
  while (auto status = helper.next()) {
    outcome.messages.push_back(*status);
    // A connected session waits for its client, so without this line the loop would sit until
    // next() times out.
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
  // A negative status means that the tool could not be run at all; a tool that ran and failed is
  // reported through exitStatus instead.
  if (run.status < 0) throw std::runtime_error("spawn " + args[0] + ": " + run.error);
  if (exitStatus) *exitStatus = varnok::support::exitCode(run.status);
  return run.output;
}

}  // namespace e2e

// Plays the desktop client against the real helper binary: listens on a fresh
// socket, starts the helper with a random token, reads its messages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/control_peer.h"

namespace e2e {

using namespace std::chrono_literals;

struct Status {
  std::string state;
  std::string code;
  bool operator==(const Status&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Status& s);
std::string describe(const std::vector<Status>& messages);

std::string helperPath();
std::string systemRoot();

// A request line with its newline.
std::string requestLine(const std::string& profile, bool probe = false, const std::string& mode = "",
                        const std::vector<std::string>& direct = {});
// The same asking for the kill switch.
std::string killSwitchLine(const std::string& profile, const std::vector<std::string>& direct = {},
                           bool allowLan = false);

// How a test starts the helper. By default as a desktop client would: as root,
// in its own process group, with the test's own environment.
struct Launch {
  std::optional<std::vector<std::string>> env;  // the helper's whole environment instead
  // The user the client listens as, instead of root: a user's desktop app
  // that starts the helper through a set-user-id launcher (the helper then
  // greets only that user's listener).
  std::optional<uid_t> listener;
  // Runs in the forked child right before the exec, to give the helper an odd
  // start: signal actions and mask, user ids, umask, working directory, descriptors.
  std::function<void()> beforeExec;
  // Started as a caller with a small stack would: a soft stack limit of
  // 64 KiB, the stack at the same place at every start (no address
  // randomization, so that a start is repeatable to the byte), and the
  // environment padded with one more variable until the arguments and the
  // environment take this many bytes of that stack.
  std::optional<std::size_t> stackLoad;
};

// Starts the helper with these arguments and returns its pid.
pid_t startHelperWith(const std::vector<std::string>& args, const Launch& launch = {});
// Starts the helper with its two arguments and returns its pid.
pid_t startHelper(const std::string& socketPath, const std::string& token, const Launch& launch = {});

// The most of a 64 KiB stack that arguments and environment may take (see
// Launch::stackLoad) with the helper still getting through its start and
// refusing `refused`: arguments of the same sizes as those of the start to
// come, which it refuses with status 2 right after its start. 0 when it does
// not get through even unpadded.
std::size_t largestStackLoad(const std::vector<std::string>& refused);
// The helper's exit status (or 128 + signal); 255 after killing it at the timeout.
int waitHelper(pid_t pid, std::chrono::milliseconds timeout = 90s);

class HelperRun {
 public:
  // Starts the helper with the socket path and a fresh token (or `token`).
  explicit HelperRun(std::optional<std::string> token = std::nullopt, const Launch& launch = {});
  ~HelperRun();
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  // Accepts the helper's connection and checks its greeting.
  bool greeted(std::chrono::milliseconds timeout = 15s);
  void send(const std::string& bytes);
  void closeWrite();  // the client stops sending: end of stream for the helper
  void close();       // the client goes away altogether

  // The next status message; none at the end of the stream or the timeout.
  std::optional<Status> next(std::chrono::milliseconds timeout = 60s);
  // Reads messages until one matches, returns everything read so far.
  std::vector<Status> until(const Status& wanted, std::chrono::milliseconds timeout = 60s);
  // Everything until the helper closes the connection.
  std::vector<Status> rest(std::chrono::milliseconds timeout = 90s);

  // Exit status of the helper (or 128 + signal), once its session's process
  // has ended too (killed, the helper takes it along a moment later).
  int wait(std::chrono::milliseconds timeout = 90s);
  void signal(int sig);
  pid_t pid() const { return pid_; }  // the process started, to which a launcher's signals go
  const std::string& token() const { return token_; }

 private:
  std::vector<Status> collect(const std::optional<Status>& wanted, std::chrono::milliseconds timeout);

  varnok::support::ControlListener listener_;
  varnok::support::ControlConnection conn_;
  std::string token_;
  void awaitSessionEnd();

  pid_t pid_ = -1;
  pid_t session_ = -1;  // the process that greeted (sessionOf)
  int exitStatus_ = -1;
};

// A whole session: request, wait for "connected" (then disconnect by a line)
// or the end; returns every message and the exit status.
struct Outcome {
  std::vector<Status> messages;
  int exitStatus = -1;
};
Outcome runSession(const std::string& request, const Launch& launch = {});

// Runs a program of the build tree and returns its output (for simctl).
std::string runTool(const std::vector<std::string>& argv, int* exitStatus = nullptr);

}  // namespace e2e

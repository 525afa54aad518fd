/*
 * Starts a child process with its standard streams wired to pipes, /dev/null or this process's own
 * descriptors, then feeds, drains and reaps it. spawn gives the caller the pid and the parent's
 * pipe ends; runToEnd takes the whole path: spawn, write the input, close it, read the output to
 * its end, wait. That order matters, since a child reading to end of file would not finish while
 * its input stayed open.
 */
#include "support/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "system/platform.h"

extern char** environ;

namespace varnok::support {

namespace {

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A standard stream of ours, when it is open; a closed one stays closed.
int ifOpen(int fd) { return ::fcntl(fd, F_GETFD) == -1 ? -1 : fd; }

}  // namespace

Child spawn(const ChildCommand& cmd) {
  Child child;
  if (cmd.argv.empty()) {
    child.error = "cannot start a program without a path";
    return child;
  }
  // The child's ends of the pipes, and /dev/null for output; closed here once
  // it has started.
  Fd inRead, outWrite, nullOut;
  // The child's ends live in local Fds that close when spawn returns. Were the parent to keep the
  // write end of the output, readToEnd would never see the end of the stream.
  if (cmd.in == Stream::pipe) {
    if (auto error = platform::makePipe(inRead, child.input)) {
      child.error = error.text;
      return child;
    }
  }
  // One pipe serves both output streams, so when both are piped their bytes arrive mixed in the
  // order written.
  if (cmd.out == Stream::pipe || cmd.err == Stream::pipe) {
    if (auto error = platform::makePipe(child.output, outWrite)) {
      child.error = error.text;
      child.input.reset();
      return child;
    }
  }
  if (cmd.out == Stream::null || cmd.err == Stream::null) {
    auto null = platform::openCloexec("/dev/null", O_WRONLY);
    nullOut = std::move(null.value);
  }
  // A result of -1 stands for a stream that is closed here and stays closed in the child.
  auto output = [&](Stream how, int target) {
    if (how == Stream::inherit) return ifOpen(target);
    return how == Stream::pipe ? outWrite.get() : nullOut.get();
  };

  platform::SpawnRequest request;
  request.path = cmd.argv[0];
  request.argv = cmd.argv;
  // An environment that is given but empty is passed on as empty; only an absent one falls back to
  // ours.
  request.env = cmd.env ? *cmd.env : ownEnvironment();
  if (cmd.in == Stream::null) {
    request.stdinPath = "/dev/null";
  } else {
    request.stdinFd = cmd.in == Stream::pipe ? inRead.get() : ifOpen(0);
  }
  request.stdoutFd = output(cmd.out, 1);
  request.stderrFd = output(cmd.err, 2);
  request.passOn = cmd.passOn;
  request.ownProcessGroup = cmd.ownGroup;
  Result<pid_t> started = platform::spawn(request);
  if (started.error) {
    child.error = "cannot start " + cmd.argv[0] + ": " + started.error.text;
    child.input.reset();
    child.output.reset();
    return child;
  }
  child.pid = started.value;
  return child;
}

std::string readToEnd(int fd) {
  std::string out;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

Finished runToEnd(const ChildCommand& cmd, std::string_view input) {
  Finished finished;
  Child child = spawn(cmd);
  if (child.pid < 0) {
    finished.error = child.error;
    return finished;
  }
  if (child.input) {
    // Small inputs only: written whole before the output is read.
    for (std::size_t done = 0; done < input.size();) {
      ssize_t n = ::write(child.input.get(), input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing the write end is what tells the child that its input is complete.
    child.input.reset();
  }
  if (child.output) finished.output = readToEnd(child.output.get());
  finished.status = waitFor(child.pid);
  return finished;
}

std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  Result<int> waited = platform::waitChildUntil(pid, Deadline::in(timeout));
  // A failed wait and a value of -1 both come back as nothing.
  if (waited.error || waited.value == -1) return std::nullopt;
  return waited.value;
}

int waitFor(pid_t pid) {
  Result<int> waited = platform::waitChild(pid);
  return waited.error ? -1 : waited.value;
}

}  // namespace varnok::support

#include "system/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>

#include "build_config.h"
#include "system/platform.h"

namespace varnok {

namespace {

constexpr std::size_t readChunk = 64 * 1024;

thread_local std::uint64_t unanswered = 0;

// Counts a run as unanswered unless told otherwise before it ends.
struct AnswerTally {
  bool answered = false;
  ~AnswerTally() {
    if (!answered) ++unanswered;
  }
};

Error statusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error{"exit status " + std::to_string(WEXITSTATUS(status)), 0};
  }
  if (WIFSIGNALED(status)) return Error{"killed by signal " + std::to_string(WTERMSIG(status)), 0};
  return Error{"ended with wait status " + std::to_string(status), 0};
}

// Appends what one read gives; closes `fd` at end of file or on a read error.
// Called only when poll says `fd` is ready, so the read does not wait. With
// every writer gone (`hungUp`), a read that did not fill its buffer took all
// that was left: that is the end of file too, without another poll.
void readSome(Fd& fd, std::string& out, bool hungUp) {
  char chunk[readChunk];
  ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
  if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
  const bool drained = hungUp && n > 0 && static_cast<std::size_t>(n) < sizeof chunk;
  if (n == 0 || (n == -1 && errno != EINTR) || drained) fd.reset();
}

// Feeds the next part of `pending`; closes `fd` once all is written or the
// reader has gone (EPIPE, which never raises SIGPIPE here).
void feedSome(Fd& fd, std::string_view& pending) {
  Result<std::size_t> wrote = platform::writeNoSigpipe(fd.get(), pending.data(), pending.size());
  if (wrote.error) {
    int err = wrote.error.sysErrno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) fd.reset();
    return;
  }
  pending.remove_prefix(wrote.value);
  if (pending.empty()) fd.reset();
}

}  // namespace

std::uint64_t unansweredRuns() { return unanswered; }

RunResult runUntil(const std::string& name, const std::vector<std::string>& args,
                   const std::string_view* input, Deadline deadline, const Admission& admit) {
  AnswerTally tally;
  RunResult result;

  Fd outRead, outWrite, inRead, inWrite;
  // The output pipe stays blocking: we are its only reader and read only when
  // poll says it is ready, so a read never waits.
  if ((result.error = platform::makePipe(outRead, outWrite))) return result;
  if (input) {
    if ((result.error = platform::makePipe(inRead, inWrite))) return result;
    if ((result.error = platform::setNonBlocking(inWrite.get()))) return result;
  }

  platform::SpawnRequest request;
  request.path = name;
  request.argv.reserve(args.size() + 1);
  request.argv.push_back(name);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env.assign(std::begin(cfg::toolEnvironment), std::end(cfg::toolEnvironment));
  if (input) {
    request.stdinFd = inRead.get();
  } else {
    request.stdinPath = cfg::devNull;
  }
  request.stdoutFd = outWrite.get();
  request.stderrFd = outWrite.get();
  request.ownProcessGroup = true;
  request.admit = admit;
  Result<pid_t> started = platform::spawn(request);
  if ((result.error = started.error)) return result;
  const pid_t pid = started.value;
  // Whatever is thrown before the child is reaped (out of memory for its
  // output) kills its group and reaps it on the way out.
  platform::StartedChild child(pid);

  // From here on only the child and its descendants hold the pipes' far ends,
  // so end of file means all of them are done with the output.
  inRead.reset();
  outWrite.reset();
  std::string_view pending = input ? *input : std::string_view{};
  if (pending.empty()) inWrite.reset();

  Deadline limit = deadline;
  bool killed = false;
  bool reaped = false;
  int status = 0;
  Error failure;

  for (;;) {
    // The child is looked at only after end of file: until it is reaped, its
    // process group cannot be reused, so the kill below cannot miss.
    if (!outRead && !reaped) {
      // With nothing left to feed, sleep on the exit itself until the deadline.
      Result<int> polled = inWrite ? platform::pollChild(pid) : platform::waitChildUntil(pid, limit);
      if (polled.error) {
        failure = polled.error;
        reaped = true;  // nothing left to wait for
      } else if (polled.value != -1) {
        status = polled.value;
        reaped = true;
      }
      if (reaped) child.release();
    }
    if (!outRead && reaped) break;

    if (limit.passed() || (failure && !killed)) {
      if (killed) break;  // the drain after the kill is bounded too
      ::killpg(pid, SIGKILL);
      killed = true;
      if (!failure) failure = Error{"deadline passed", ETIMEDOUT};
      inWrite.reset();
      // A descendant that left the group may hold the pipe open for good.
      limit = Deadline::in(cfg::drainAfterKill);
      continue;
    }

    pollfd fds[2];
    nfds_t count = 0;
    int outIndex = -1, inIndex = -1;
    if (outRead) {
      outIndex = static_cast<int>(count);
      fds[count++] = pollfd{outRead.get(), POLLIN, 0};
    }
    if (inWrite) {
      inIndex = static_cast<int>(count);
      fds[count++] = pollfd{inWrite.get(), POLLOUT, 0};
    }
    // Output ended while input is still pending: the child's exit closes the
    // far end of its input, which wakes this poll as well.
    int ready = ::poll(fds, count, limit.pollTimeoutMs());
    if (ready == -1) {
      if (errno == EINTR) continue;
      if (killed) break;
      failure = systemError("poll", errno);
      continue;
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0) {
      // A hang-up without data to read is the end of file: no read needed.
      if ((fds[outIndex].revents & (POLLIN | POLLHUP)) == POLLHUP) {
        outRead.reset();
      } else {
        readSome(outRead, result.output, (fds[outIndex].revents & POLLHUP) != 0);
      }
    }
    if (inIndex >= 0 && fds[inIndex].revents != 0) feedSome(inWrite, pending);
  }

  if (!reaped) {
    Result<int> waited = platform::waitChild(pid);
    child.release();
    if (waited.error && !failure) failure = waited.error;
    status = waited.value;
  }
  tally.answered = !failure && WIFEXITED(status);
  result.error = failure ? failure : statusError(status);
  return result;
}

RunResult runWithInput(const std::string& name, const std::vector<std::string>& args,
                       std::string_view input, const Admission& admit) {
  Deadline deadline = Deadline::in(cfg::toolDeadline);
  return runUntil(name, args, &input, deadline, admit);
}

RunResult run(const std::string& name, const std::vector<std::string>& args, const Admission& admit) {
  Deadline deadline = Deadline::in(cfg::toolDeadline);
  return runUntil(name, args, nullptr, deadline, admit);
}

}  // namespace varnok

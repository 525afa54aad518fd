/*
 * Runs one session with the helper in a single-threaded poll loop over signals, the listening
 * socket, the connection and the terminal, with the timers checked after each round. The handlers
 * share one Session and move its phase forward only, from accepting towards done. The request goes
 * out only after a greeting that carries the token, and a newline later asks for the disconnect.
 * Once the connection is closed, the loop waits for the helper's exit and sends stronger signals
 * if it does not come. The result weighs the last state reported, the helper's exit status and any
 * failure noted on the way.
 */
#include "session.h"

#include "core/fd.h"
#include "processes.h"
#include "report.h"
#include "signal_pipe.h"
#include "support/control_peer.h"
#include "support/token.h"
#include "support/wait_status.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace vclient {

using varnok::Fd;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The helper checks its installation and dials within 10 s.
constexpr auto acceptLimit = 15s;
constexpr auto greetingLimit = 5s;
constexpr auto requestWriteLimit = 5s;
// Longest silence while the helper works (set-up or undo): every system tool it
// runs has a 20 s deadline, and no step runs more than a few in a row.
constexpr auto silenceLimit = 90s;
// The helper closes the connection as its last act, so its exit follows at once.
constexpr auto exitLimit = 15s;
// Given after SIGTERM and again after SIGKILL. A helper that never exits is thus left after 15 + 5
// + 5 = 25 s of the ending phase.
constexpr auto killGrace = 5s;
constexpr auto commandLimit = 60s;
// Once the helper has ended, a command still running gets at most this much longer, even if more
// of its 60 s is left.
constexpr auto commandGraceAtEnd = 2s;
constexpr std::size_t lineLimit = 64 * 1024;

// The connection is open in greeting and streaming; ending has none and only waits for processes
// to exit.
enum class Phase { accepting, greeting, streaming, ending, done };

// All the state of one run, changed by the handlers on one thread. It refers to the caller's
// Options, which must outlive it.
struct Session {
  explicit Session(const Options& o) : opts(o) {}

  const Options& opts;
  varnok::support::ControlListener socket{"varnok-client"};
  SignalPipe signals;
  std::string token;
  std::string request;

  // Valid for signals only until helperStatus is set, for the pid is reaped by then.
  pid_t helper = -1;
  std::optional<int> helperStatus;
  Fd conn;
  std::string buffer;

  Phase phase = Phase::accepting;
  std::optional<Clock::time_point> deadline;  // of the current phase
  int escalation = 0;                          // ending: 1 after SIGTERM, 2 after SIGKILL

  bool watchStdin = false;
  bool connected = false;
  bool blocked = false;  // the tunnel was lost and the kill switch holds the Mac off the network
  bool disconnectSent = false;
  int stopSignals = 0;
  // When --seconds runs out; empty while the timer is not running.
  std::optional<Clock::time_point> disconnectAt;

  // Also the id of the command's process group, hence the negated pid in kill. It is -1 whenever
  // no command is running, and other functions test for that.
  pid_t command = -1;
  std::optional<Clock::time_point> commandDeadline;

  std::string outcome;  // last state other than "disconnecting"
  bool failed = false;  // something went wrong on the client's side of the channel
};

// %g drops needless zeros: 5 prints as "5" and 0.5 as "0.5", where std::to_string would give
// "5.000000".
std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

// One JSON object on one line: dump escapes the line breaks inside the profile, so the newline
// added here is the only one and marks the end. dump throws on text that is not valid UTF-8;
// runSession calls this before it starts the helper, so main reports the error with no child left
// behind.
std::string buildRequest(const Options& opts, const std::string& profile) {
  nlohmann::json request = {{"profile", profile}, {"probe", opts.probe}};
  // Sent in every request, with an empty mode as "" and no prefixes as an empty array.
  request["routing"] = {{"mode", opts.mode}, {"directIPv4", opts.direct}};
  // Only when asked for: without them the request keeps its first form.
  if (opts.killSwitch) request["killSwitch"] = true;
  if (opts.allowLan) request["allowLan"] = true;
  return request.dump() + "\n";
}

std::string describeRequest(const Session& s) {
  std::string text = std::to_string(s.request.size()) + " bytes: " + (s.opts.probe ? "probe" : "tunnel") +
                     ", mode \"" + s.opts.mode + "\"";
  if (!s.opts.direct.empty()) {
    text += ", direct";
    for (const auto& d : s.opts.direct) text += " " + d;
  }
  if (s.opts.killSwitch) text += s.opts.allowLan ? ", kill switch with the LAN allowed" : ", kill switch";
  return text;
}

void signalHelper(Session& s, int sig, bool wholeGroup) {
  // Only while it is unreaped: afterwards its pid could name someone else.
  if (s.helper > 0 && !s.helperStatus) ::kill(wholeGroup ? -s.helper : s.helper, sig);
}

// Closing the connection shows the helper the end of its stream. Escalation is left alone, so a
// caller that has already sent SIGKILL sets it after this call.
void enterEnding(Session& s) {
  s.conn.reset();
  s.socket.stopListening();
  s.watchStdin = false;
  s.phase = Phase::ending;
  s.deadline = Clock::now() + exitLimit;
}

// Nothing has reached the system before the request: the helper can simply go.
void stopBeforeRequest(Session& s, const std::string& why) {
  problem(why + "; stopping the helper");
  s.failed = true;
  signalHelper(s, SIGKILL, true);
  enterEnding(s);
  // SIGKILL is already out, so the next deadline gives the helper up instead of falling back to
  // SIGTERM.
  s.escalation = 2;
}

// The socket is non-blocking: a full buffer shows as EAGAIN, and poll then waits for room until
// the deadline. False means an error or no time left, and part of the bytes may have gone out. The
// main loop handles no events meanwhile, so the limit should stay short.
bool sendAll(int fd, const std::string& bytes, Clock::time_point until) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end the
    // client.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  return true;
}

// Called whenever one of its conditions may have become true; until all hold it does nothing. With
// --seconds 10 and a command that runs for 4 s, the call on "connected" is passed over and the one
// after the command's end sets the timer, so the disconnect comes 14 s after "connected".
void startTimerIfDue(Session& s) {
  if ((s.connected || s.blocked) && !s.disconnectSent && s.command < 0 && s.opts.seconds)
    s.disconnectAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(*s.opts.seconds));
}

// Every way to disconnect ends here, and only the first one counts. Before the request there is
// nothing to undo, so the helper is stopped outright; once the session is ending the call has no
// effect.
void requestDisconnect(Session& s, const std::string& reason) {
  if (s.disconnectSent) return;
  if (s.phase == Phase::accepting || s.phase == Phase::greeting) {
    stopBeforeRequest(s, reason + " before the request was sent");
    return;
  }
  if (s.phase != Phase::streaming) return;
  s.disconnectSent = true;
  s.disconnectAt.reset();
  s.watchStdin = false;
  // Any line is the disconnect command; a helper already gone shows as the end of the stream.
  sendAll(s.conn.get(), "\n", Clock::now() + requestWriteLimit);
  // While connected or blocked there was no deadline; the undo has to be bounded again.
  s.deadline = Clock::now() + silenceLimit;
  if (s.connected)
    note("disconnect (" + reason + ")");
  else
    note("disconnect (" + reason + "), sent early: the helper finishes its set-up, then undoes it");
}

void tellHowToDisconnect(const Session& s) {
  if (s.watchStdin) {
    note("press Enter or Ctrl-C to disconnect");
  } else {
    note("standard input is not a terminal: disconnect with SIGINT or SIGTERM to pid " +
         std::to_string(::getpid()) + ", or use --seconds");
  }
}

void onConnected(Session& s) {
  s.connected = true;
  s.deadline.reset();  // connected lasts as long as the user wants
  if (s.disconnectSent) return;
  // The command starts before the timer is considered, because a running command holds the timer
  // back. If it cannot be started, s.command stays -1 and the timer starts at once.
  if (!s.opts.onConnected.empty()) {
    note("running the --on-connected command");
    std::fflush(stdout);
    try {
      s.command = startShell(s.opts.onConnected);
      s.commandDeadline = Clock::now() + commandLimit;
    } catch (const std::exception& e) {
      problem(e.what());
    }
  }
  if (s.opts.seconds) {
    startTimerIfDue(s);
  } else {
    tellHowToDisconnect(s);
  }
}

// The tunnel is lost and the kill switch keeps the Mac off the network until
// the app disconnects. An app tells the user, who then reconnects (a new
// helper) or disconnects; this client says so and disconnects as it would
// have while connected, the --seconds wait counting anew.
void onBlocked(Session& s) {
  if (s.blocked) return;
  s.blocked = true;
  // Counts against the result, but the session goes on to a normal disconnect.
  if (!s.opts.killSwitch || s.opts.probe) {
    problem("\"blocked\" in a session without the kill switch");
    s.failed = true;
  }
  if (s.disconnectSent) return;  // the undo is under way: the silence limit stays
  s.deadline.reset();             // the block lasts as long as the user wants
  note("telling the user: the tunnel is lost and nothing leaves the Mac until the disconnect");
  // Drops the wait begun while connected: with --seconds 30 and the tunnel lost after 20 s, the
  // disconnect comes at 50 s, not 30. If the command is still running, the new wait starts at its
  // end.
  s.disconnectAt.reset();
  if (s.opts.seconds) {
    startTimerIfDue(s);
  } else {
    tellHowToDisconnect(s);
  }
}

void handleStatus(Session& s, const std::string& line) {
  // With exceptions off, bad JSON gives a discarded value; is_object is false for it, so the
  // member lookups below are never reached.
  auto message = nlohmann::json::parse(line, nullptr, false);
  bool wellFormed = message.is_object() && message.size() == 2 && message.contains("code") &&
                    message.contains("state") && message["code"].is_string() && message["state"].is_string();
  if (!wellFormed) {
    strayLine(line);
    // A malformed line spoils the result but does not stop the session, so the helper can still be
    // asked to undo its changes.
    s.failed = true;
    return;
  }
  std::string state = message["state"];
  std::string code = message["code"];
  statusLine(state, code, {s.opts.killSwitch, s.blocked});
  // "disconnecting" only announces the undo. Skipping it leaves the final state, or an earlier
  // error state, for runSession to compare.
  if (state != "disconnecting") s.outcome = state;
  // Each message renews the silence limit while the helper is working. This must come before
  // onConnected and onBlocked, which clear the limit for states that may last.
  if (!s.connected || s.disconnectSent) s.deadline = Clock::now() + silenceLimit;
  if (state == "connected" && !s.connected) onConnected(s);
  if (state == "blocked") onBlocked(s);
}

// Accepts only an object whose single member "hello" is a string equal to the token. The profile
// is not sent until this has passed.
void handleGreeting(Session& s, const std::string& line) {
  auto greeting = nlohmann::json::parse(line, nullptr, false);
  bool good = greeting.is_object() && greeting.size() == 1 && greeting.contains("hello") &&
              greeting["hello"].is_string() && varnok::support::sameToken(greeting["hello"].get<std::string>(), s.token);
  if (!good) {
    stopBeforeRequest(s, "the helper's greeting does not carry the token");
    return;
  }
  note("greeting carries the token; sending the request (" + describeRequest(s) + ")");
  if (!sendAll(s.conn.get(), s.request, Clock::now() + requestWriteLimit)) {
    problem(std::string("could not send the whole request: ") + std::strerror(errno));
    // The phase still moves on to streaming, so that any message the helper wrote about the
    // failure is read and shown.
    s.failed = true;
  }
  s.phase = Phase::streaming;
  s.deadline = Clock::now() + silenceLimit;
}

// A close is normal only after the request. Even then it proves nothing by itself: the ending
// phase still waits for the exit status.
void onEndOfStream(Session& s) {
  if (s.phase == Phase::greeting) {
    stopBeforeRequest(s, "the helper closed the connection without a greeting");
    return;
  }
  note("the helper closed the connection");
  enterEnding(s);
}

// Reads until the socket would block, then handles the whole lines, and only then acts on the end
// of the stream, so the last messages before a close are not lost. An unfinished line stays in the
// buffer for the next call.
void readConnection(Session& s) {
  bool ended = false;
  for (;;) {
    char chunk[8192];
    ssize_t n = ::read(s.conn.get(), chunk, sizeof chunk);
    if (n > 0) {
      s.buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An error other than "would block" is treated like a close.
    ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  for (auto newline = s.buffer.find('\n'); newline != std::string::npos; newline = s.buffer.find('\n')) {
    std::string line = s.buffer.substr(0, newline);
    s.buffer.erase(0, newline + 1);
    // The phase is looked up for each line because a handler may change it: a greeting and a
    // status can arrive in one read. Lines left after the session has begun to end are dropped.
    if (s.phase == Phase::greeting)
      handleGreeting(s, line);
    else if (s.phase == Phase::streaming)
      handleStatus(s, line);
    else
      return;
  }
  // The last line's handler may have closed the connection, and ending it a second time would
  // restart the exit limit.
  if (s.phase != Phase::greeting && s.phase != Phase::streaming) return;
  // Only an incomplete line is left here, so this bounds how much is kept while waiting for its
  // newline.
  if (s.buffer.size() > lineLimit) {
    if (s.phase == Phase::greeting) return stopBeforeRequest(s, "the helper sent an overlong greeting");
    problem("the helper sent an overlong line; closing the connection");
    s.failed = true;
    return enterEnding(s);
  }
  if (ended) onEndOfStream(s);
}

void readStdin(Session& s) {
  char chunk[256];
  ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // Input at its end stays readable for poll, so watching it further would make the loop spin.
    s.watchStdin = false;
    requestDisconnect(s, "end of input");
  } else if (std::find(chunk, chunk + n, '\n') != chunk + n) {
    requestDisconnect(s, "Enter");
  }
}

void acceptHelper(Session& s) {
  s.conn = s.socket.accept();
  // readConnection reads until EAGAIN; on a blocking socket it would hang the whole loop.
  int flags = s.conn ? ::fcntl(s.conn.get(), F_GETFL) : -1;
  if (flags < 0 || ::fcntl(s.conn.get(), F_SETFL, flags | O_NONBLOCK) != 0) s.conn.reset();
  if (!s.conn) return;  // a failed accept leaves the helper to try its dial again or time out
  // One connection is all a session takes.
  s.socket.stopListening();
  s.phase = Phase::greeting;
  s.deadline = Clock::now() + greetingLimit;
  note("the helper connected");
}

// Pending SIGCHLDs can merge into one, so both children are checked each time; reap returns at
// once for one that is still running.
void reapChildren(Session& s) {
  if (s.helper > 0 && !s.helperStatus) {
    if (auto status = reap(s.helper)) {
      s.helperStatus = status;
      note("the helper ended: " + describeHelperExit(*status));
      // An exit before the request was sent is a failure whatever its status.
      if (s.phase == Phase::accepting || s.phase == Phase::greeting) {
        s.failed = true;
        enterEnding(s);
      } else if (s.phase == Phase::streaming) {
        // What it wrote is still readable; the end of the stream follows promptly.
        s.deadline = std::min(s.deadline.value_or(Clock::now() + 2s), Clock::now() + 2s);
      }
    }
  }
  if (s.command > 0) {
    if (auto status = reap(s.command)) {
      if (*status != 0) note("--on-connected command: " + varnok::support::describeWaitStatus(*status));
      // Must be cleared before the timer call below, which does nothing while a command is set.
      s.command = -1;
      s.commandDeadline.reset();
      startTimerIfDue(s);
    }
  }
}

// Counts SIGINT, SIGTERM and SIGHUP together: Ctrl-C followed by SIGTERM makes two.
void onStopSignal(Session& s, int sig) {
  ++s.stopSignals;
  if (s.stopSignals == 1) {
    requestDisconnect(s, signalName(sig));
  } else if (s.stopSignals == 2) {
    note(signalName(sig) + " again: still waiting for the helper to undo its changes; once more abandons it");
  } else {
    problem("abandoning the helper: the host may keep the session's changes");
    s.failed = true;
    signalHelper(s, SIGKILL, true);
    enterEnding(s);
    s.escalation = 2;
    // Replaces the 15 s exit limit, as a killed helper should be gone within moments.
    s.deadline = Clock::now() + killGrace;
  }
}

// Cleared first, so that an expired deadline cannot fire again; the branches that go on waiting
// set a new one.
void onDeadline(Session& s) {
  s.deadline.reset();
  switch (s.phase) {
    case Phase::accepting:
      return stopBeforeRequest(s, "the helper did not connect within 15 s");
    case Phase::greeting:
      return stopBeforeRequest(s, "no greeting within 5 s of the connection");
    case Phase::streaming:
      problem("no message from the helper for 90 s; closing the connection");
      s.failed = true;
      return enterEnding(s);
    case Phase::ending:
      if (s.escalation == 0) {
        problem("the helper has not exited; sending SIGTERM");
        // Sent to the helper alone; SIGKILL in the next step goes to its whole group.
        signalHelper(s, SIGTERM, false);
      } else if (s.escalation == 1) {
        problem("the helper ignores SIGTERM; sending SIGKILL to its process group");
        signalHelper(s, SIGKILL, true);
      } else {
        problem("the helper (pid " + std::to_string(s.helper) + ") does not go away; leaving it");
        s.failed = true;
        s.phase = Phase::done;
        return;
      }
      ++s.escalation;
      s.deadline = Clock::now() + killGrace;
      return;
    case Phase::done:
      return;
  }
}

void checkTimers(Session& s) {
  auto now = Clock::now();
  if (s.deadline && now >= *s.deadline) onDeadline(s);
  if (s.disconnectAt && now >= *s.disconnectAt) {
    s.disconnectAt.reset();
    requestDisconnect(s, "--seconds " + numberText(*s.opts.seconds));
  }
  if (s.commandDeadline && now >= *s.commandDeadline && s.command > 0) {
    s.commandDeadline.reset();
    problem("the --on-connected command is still running; killing it");
    ::kill(-s.command, SIGKILL);
  }
  // The session is over when both children are gone. A command still running has its time cut to 2
  // s, and the comparison keeps later rounds from extending that: 40 s left becomes 2 s, while 1.5
  // s left stays.
  if (s.phase == Phase::ending && s.helperStatus) {
    if (s.command < 0) {
      s.phase = Phase::done;
    } else if (!s.commandDeadline || *s.commandDeadline > now + commandGraceAtEnd) {
      s.commandDeadline = now + commandGraceAtEnd;
    }
  }
}

// Time to the nearest deadline, or -1 to wait without limit. The cast rounds down, so 1 ms is
// added: with 0.4 ms left, poll waits 1 ms instead of returning at once again and again. Longer
// waits are cut to 60 s and simply computed anew.
int pollTimeout(const Session& s) {
  std::optional<Clock::time_point> next = s.deadline;
  for (const auto& t : {s.disconnectAt, s.commandDeadline})
    if (t && (!next || *t < *next)) next = t;
  if (!next) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void loop(Session& s) {
  while (s.phase != Phase::done) {
    // The signal pipe always takes index 0, so 0 can mean "not watched" for the other three.
    std::vector<pollfd> fds{{s.signals.fd(), POLLIN, 0}};
    auto watch = [&fds](int fd) {
      fds.push_back({fd, POLLIN, 0});
      return fds.size() - 1;
    };
    std::size_t listenAt = s.phase == Phase::accepting && s.socket.fd() >= 0 ? watch(s.socket.fd()) : 0;
    std::size_t connAt = s.conn ? watch(s.conn.get()) : 0;
    std::size_t stdinAt = s.watchStdin ? watch(STDIN_FILENO) : 0;

    if (::poll(fds.data(), fds.size(), pollTimeout(s)) < 0 && errno != EINTR)
      throw std::runtime_error(std::string("poll: ") + std::strerror(errno));

    if (fds[0].revents) {
      for (int sig : s.signals.drain()) {
        if (sig == SIGCHLD)
          reapChildren(s);
        else
          onStopSignal(s, sig);
      }
    }
    // Signals were handled first and may have changed the phase or closed the connection, so each
    // handler's condition is tested again besides its poll result.
    if (listenAt && fds[listenAt].revents && s.phase == Phase::accepting) acceptHelper(s);
    if (connAt && fds[connAt].revents && s.conn) readConnection(s);
    if (stdinAt && fds[stdinAt].revents && s.watchStdin) readStdin(s);
    checkTimers(s);
  }
}

// Anything still running when the session is over is ended, so nothing outlives the client.
void finish(Session& s) {
  // A command is left here only when the loop gave up on the helper, since the normal way to done
  // waits for the command too.
  if (s.command > 0) {
    ::kill(-s.command, SIGKILL);
    ::waitpid(s.command, nullptr, 0);
    s.command = -1;
  }
}

}  // namespace

int runSession(const Options& opts, const std::string& profileText) {
  Session s(opts);
  s.request = buildRequest(opts, profileText);
  s.token = varnok::support::makeToken();
  // Only a terminal is watched: with /dev/null as input, the end of input would ask for a
  // disconnect at once.
  s.watchStdin = ::isatty(STDIN_FILENO) == 1;
  note("listening on " + s.socket.path());
  // The socket is already listening when the helper starts. A failure to start throws to main.
  s.helper = startHelper(opts.helperPath, s.socket.path(), s.token);
  note("started " + opts.helperPath + " (pid " + std::to_string(s.helper) + ")");
  s.deadline = Clock::now() + acceptLimit;

  loop(s);
  finish(s);

  const std::string expected = opts.probe ? "tested" : "disconnected";
  // No status means the helper was given up, which counts as a bad exit.
  bool helperWell = s.helperStatus && WIFEXITED(*s.helperStatus) && WEXITSTATUS(*s.helperStatus) == 0;
  // All three must hold: a last state of "disconnected" with helper exit status 1 still returns 1.
  if (!s.failed && helperWell && s.outcome == expected) {
    note("session ended as expected (\"" + expected + "\")");
    return 0;
  }
  problem("session did not end as expected: outcome \"" + (s.outcome.empty() ? "none" : s.outcome) +
          "\", wanted \"" + expected + "\"" + (helperWell ? "" : ", helper did not exit with 0"));
  return 1;
}

}  // namespace vclient

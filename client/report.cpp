/*
 * Prints the client's output, each line stamped with the seconds since the start time held here.
 * The client's own notes and the helper's status messages go to stdout, problems and stray lines
 * to stderr, all through one function that flushes. A status line also gets an explanation, looked
 * up from its state, its code and the session's context.
 */
#include "report.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

namespace vclient {

namespace {

using Clock = std::chrono::steady_clock;
// Set when the program loads, so the stamps make sense even before startClock moves it. The steady
// clock keeps them rising when the wall clock is changed.
Clock::time_point start = Clock::now();

double elapsed() { return std::chrono::duration<double>(Clock::now() - start).count(); }

void emit(std::FILE* out, const std::string& body) {
  // stdout and stderr often share a terminal or a log: flush both to keep the order.
  std::fflush(stdout);
  // Seven places hold up to 999.999 s; from 1000 s on, the text moves right by a column.
  std::fprintf(out, "%7.3fs  %s\n", elapsed(), body.c_str());
  std::fflush(out);
}

// What a newcomer needs to read the stream; the wire codes stay visible too.
std::string meaning(const std::string& state, const std::string& code, const StatusContext& context) {
  // These two depend on the context, so they come before the tables. The blocked case goes first,
  // because a blocked session normally has killSwitch set as well and the next test would catch
  // it.
  if (code == "CLEANUP_STARTED" && context.blocked) return "lifting the kill switch's block: pf as before the session";
  if (code == "CLEANUP_STARTED" && context.killSwitch)
    return "undoing the session's changes to routes and DNS, and to pf unless the tunnel was lost";
  // Pairs come first, for codes whose sense changes with the state: KILL_SWITCH_ON reads
  // differently under "preparing" and "connected", and an empty code says nothing without its
  // state.
  static const std::map<std::pair<std::string, std::string>, const char*> byPair = {
      {{"tested", "ENGINE_CONFIGURED"}, "probe passed: interface and direct routes verified"},
      {{"connected", ""}, "tunnel up; waiting for the disconnect"},
      {{"disconnected", ""}, "every change undone; session over"},
      {{"preparing", "KILL_SWITCH_ON"}, "kill switch in force before any route changes"},
      {{"connected", "KILL_SWITCH_ON"}, "kill switch in force again"},
  };
  // Reached only when no pair matched, so ENGINE_CONFIGURED gets this text under a state other
  // than "tested".
  static const std::map<std::string, const char*> byCode = {
      {"PROFILE_VALIDATED", "request, routing options and profile accepted"},
      {"ENGINE_STARTING", "starting the tunnel engine"},
      {"INTERFACE_CREATED", "the engine created its utun interface"},
      {"ENGINE_CONFIGURED", "engine configuration loaded, interface addressed, direct routes added"},
      {"ROUTES_CONFIGURING", "adding the endpoint route and the tunnel's default routes"},
      {"ROUTES_APPLIED", "all routes in place"},
      {"DNS_APPLIED", "profile DNS servers set on every enabled network service"},
      {"TUNNEL_CHECK_START", "checking that HTTPS gets through the tunnel"},
      {"KILL_SWITCH_OFF", "kill switch NOT in force: traffic may leave outside the tunnel; the helper keeps trying"},
      {"TUNNEL_LOST", "tunnel lost, routes and DNS undone: the kill switch blocks the network until the disconnect"},
      {"CLEANUP_STARTED", "undoing the session's changes to routes and DNS"},
      {"REQUEST_READ_FAILED", "request line unreadable or routing options rejected"},
      {"INVALID_PROFILE", "profile rejected"},
      {"LOCK_STORAGE_FAILED", "session lock file unusable"},
      {"ALREADY_CONNECTED", "another session holds the session lock"},
      {"RUNTIME_STORAGE_FAILED", "runtime directory could not be made"},
      {"TUNNEL_START_FAILED", "a set-up step failed"},
      {"ENDPOINT_IPV4_UNAVAILABLE", "endpoint has no IPv4 address"},
      {"ENGINE_EXEC_FAILED", "tunnel engine could not be started"},
      {"ENGINE_TUN_FAILED", "engine named no interface in time"},
      {"TUNNEL_CHECK_FAILED", "no HTTPS through the tunnel, or the tunnel lost"},
      {"CLEANUP_FAILED", "undoing the changes failed"},
  };
  if (auto p = byPair.find({state, code}); p != byPair.end()) return p->second;
  if (auto c = byCode.find(code); c != byCode.end()) return c->second;
  // An unknown code is no error: the line then shows just the state and the code.
  return "";
}

// Text as wide as its column or wider still gets one space, so that fields never run together: at
// width 14, "connected" gets five spaces and a 20-letter state gets one.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

void startClock() { start = Clock::now(); }

void note(const std::string& text) { emit(stdout, "> " + text); }

void problem(const std::string& text) { emit(stderr, "! " + text); }

void statusLine(const std::string& state, const std::string& code, const StatusContext& context) {
  // An empty code prints as "-" to keep the column visible. The padding left behind by an empty
  // explanation is trimmed below.
  std::string line = padded(state, 14) + padded(code.empty() ? "-" : code, 26) + meaning(state, code, context);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  emit(stdout, line);
}

void strayLine(const std::string& line) { emit(stderr, "? not a status message: " + line); }

}  // namespace vclient

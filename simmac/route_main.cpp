// /sbin/route: queries and changes the simulated routing table. The command
// line is read the way route(8) reads it (route_words.h), the kernel answers
// as xnu's routing socket does (route_requests.h), and `monitor` prints what
// every routing socket sees (monitor.h).
#include "simmac/monitor.h"
#include "simmac/route_requests.h"
#include "simmac/route_words.h"
#include "simmac/tool.h"

#include <unistd.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

int self() { return static_cast<int>(::getpid()); }

Outcome refusal(const Args& args, const std::string& reason, const State& s) {
  auto read = readCommand(args, s);
  if (auto* c = std::get_if<Command>(&read)) return refuseRequest(*c, reason, self());
  return {0, "", "route: writing to routing socket: " + reason + "\n"};
}

// Runs until killed, printing each routing message from now on; the lock is
// released before it waits.
Outcome monitor(const State& s) {
  MessageCursor from = messagesEnd();
  std::set<int> engines;
  for (const auto& i : s.interfaces)
    if (i.enginePid > 0) engines.insert(i.enginePid);
  Outcome o;
  o.then = [from, engines] {
    followMessages(from, engines);
    return 0;
  };
  return o;
}

Outcome act(const Args& args, const Input&, State& s) {
  auto at = commandAt(args);
  if (at && args[*at] == "monitor") return monitor(s);
  auto read = readCommand(args, s);
  if (auto* o = std::get_if<Outcome>(&read)) return *o;
  return routeRequest(std::get<Command>(read), s, self());
}

}  // namespace

int main(int argc, char** argv) { return runTool({"route", nullptr, act, refusal}, argc, argv); }

#include "simmac/tool.h"

#include "simmac/invocation.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace simmac {

void writeOut(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

namespace {

int finish(const Outcome& o) {
  writeOut(1, o.out);
  writeOut(2, o.err);
  return o.status;
}

// A fault's refusal, exit status and output replace the tool's own; without
// them the tool acts as usual.
Outcome applyFault(const Tool& tool, const Fault& f, const std::vector<std::string>& args, const State& s,
                   Outcome o) {
  if (f.refuse) {
    o = tool.refuse ? tool.refuse(args, *f.refuse, s) : Outcome{1, "", std::string(tool.name) + ": " + *f.refuse + "\n"};
  }
  if (f.exit) o.status = *f.exit;
  if (f.output) o = {o.status, *f.output, ""};
  return o;
}

// The stop signals wait while an invocation is logged and acts on the state
// (runTool holds them from its start): a tool stopped at once, such as a
// monitor, is still in the log, and a change is made whole or not at all.
struct StopSignalsHeld {
  ~StopSignalsHeld() {
    sigset_t stop = stopSignals();
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  }
  static sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
  }
};

Outcome decide(const Tool& tool, const Entry& entry) {
  Input input = tool.input ? tool.input(entry.args) : Input{};
  Fault fault;
  bool effect = true;
  {
    StopSignalsHeld held;
    HostLock lock = lockHost();
    State state = loadState();
    nlohmann::json line = logLine(state, entry, tool.name);
    if (input.read) line["stdin"] = input.ok ? nlohmann::json(input.text) : nlohmann::json(nullptr);
    int fired = chooseFault(state, tool.name, entry.args);
    if (fired >= 0) {
      line["fault"] = fired;
      fault = state.faults[static_cast<size_t>(fired)];
      // A failing tool changed nothing unless the rule says otherwise.
      effect = fault.noEffect ? !*fault.noEffect : !fault.exit && !fault.refuse;
    }
    appendLog(line);
    if (fired < 0 || (fault.delayMs == 0 && !fault.hang)) {
      Outcome o = effect ? tool.act(entry.args, input, state) : Outcome{};
      saveState(state);
      return fired < 0 ? o : applyFault(tool, fault, entry.args, state, o);
    }
    saveState(state);
  }
  // Delays and hangs run without the lock, so other tools are not held up.
  if (fault.hang) {
    if (fault.output) writeOut(1, *fault.output);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
  HostLock lock = lockHost();
  State state = loadState();
  Outcome o;
  if (effect) {
    o = tool.act(entry.args, input, state);
    saveState(state);
  }
  return applyFault(tool, fault, entry.args, state, o);
}

}  // namespace

int runTool(const Tool& tool, int argc, char** argv) {
  sigset_t stop = StopSignalsHeld::stopSignals();
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  Entry entry = captureEntry(argc, argv);
  try {
    Outcome o = decide(tool, entry);
    int status = finish(o);
    return o.then ? o.then() : status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: simulator failure: %s\n", tool.name, e.what());
    return 70;
  }
}

}  // namespace simmac

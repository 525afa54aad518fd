// The life of one short-lived simulated tool: record the invocation, apply an
// injected fault or act on the host state, print, exit.
#pragma once

#include "simmac/state.h"

#include <functional>
#include <string>
#include <vector>

namespace simmac {

struct Outcome {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  // What the tool goes on doing once its output is written and the lock
  // released (route monitor); its result is the exit status.
  std::function<int()> then = nullptr;
};

// What a tool reads besides its arguments (awg reads its configuration file).
struct Input {
  bool read = false;  // the tool tried to read something
  bool ok = false;
  std::string text;   // what it read, or why it could not
};

struct Tool {
  const char* name;  // basename that fault rules and the log use
  Input (*input)(const std::vector<std::string>& args);  // may be null
  Outcome (*act)(const std::vector<std::string>& args, const Input& input, State& state);
  // How the real tool reports a refusal with this reason (a fault's `refuse`);
  // null: status 1 and "<name>: <reason>" on standard error.
  Outcome (*refuse)(const std::vector<std::string>& args, const std::string& reason, const State& state) = nullptr;
};

int runTool(const Tool& tool, int argc, char** argv);

void writeOut(int fd, const std::string& text);

}  // namespace simmac

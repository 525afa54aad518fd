// What every simulated program records about how it was started, and which
// injected fault applies to it.
#pragma once

#include "simmac/state.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace simmac {

struct Entry {
  std::string program;  // argv[0] as started
  std::vector<std::string> args;
  std::vector<std::pair<int, std::string>> fds;  // descriptors above 2 open at entry, with their targets
  bool groupLeader = false;                      // leads its own process group
  std::vector<std::string> env;                  // the environment, "K=V" each, in order
  int pid = 0;
};

// Call first in main: the descriptor list is only true before anything is opened.
Entry captureEntry(int argc, char** argv);

// One log record; takes the next sequence number from the state.
nlohmann::json logLine(State& s, const Entry& e, const std::string& name);

// Counts this invocation against every matching rule and returns the index of
// the first rule that fires, or -1.
int chooseFault(State& s, const std::string& name, const std::vector<std::string>& args);

}  // namespace simmac

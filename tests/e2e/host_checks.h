// What a finished session must leave behind on the simulated Mac: the routes
// and DNS as before, no runtime directory, the lock free, no engine running,
// no descriptor of the helper in any tool.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "simmac/state.h"

namespace e2e {

struct HostSnapshot {
  std::vector<std::string> routes;  // "dest via gateway on iface", sorted
  std::vector<std::string> dns;     // "service=a,b", in listing order
  // pf: "enabled" or "disabled", "token N of PID", "anchor PATH: R rules, T tables".
  std::vector<std::string> pf;
  bool operator==(const HostSnapshot&) const = default;
};

HostSnapshot snapshot();
std::string describe(const HostSnapshot& s);
// "dest via gateway on iface" is among the routes now.
bool hasRoute(const std::string& route);

// Polls `condition` every 20 ms until it holds (true) or `limit` has passed (false).
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// The demo Mac: default gateway 192.168.1.1, two enabled services (one with a
// DNS server, one without) and a disabled one. Its route exits 0 when the
// kernel refuses a change, as macOS's does.
void resetHost();

std::vector<std::string> runtimeDirs();  // varnok-* under the runtime parent
bool lockIsFree();
int runningEngines();
// Simulated tools still running (a tool a dead helper left behind).
int runningTools();
// The child of `parent` that runs the helper's own program; -1 for none.
pid_t helperChildOf(pid_t parent);
// The process that runs the helper's session: the helper itself, or, when it
// was started leading its process group (and so could not start a session),
// its child that leads one; -1 for none.
pid_t sessionOf(pid_t helper);
// The helper's watchdog: the child of its session's process that runs the
// helper's own program; -1 for none.
pid_t watchdogOf(pid_t helper);
// Running and not a zombie.
bool isAlive(pid_t pid);
// Log lines of tools that inherited a descriptor beyond 0-2.
std::vector<std::string> leakedDescriptors();
// Invocations of the short-lived system tools, in order: the engine and a
// route monitor (which runs for a whole session) left out.
std::vector<nlohmann::json> toolInvocations();
// Invocations of "route -n monitor".
std::vector<nlohmann::json> monitorRuns();

void addFault(const std::string& json);
void clearFaults();

// Asserts (gtest) everything above against the snapshot taken before.
void expectHostRestored(const HostSnapshot& before);

}  // namespace e2e

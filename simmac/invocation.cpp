/*
 * Captures how a process was started, turns that into a log record and decides which injected
 * fault it meets. The capture reads only the process itself and needs no state. The other two
 * steps change the state, one taking a sequence number and the other raising rule counters, so the
 * caller must save the state afterwards, as the engine does under the host lock.
 */
#include "simmac/invocation.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace simmac {

Entry captureEntry(int argc, char** argv) {
  Entry e;
  e.program = argc > 0 ? argv[0] : "";
  for (int n = 1; n < argc; ++n) e.args.emplace_back(argv[n]);
  e.pid = static_cast<int>(::getpid());
  e.groupLeader = ::getpgrp() == ::getpid();
  for (char** v = environ; *v; ++v) e.env.emplace_back(*v);
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The listing itself holds a descriptor open, which has to be left out of the result.
    int own = ::dirfd(d);
    while (dirent* ent = ::readdir(d)) {
      char* end = nullptr;
      long fd = std::strtol(ent->d_name, &end, 10);
      // Also drops "." and "..", which are not numbers.
      if (*end != '\0' || end == ent->d_name || fd <= 2 || fd == own) continue;
      std::string link = "/proc/self/fd/" + std::string(ent->d_name);
      char target[4096];
      ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      // readlink adds no terminator, so its return value gives the length. If it fails, the
      // descriptor is still recorded, with an empty target.
      e.fds.emplace_back(static_cast<int>(fd), n < 0 ? std::string() : std::string(target, static_cast<size_t>(n)));
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting makes the records comparable.
  std::sort(e.fds.begin(), e.fds.end());
  return e;
}

nlohmann::json logLine(State& s, const Entry& e, const std::string& name) {
  nlohmann::json fds = nlohmann::json::array();
  for (const auto& [fd, target] : e.fds) fds.push_back({{"fd", fd}, {"target", target}});
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return {{"seq", s.nextSeq++},
          {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
          {"pid", e.pid},
          {"program", e.program},
          {"name", name},
          {"args", e.args},
          {"fds", fds},
          {"pgrp_leader", e.groupLeader},
          {"env", e.env}};
}

int chooseFault(State& s, const std::string& name, const std::vector<std::string>& args) {
  int fired = -1;
  for (size_t n = 0; n < s.faults.size(); ++n) {
    Fault& f = s.faults[n];
    // "*" means the short-lived tools: not the engine, nor a route monitor,
    // which runs for a whole session and whether it is logged before it is
    // stopped is up to the scheduler.
    const bool monitor = name == "route" && std::find(args.begin(), args.end(), "monitor") != args.end();
    bool program = f.program == name || (f.program == "*" && name != "amneziawg-go" && !monitor);
    bool allArgs = std::all_of(f.args.begin(), f.args.end(), [&](const std::string& a) {
      return std::find(args.begin(), args.end(), a) != args.end();
    });
    // A rule without arguments matches every call of its program; otherwise its arguments may
    // appear in any order among others.
    if (!program || !allArgs) continue;
    ++f.count;
    // With nth 0 a rule fires at each match, with nth 2 at the second only. The loop goes on after
    // a hit so that later rules still count this call.
    if (fired < 0 && (f.nth == 0 || f.count == f.nth)) fired = static_cast<int>(n);
  }
  return fired;
}

}  // namespace simmac

// One record of the journal: a change to the host that a session is about to
// make, or a fact the undo needs (the boot, a process it started).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recovery/route_name.h"
#include "system/process.h"

namespace varnok {

enum class Step {
  boot,        // name: the boot the journal was written in
  runtimeDir,  // path: the runtime directory about to be created
  engine,      // process: the engine, recorded before it may run
  tool,        // process: a tool run, recorded before it may run
  interface,   // name: the engine's interface; nothing to undo
  route,       // route, via: a route about to be added (its gateway, or its interface)
  repoint,     // route, via: a route of the session about to be led through another gateway
  failed,      // the most recent change before this one did not take effect
  dns,         // name: a service; before: its servers until now ("Empty"); set: the new ones
  notOurs,     // route: a route of the session that someone else's route has taken the place of
  dnsRenamed,  // path: a service of a dns record that was renamed; name: its new name
  pfAnchor,    // name: the kill switch's anchor, about to be loaded
  pfEnable,    // pf about to be enabled ("pfctl -E"): the tool record after it names the pfctl
  pfToken,     // number: the token that enable took; process: the pfctl that took it (its pid)
};

struct JournalEntry {
  Step step = Step::failed;
  // Starts in a row at which undoing this entry failed (written back by them).
  int tries = 0;
  std::string path;
  Process process;
  std::string name;
  RouteName route;
  std::string via;
  std::vector<std::string> before;
  std::vector<std::string> set;
  std::uint64_t number = 0;
};

}  // namespace varnok

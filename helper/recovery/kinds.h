// Every kind of journal record in one table: its name in the file, how its
// values are written and checked when read back, and its undo. A new kind of
// host change is one row here.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "recovery/entry.h"

namespace varnok {

struct UndoContext;

struct Kind {
  Step step;
  std::string_view name;  // the record's "step"
  void (*encode)(const JournalEntry&, nlohmann::json&);
  // Checks every value as strictly as request input (the file is root's, but a
  // replay acts on it as root); false refuses the record.
  bool (*decode)(const nlohmann::json&, JournalEntry&);
  // No error: undone, or nothing of it is left. Null: nothing to undo.
  Error (*undo)(const JournalEntry&, UndoContext&);
  bool diesWithBoot;  // a restart of the Mac has undone it already
  bool endedFirst;    // a process that must have ended before anything else is judged
  bool isChange;      // what a following "failed" record refers to
  // Undone after every other record: pf's enable references, released only
  // once the kill switch's rules are flushed and everything else is undone.
  bool releasedLast = false;
};

const Kind& kindOf(Step step);

// What a route record may name: a route through a gateway, or a half-space
// route bound to the tunnel.
bool isRoute(const RouteName& route, std::string_view via);
// Null for a name no kind has.
const Kind* kindNamed(std::string_view name);

}  // namespace varnok

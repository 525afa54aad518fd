// How a session ends, as the client sees it: one last message, and when it is
// sent. Every way out of the connect sequence is one of these, so the rule
// "exactly one error, in its place" holds by construction.
#pragma once

#include <string_view>

#include "channel/wire.h"
#include "core/error.h"

namespace varnok {

enum class Report {
  beforeTeardown,  // sent at once; the teardown follows
  afterUndo,       // the undo run goes first; if it fails, the message becomes CLEANUP_FAILED
  afterTeardown,   // sent once the lock is released and the runtime directory is gone
};

struct [[nodiscard]] Outcome {
  Report when = Report::beforeTeardown;
  std::string_view state;
  std::string_view code;
  Error error;  // what the session returns; none for a normal end
};

// A step's failure: the code the client receives, and when.
inline Outcome failNow(std::string_view code, Error error) {
  return {Report::beforeTeardown, wire::state::error, code, std::move(error)};
}
inline Outcome failAfterUndo(std::string_view code, Error error) {
  return {Report::afterUndo, wire::state::error, code, std::move(error)};
}
inline Outcome failAtExit(std::string_view code, Error error) {
  return {Report::afterTeardown, wire::state::error, code, std::move(error)};
}

// A probe that passed: reported at once, its changes undone by the teardown.
inline Outcome tested() { return {Report::beforeTeardown, wire::state::tested, wire::code::engineConfigured, {}}; }
// The end of a connected session: undo, then "disconnected" (or CLEANUP_FAILED).
inline Outcome disconnected() { return {Report::afterUndo, wire::state::disconnected, wire::code::none, {}}; }

}  // namespace varnok

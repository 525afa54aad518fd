// What the client prints: every line carries the time since the client started.
#pragma once

#include <string>

namespace vclient {

void startClock();

// What a status line's explanation may depend on besides its state and code.
struct StatusContext {
  bool killSwitch = false;  // the session asked for it
  bool blocked = false;     // "blocked" has arrived: the next undo lifts the block
};

// "  0.012s  > text" on stdout: what the client itself does.
void note(const std::string& text);
// "  0.012s  ! text" on stderr: a problem on the client's side.
void problem(const std::string& text);
// "  0.012s  preparing      PROFILE_VALIDATED     request accepted"
void statusLine(const std::string& state, const std::string& code, const StatusContext& context = {});
// A line from the helper that is not a status message.
void strayLine(const std::string& line);

}  // namespace vclient

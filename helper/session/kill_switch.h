// The kill switch: while its session lives, nothing leaves the Mac outside the
// tunnel but what the session allows. Built on pf, without taking pf from
// anyone: its rules are one anchor below Apple's anchor point, loaded in one
// transaction and read back; pf runs for it on an enable reference (a token)
// of its own, which is all it ever releases. Everything is journalled before
// it exists, so that every undo (the session's, its watchdog's, the next
// start's) flushes the anchor first and then releases the token, only while
// it is listed and only in its own boot.
//
// Kept in force while it lives: the token is looked for and the anchor point
// checked every few seconds, in turn. A token gone (someone ran "pfctl -d",
// or released it) is taken anew at once; an anchor point gone (another main
// ruleset) cannot be put back without replacing someone else's rules, so the
// app is told, and the anchor is loaded anew once the anchor point is back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "recovery/journal.h"
#include "session/kill_switch_rules.h"

namespace varnok {

class KillSwitch {
 public:
  using Clock = std::chrono::steady_clock;

  // What the app is told of, when it changes.
  enum class Change { none, lost, back };

  KillSwitch(Journal& journal, KillSwitchPlan plan);

  // Loads the rules and takes a token. Errors: "PF_NO_ANCHOR_POINT" when the
  // main ruleset does not evaluate Apple's anchor point, a run's error, or a
  // read-back that disagrees.
  Error arm();
  // The tunnel is gone: from now on only loopback, DHCP and neighbour
  // discovery pass, until the undo releases it all.
  Error block();

  int msUntilDue() const;
  // The check that is due, and whatever it takes to keep the rules in force.
  Change checkIfDue();

 private:
  Error enable();
  Error load();

  Journal& journal_;
  KillSwitchPlan plan_;
  AnchorText rules_;
  struct Token {
    std::uint64_t number;
    pid_t taker;  // the pfctl that took it
  };
  std::optional<Token> token_;
  bool tokenHeld_ = true;
  bool anchorPoint_ = true;
  bool tokenNext_ = true;  // the checks take turns
  Clock::time_point next_;
};

}  // namespace varnok

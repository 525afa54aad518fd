#include "session/kill_switch.h"

#include <algorithm>

#include "build_config.h"
#include "core/deadline.h"
#include "recovery/pf.h"

namespace varnok {
namespace {

JournalEntry record(Step step, std::uint64_t number = 0) {
  JournalEntry entry;
  entry.step = step;
  entry.number = number;
  return entry;
}

}  // namespace

KillSwitch::KillSwitch(Journal& journal, KillSwitchPlan plan)
    : journal_(journal), plan_(std::move(plan)), next_(Clock::now() + cfg::killSwitchCheck / 2) {}

Error KillSwitch::arm() {
  auto evaluated = pf::appleAnchorsEvaluated(journal_.admitTool());
  if (evaluated.error) return evaluated.error;
  if (!evaluated.value) return fixedError("PF_NO_ANCHOR_POINT");
  JournalEntry anchor = record(Step::pfAnchor);
  anchor.name = cfg::pfAnchor;
  if (auto error = journal_.append(anchor)) return error;
  rules_ = killSwitchRules(plan_);
  if (auto error = load()) return error;
  return enable();
}

Error KillSwitch::block() {
  rules_ = blockingRules();
  return load();
}

Error KillSwitch::load() { return pf::loadAnchor(rules_.rules, rules_.labels, journal_.admitTool()); }

// A token is journalled as soon as it is known, with the pfctl that took it
// (pf lists it beside the token); the record before the run lets an undo find
// it by that pfctl, should the helper die in between.
Error KillSwitch::enable() {
  token_.reset();
  if (auto error = journal_.append(record(Step::pfEnable))) return error;
  pid_t taker = 0;
  const Admission admit = journal_.admitTool();
  auto token = pf::enable([&](pid_t pid) {
    taker = pid;
    return admit(pid);
  });
  if (token.error && taker != 0) {
    // It ran, but said no token: one it took anyway is listed under its pid.
    auto held = pf::references(journal_.admitTool());
    if (!held.error) {
      for (const auto& reference : held.value) {
        if (reference.pid == taker) token = {reference.token, {}};
      }
    }
  }
  if (token.error) return token.error;
  JournalEntry taken = record(Step::pfToken, token.value);
  taken.process.pid = taker;
  if (auto error = journal_.append(taken)) {
    (void)pf::release(token.value, journal_.admitTool());  // not recorded: not kept
    return error;
  }
  token_ = Token{token.value, taker};
  auto held = pf::references(journal_.admitTool());
  if (held.error) return held.error;
  return pf::listed(held.value, token.value, taker) ? Error{} : fixedError("PF_TOKEN_NOT_LISTED");
}

int KillSwitch::msUntilDue() const { return msUntil(next_); }

KillSwitch::Change KillSwitch::checkIfDue() {
  if (Clock::now() < next_) return Change::none;
  const bool wasInForce = tokenHeld_ && anchorPoint_;
  if (tokenNext_) {
    auto held = pf::references(journal_.admitTool());
    if (!held.error) {
      // pf turned off under everyone ("pfctl -d"), or the token released by
      // someone else: a new one keeps pf running for the rules.
      tokenHeld_ = token_ && pf::listed(held.value, token_->number, token_->taker);
      if (!tokenHeld_) tokenHeld_ = !enable();
    }
  } else {
    auto evaluated = pf::appleAnchorsEvaluated(journal_.admitTool());
    if (!evaluated.error) {
      // The anchor stays loaded under another main ruleset, but nothing
      // evaluates it; once the anchor point is back, it is loaded anew.
      const bool back = evaluated.value && !anchorPoint_;
      anchorPoint_ = evaluated.value && (!back || !load());
    }
  }
  tokenNext_ = !tokenNext_;
  next_ = Clock::now() + cfg::killSwitchCheck / 2;
  const bool inForce = tokenHeld_ && anchorPoint_;
  if (inForce == wasInForce) return Change::none;
  return inForce ? Change::back : Change::lost;
}

}  // namespace varnok

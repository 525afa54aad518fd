// A deadline is a value (the moment it ends), carried into each poll.
#pragma once

#include <chrono>
#include <climits>

namespace varnok {

struct Deadline {
  using Clock = std::chrono::steady_clock;
  Clock::time_point at = Clock::time_point::max();  // max: no deadline

  static Deadline in(Clock::duration d) { return Deadline{Clock::now() + d}; }

  bool passed() const { return Clock::now() >= at; }

  // Milliseconds left for poll(): -1 without a deadline, 0 once it has passed,
  // rounded up so that a poll never wakes just before the deadline.
  int pollTimeoutMs() const {
    if (at == Clock::time_point::max()) return -1;
    auto left = at - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
};

// Milliseconds from now until `when`, for a poll that must wake then: rounded
// up, 0 once it has come, and at most a minute (a loop that waits on several
// such moments wakes at least that often).
inline int msUntil(Deadline::Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Deadline::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left < 60000 ? left : 60000);
}

}  // namespace varnok

// Makes the k-th system-tool run of a session fail, for every k: whatever
// fails, the session reports it once and leaves the host as it found it. Each
// tool fails as it would on the Mac (route with status 0 and the reason in its
// output).
#include <gtest/gtest.h>

#include "harness.h"
#include "host_checks.h"
#include "messages.h"
#include "profiles.h"

namespace e2e {
namespace {

int errorsIn(const std::vector<Status>& messages) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const Status& s) { return s.state == "error"; }));
}

void sweep(const std::string& request) {
  resetHost();
  const HostSnapshot before = snapshot();
  auto clean = runSession(request);
  ASSERT_EQ(clean.exitStatus, 0) << describe(clean.messages);
  auto runs = toolInvocations();
  ASSERT_GT(runs.size(), 5u);

  for (std::size_t k = 1; k <= runs.size(); ++k) {
    SCOPED_TRACE("tool run " + std::to_string(k) + ": " + runs[k - 1].at("args").dump());
    resetHost();
    addFault(R"({"program":"*","refuse":"Network is unreachable","nth":)" + std::to_string(k) + "}");
    auto outcome = runSession(request);
    // A failed check try is simply retried, and a probe that passed reports
    // nothing of its teardown; every other failure is reported exactly once.
    bool retried = runs[k - 1].at("name") == "curl";
    bool passedProbe = std::find(outcome.messages.begin(), outcome.messages.end(), tested) != outcome.messages.end();
    int expectedErrors = retried || passedProbe ? 0 : 1;
    EXPECT_EQ(errorsIn(outcome.messages), expectedErrors) << describe(outcome.messages);
    EXPECT_EQ(outcome.exitStatus, expectedErrors) << describe(outcome.messages);
    expectHostRestored(before);
  }
}

TEST(FaultSweep, NormalSessionWithTwoDirectRoutesAndTwoServices) {
  sweep(requestLine(normalProfile, false, "ru", {"10.0.0.0/8", "198.51.100.0/24"}));
}

TEST(FaultSweep, ProbeSession) { sweep(requestLine(probeProfile, true, "ru", {"10.0.0.0/8", "198.51.100.0/24"})); }

}  // namespace
}  // namespace e2e

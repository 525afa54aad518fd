/*
 * Checks that a Teardown leaving scope runs its actions in reverse order, and that one that throws
 * does not keep the rest from running.
 */
#include "session/teardown.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace varnok {
namespace {

TEST(Teardown, RunsLastRegisteredFirstAndGoesOnPastAnActionThatThrows) {
  std::string order;
  {
    Teardown teardown;
    teardown.add([&] { order += "lock "; });
    teardown.add([&] { order += "engine "; });
    teardown.add([&] { throw std::bad_alloc(); });
    teardown.add([&] { order += "undo "; });
  }
  EXPECT_EQ(order, "undo engine lock ");
}

}  // namespace
}  // namespace varnok

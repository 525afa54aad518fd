/*
 * Checks parseDirectRoutes, which takes a mode and a list of IPv4 prefixes and returns the list or
 * INVALID_ROUTING. The mode is looked at first: without one, or with "off", the list is not judged
 * at all, and with "ru" every entry and the list as a whole must pass.
 */
#include "validation/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok {
namespace {

std::vector<std::string> hosts(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32");
  }
  return out;
}

TEST(DirectRoutes, NoModeOrOffIgnoresTheList) {
  // With "ru" the empty list, the overlong one and the malformed one would each be refused.
  const std::vector<std::string> lists[] = {{}, hosts(2001), {"garbage", "", " 10.0.0.0/8"}};
  for (const char* mode : {"", "off"}) {
    for (const auto& list : lists) {
      const auto r = parseDirectRoutes(mode, list);
      EXPECT_FALSE(r.error) << mode;
      EXPECT_TRUE(r.value.empty());
    }
  }
}

TEST(DirectRoutes, OnlyExactRuIsAMode) {
  for (const char* mode : {"RU", "Ru", "ru ", " ru", "ru\n", "OFF", "on", "all", "r", "ruu"}) {
    const auto r = parseDirectRoutes(mode, {"10.0.0.0/8"});
    EXPECT_EQ(r.error.text, "INVALID_ROUTING") << '"' << mode << '"';
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(DirectRoutes, EntryRule) {
  const std::pair<std::string, bool> cases[] = {
      {"10.0.0.0/8", true},
      {"1.2.3.4/32", true},
      {"192.168.0.0/16", true},
      {"10.128.0.0/9", true},
      {"255.255.255.254/31", true},
      {"10.1.0.0/8", false},  // host bits set
      {"10.0.0.1/8", false},
      {"10.64.0.0/9", false},
      {"2.0.0.0/7", false},  // canonical but below the floor
      {"0.0.0.0/0", false},
      {"10.0.0.0/08", false},
      {"010.0.0.0/8", false},
      {"10.0.0.00/8", false},
      {" 10.0.0.0/8", false},
      {"10.0.0.0/8 ", false},
      {"10.0.0.0 /8", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.0", false},
      {"10.0.0.0/33", false},
      {"10.0.0.0/+8", false},
      {"", false},
      {"2001:db8::/32", false},
      {"::ffff:10.0.0.0/104", false},
      {"::ffff:10.0.0.0/8", false},
      {"::a00:0/104", false},
  };
  for (const auto& [entry, ok] : cases) {
    // The tested entry comes second, so checking just the first one would not be enough.
    const auto r = parseDirectRoutes("ru", {"192.0.2.0/24", entry});
    EXPECT_EQ(!r.error, ok) << '"' << entry << '"';
    if (!ok) {
      EXPECT_EQ(r.error.text, "INVALID_ROUTING");
    }
  }
}

TEST(DirectRoutes, ListBoundsRepeatsAndOrder) {
  EXPECT_TRUE(parseDirectRoutes("ru", {}).error);
  auto list = hosts(2000);
  // With the ends swapped, a parser that sorted its result would fail the comparison.
  std::swap(list.front(), list.back());  // not sorted
  const auto full = parseDirectRoutes("ru", list);
  ASSERT_FALSE(full.error);
  EXPECT_EQ(full.value, list);
  EXPECT_TRUE(parseDirectRoutes("ru", hosts(2001)).error);

  // The repeat is not next to its twin, so comparing neighbours would miss it.
  EXPECT_TRUE(parseDirectRoutes("ru", {"10.0.0.0/8", "192.0.2.0/24", "10.0.0.0/8"}).error);
  // Prefixes that contain one another are not repeats and keep their order.
  const std::vector<std::string> nested = {"10.1.0.0/16", "10.0.0.0/8", "10.1.2.3/32"};
  const auto r = parseDirectRoutes("ru", nested);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.value, nested);
}

}  // namespace
}  // namespace varnok

/*
 * Checks that containsAddress finds a text in a tool's output only where it is not part of a
 * longer address.
 */
#include "session/probe.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

TEST(ContainsAddress, MatchesOnlyWholeAddresses) {
  const char* ifconfig =
      "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1280\n"
      "\tinet 10.8.0.20 --> 10.8.0.20 netmask 0xffffffff\n"
      "\tinet6 fd00::2 prefixlen 128\n";
  EXPECT_TRUE(containsAddress(ifconfig, "10.8.0.20"));
  EXPECT_FALSE(containsAddress(ifconfig, "10.8.0.2"));
  EXPECT_FALSE(containsAddress(ifconfig, "0.8.0.20"));
  EXPECT_TRUE(containsAddress(ifconfig, "fd00::2"));
  EXPECT_FALSE(containsAddress(ifconfig, "fd00::"));
  EXPECT_TRUE(containsAddress("    gateway: 192.168.1.1\n", "gateway: 192.168.1.1"));
  EXPECT_FALSE(containsAddress("    gateway: 192.168.1.10\n", "gateway: 192.168.1.1"));
  // The end of the text is a boundary too.
  EXPECT_TRUE(containsAddress("gateway: 192.168.1.1", "gateway: 192.168.1.1"));
  EXPECT_FALSE(containsAddress("anything", ""));
}

}  // namespace
}  // namespace varnok

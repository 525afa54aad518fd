/*
 * Checks how listings of network services and DNS servers are turned into lists, and when two
 * server lists count as equal. Both service parsers drop the header and differ in whether disabled
 * entries stay. previousServers yields either server texts or the single word "Empty", and
 * sameServers compares such lists.
 */
#include "recovery/dns_servers.h"

#include <gtest/gtest.h>


namespace varnok {
namespace {

TEST(EnabledServices, HeaderBlankAndDisabledLinesAreSkipped) {
  const char* listing =
      "\n  An asterisk (*) denotes that a network service is disabled.\n"
      "Wi-Fi\n"
      "*Bluetooth PAN\n"
      "\n"
      "  Thunderbolt Ethernet Slot 1  \r\n"
      "USB 10/100/1000 LAN\n";
  EXPECT_EQ(enabledServices(listing),
            (std::vector<std::string>{"Wi-Fi", "Thunderbolt Ethernet Slot 1", "USB 10/100/1000 LAN"}));
  // The header goes by its position as the first non-blank line, not by its wording, so a listing
  // of one line names no service.
  EXPECT_TRUE(enabledServices("Only a header line\n").empty());
  EXPECT_TRUE(enabledServices("").empty());
}

TEST(PreviousServers, ASentenceMeansEmptyAndServersKeepTheirOrder) {
  using List = std::vector<std::string>;
  EXPECT_EQ(previousServers("There aren't any DNS Servers set on Wi-Fi.\n"), List{"Empty"});
  EXPECT_EQ(previousServers(""), List{"Empty"});
  EXPECT_EQ(previousServers("192.168.1.1\n8.8.8.8\n2001:db8::53\n"), (List{"192.168.1.1", "8.8.8.8", "2001:db8::53"}));
  // Scoped servers are servers: none of them may be lost, wherever they stand.
  EXPECT_EQ(previousServers("fe80::1%en0\n192.168.1.1\n"), (List{"fe80::1%en0", "192.168.1.1"}));
  EXPECT_EQ(previousServers("192.168.1.1\nfe80::1%utun3\nfe80::2%5\n"),
            (List{"192.168.1.1", "fe80::1%utun3", "fe80::2%5"}));
  // The first field tells a list from a sentence; inside a list, only server
  // texts go on to the restore's argument list.
  EXPECT_EQ(previousServers("1.1.1.1 whatever\n"), List{"1.1.1.1"});
  // Dropped are a zone with ";" in it, a zone on an IPv4 address and an empty zone; the servers
  // around them stay.
  EXPECT_EQ(previousServers("1.1.1.1 fe80::1%en0;x 10.0.0.1%en0 fe80::1% 2001:db8::1\n"),
            (List{"1.1.1.1", "2001:db8::1"}));
  // "**" is the first field and no server, so the address further on does not count.
  EXPECT_EQ(previousServers("** Error: 1.1.1.1\n"), List{"Empty"});
  EXPECT_EQ(previousServers("fe80::1%en0/64\n"), List{"Empty"});
}

TEST(AllServices, DisabledServicesAreListedToo) {
  const char* listing =
      "An asterisk (*) denotes that a network service is disabled.\n"
      "Wi-Fi\n"
      "*Bluetooth PAN\n"
      "*\n"
      "USB 10/100/1000 LAN\n";
  // The asterisk is stripped from the name, and a line with nothing after it adds no entry.
  EXPECT_EQ(allServices(listing), (std::vector<std::string>{"Wi-Fi", "Bluetooth PAN", "USB 10/100/1000 LAN"}));
}

TEST(SameServers, EqualTextsOrTheSameAddresses) {
  using List = std::vector<std::string>;
  EXPECT_TRUE(sameServers(List{"Empty"}, List{"Empty"}));
  // Upper case and a written-out zero group change the text but not the address.
  EXPECT_TRUE(sameServers(List{"2001:DB8::1", "10.8.0.1"}, List{"2001:db8:0::1", "10.8.0.1"}));
  EXPECT_TRUE(sameServers(List{"fe80::1%en0"}, List{"fe80::1%en0"}));
  EXPECT_FALSE(sameServers(List{"fe80::1%en0"}, List{"fe80::1%en1"}));
  // Order counts, and so does the number of entries, as the repeated address below shows.
  EXPECT_FALSE(sameServers(List{"10.8.0.1", "10.8.0.2"}, List{"10.8.0.2", "10.8.0.1"}));
  EXPECT_FALSE(sameServers(List{"10.8.0.1"}, List{"Empty"}));
  EXPECT_FALSE(sameServers(List{"10.8.0.1"}, List{"10.8.0.1", "10.8.0.1"}));
}

}  // namespace
}  // namespace varnok

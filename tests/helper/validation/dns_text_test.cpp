/*
 * Checks which texts are accepted as DNS server addresses and which as network service names, one
 * table for each.
 */
#include "validation/dns_text.h"

#include <gtest/gtest.h>

#include <string>

namespace varnok::dns {
namespace {

// A zone after '%' is accepted on the fe80 addresses but not on IPv4. It must not be empty, and
// the refused "abcdefghijklmnop" has 16 characters, one more than an interface name can hold.
TEST(DnsText, ServersAsMacosListsThem) {
  const std::pair<std::string, bool> cases[] = {
      {"192.168.1.1", true},  {"2001:db8::53", true},  {"fe80::1%en0", true}, {"fe80::1%utun3", true},
      {"fe80::2%5", true},    {"10.0.0.1%en0", false}, {"fe80::1%", false},   {"fe80::1%en0;rm", false},
      {"fe80::1%en0/64", false}, {"fe80::1%abcdefghijklmnop", false}, {"Empty", false}, {"", false}};
  for (const auto& [text, ok] : cases) EXPECT_EQ(isServerText(text), ok) << text;
}

// The limit is 255 bytes. Blanks are fine inside a name but not at its start, and control
// characters are refused anywhere.
TEST(DnsText, ServiceNamesTheJournalCanHold) {
  const std::pair<std::string, bool> cases[] = {
      {"Wi-Fi", true},
      {"USB 10/100/1000 LAN", true},
      {"Caf\xc3\xa9 (2)", true},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"", false},
      {"*Bluetooth PAN", false},  // the listing's mark of a disabled service
      {" Wi-Fi", false},
      {"Wi-Fi\t", false},
      {"Wi\tFi", false},
      {"Wi-Fi\x7f", false},
      {"Caf\xe9", false},  // not UTF-8: no journal line could hold it
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(isServiceName(name), ok) << name;
}

}  // namespace
}  // namespace varnok::dns

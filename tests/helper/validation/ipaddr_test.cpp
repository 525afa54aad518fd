/*
 * Checks the parsing and printing of IPv4 and IPv6 addresses and prefixes against tables of
 * accepted and refused texts. parseAddress and parseCidr return an optional value, which format
 * and canonicalPrefix turn back into one fixed spelling. Comparing that spelling tests both
 * directions at once. The last test covers the questions asked of a parsed address: loopback,
 * IPv4-mapped, and its IPv4 form.
 */
#include "validation/ipaddr.h"

#include <gtest/gtest.h>

#include <string>

namespace varnok::ip {
namespace {

struct FormCase {
  std::string text;
  std::string canonical;  // empty: the text is refused
};

const FormCase addressCases[] = {
        // IPv4
        FormCase{"0.0.0.0", "0.0.0.0"}, FormCase{"255.255.255.255", "255.255.255.255"},
        FormCase{"10.8.0.2", "10.8.0.2"}, FormCase{"01.2.3.4", ""}, FormCase{"1.2.3.04", ""},
        FormCase{"1.2.3.00", ""}, FormCase{"256.1.1.1", ""}, FormCase{"1.2.3.1000", ""},
        FormCase{"1.2.3", ""}, FormCase{"1.2.3.4.5", ""}, FormCase{"1..3.4", ""}, FormCase{"1.2.3.4.", ""},
        FormCase{" 1.2.3.4", ""}, FormCase{"1.2.3.4 ", ""}, FormCase{"+1.2.3.4", ""}, FormCase{"1.2.3.-4", ""},
        FormCase{"0x1.2.3.4", ""}, FormCase{"16909060", ""}, FormCase{"", ""},
        // IPv6: case, leading zeros, compression
        FormCase{"::", "::"}, FormCase{"::1", "::1"}, FormCase{"1::", "1::"},
        FormCase{"2001:DB8::1", "2001:db8::1"},
        FormCase{"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        FormCase{"0:0:0:0:0:0:0:0", "::"}, FormCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        FormCase{"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"}, FormCase{"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        FormCase{"1:0:0:1:0:0:0:1", "1:0:0:1::1"},      // longest run wins
        FormCase{"1:0:0:1:1:0:0:1", "1::1:1:0:0:1"},    // first run on a tie
        FormCase{"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1"},  // a single zero group stays
        FormCase{"fd00:0:0:0:0:0:0:2", "fd00::2"},
        // IPv6 with a dotted tail
        FormCase{"::ffff:1.2.3.4", "::ffff:1.2.3.4"}, FormCase{"::FFFF:0102:0304", "::ffff:1.2.3.4"},
        FormCase{"::1.2.3.4", "::102:304"}, FormCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        FormCase{"::ffff:1.2.3.04", ""}, FormCase{"1:2:3:4:5:6:7:1.2.3.4", ""}, FormCase{"::1.2.3", ""},
        FormCase{"::1.2.3.4:5", ""}, FormCase{"1.2.3.4::", ""},
        // IPv6 malformed
        FormCase{"fe80::1%en0", ""}, FormCase{"fe80::1%1", ""}, FormCase{"1:2:3:4:5:6:7", ""},
        FormCase{"1:2:3:4:5:6:7:8:9", ""}, FormCase{"1:2:3:4:5:6:7::8", ""}, FormCase{"1::2::3", ""},
        FormCase{":::", ""}, FormCase{":1::", ""}, FormCase{"::1:", ""}, FormCase{"1:", ""}, FormCase{":", ""},
        FormCase{"12345::", ""}, FormCase{"g::1", ""}, FormCase{"[::1]", ""}, FormCase{"::1/128", ""},
        FormCase{" ::1", ""},
};

TEST(Address, ParsesStrictlyAndFormatsCanonically) {
  for (const auto& c : addressCases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto a = parseAddress(c.text);
    // Leaves before the value is read, since a refused text has none.
    if (c.canonical.empty()) {
      EXPECT_FALSE(a.has_value());
      continue;
    }
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(format(*a), c.canonical);
    // The canonical text is itself accepted, denotes the same address, and is a fixed point.
    const auto again = parseAddress(c.canonical);
    // Stops here if the canonical text is refused, because the next two lines read the value.
    ASSERT_TRUE(again.has_value());
    // Compares the parsed values, not just their texts, so two addresses that happened to print
    // alike would still be told apart.
    EXPECT_EQ(*again, *a);
    EXPECT_EQ(format(*again), c.canonical);
  }
}

// For a refused text, length and canonical are placeholders and are not looked at.
struct CidrCase {
  std::string text;
  bool ok;
  int length;
  std::string canonical;  // canonicalPrefix of the parsed prefix
};

const CidrCase cidrCases[] = {CidrCase{"10.8.0.2/32", true, 32, "10.8.0.2/32"},
                      CidrCase{"10.8.0.2/032", true, 32, "10.8.0.2/32"},
                      CidrCase{"10.8.0.2/0000000000000000000032", true, 32, "10.8.0.2/32"},
                      CidrCase{"0.0.0.0/0", true, 0, "0.0.0.0/0"}, CidrCase{"10.1.2.3/8", true, 8, "10.0.0.0/8"},
                      CidrCase{"10.255.0.0/9", true, 9, "10.128.0.0/9"},
                      CidrCase{"255.255.255.255/31", true, 31, "255.255.255.254/31"},
                      CidrCase{"fd00::2/128", true, 128, "fd00::2/128"},
                      CidrCase{"2001:db8::ff/64", true, 64, "2001:db8::/64"}, CidrCase{"::/0", true, 0, "::/0"},
                      CidrCase{"1:2:3:4:5:6:7:ffff/127", true, 127, "1:2:3:4:5:6:7:fffe/127"},
                      CidrCase{"10.8.0.2/33", false, 0, ""}, CidrCase{"::/129", false, 0, ""},
                      CidrCase{"10.8.0.2/99999999999999999999", false, 0, ""}, CidrCase{"10.8.0.2/", false, 0, ""},
                      CidrCase{"10.8.0.2", false, 0, ""}, CidrCase{"/8", false, 0, ""},
                      CidrCase{"10.0.0.0/8/8", false, 0, ""}, CidrCase{"10.0.0.0/ 8", false, 0, ""},
                      CidrCase{"10.0.0.0 /8", false, 0, ""}, CidrCase{"10.0.0.0/+8", false, 0, ""},
                      CidrCase{"10.0.0.0/-0", false, 0, ""}, CidrCase{"010.0.0.0/8", false, 0, ""},
                      CidrCase{"fe80::1%en0/64", false, 0, ""}};

TEST(Cidr, ParsesLengthAndClearsHostBits) {
  for (const auto& c : cidrCases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const auto p = parseCidr(c.text);
    // An assertion, not an expectation, because the lines below read the prefix and would do so on
    // an empty optional.
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->length, c.length);
    EXPECT_EQ(canonicalPrefix(*p), c.canonical);
  }
}

TEST(AddressKinds, LoopbackMappedAndIpv4View) {
  struct Case {
    std::string text;
    bool loopback;
    bool mapped;
    std::string ipv4;  // asIpv4, empty when none
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, "127.0.0.1"},
      {"127.255.255.254", true, false, "127.255.255.254"},
      {"126.255.255.255", false, false, "126.255.255.255"},
      {"128.0.0.1", false, false, "128.0.0.1"},
      {"0.0.0.0", false, false, "0.0.0.0"},
      {"::1", true, false, ""},
      {"::ffff:127.0.0.1", true, true, "127.0.0.1"},
      {"::ffff:10.0.0.1", false, true, "10.0.0.1"},
      {"::127.0.0.1", false, false, ""},  // IPv4-compatible, not mapped
      {"::fffe:127.0.0.1", false, false, ""},
      {"::2", false, false, ""},
      {"::", false, false, ""},
      {"1::1", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto a = parseAddress(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(isLoopback(*a), c.loopback);
    EXPECT_EQ(isIpv4Mapped(*a), c.mapped);
    // Gives a value for IPv4 itself and for mapped addresses. For other IPv6 addresses there is
    // none, even when they were written with a dotted tail.
    const auto v4 = asIpv4(*a);
    ASSERT_EQ(v4.has_value(), !c.ipv4.empty());
    if (v4) {
      EXPECT_FALSE(v4->v6);
      EXPECT_EQ(format(*v4), c.ipv4);
    }
  }
}

}  // namespace
}  // namespace varnok::ip

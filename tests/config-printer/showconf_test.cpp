// showconf_main against trees handed over by the reader double: the whole
// standard output and error, the result, and that every block of the tree is
// freed exactly once on every path.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device_tree.h"
#include "free_tracker.h"
#include "reader_double.h"
#include "showconf_run.h"

namespace {

// Keys whose bytes count up from a start value, and their Base64 texts.
void fill_key(uint8_t key[WG_KEY_LEN], int start) {
  for (int i = 0; i < WG_KEY_LEN; ++i) key[i] = static_cast<uint8_t>(start + i);
}
// The number in each name is the start value given to fill_key: fill_key(key, 96) produces the
// bytes whose text is key_96.
const std::string key_0 = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
const std::string key_32 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
const std::string key_64 = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
const std::string key_96 = "YGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn8=";
const std::string key_128 = "gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8=";
const std::string key_200 = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=";

// Bit 1 and bits 5 to 29, 26 bits in all, which is one for each row of device_flag_lines.
constexpr uint32_t all_device_bits = 0x3fffffe2;

// A device whose every field holds a distinct value, with all five I-texts
// and the fields the printer does not read filled as well; flags clear.
wgdevice *populated_device() {
  // listen_port and fwmark stay 0 here, because their lines depend on the value and not on a flag;
  // a test that wants them sets them itself.
  wgdevice *dev = tree_new_device();
  std::memcpy(dev->name, "utun7", 6);
  dev->ifindex = 7;
  fill_key(dev->public_key, 128);
  fill_key(dev->private_key, 0);
  fill_key(dev->header_protection_key, 200);
  dev->jc = 4;
  dev->jmin = 40;
  dev->jmax = 70;
  dev->s1 = 15;
  dev->s2 = 20;
  dev->s3 = 30;
  dev->s4 = 65535;
  // Equal bounds are expected as a single number, different ones as a pair: {1, 1} prints as 1 and
  // {5, 10} as 5-10.
  dev->h1 = {1, 1};
  dev->h2 = {5, 10};
  dev->h3 = {4294967295u, 4294967295u};
  dev->h4 = {100, 200};
  // A zero range is still expected to print, as 0, when its bit is set. This differs from a peer's
  // persistent keepalive, where zero suppresses the line.
  dev->content_padding_addition = {0, 0};
  dev->rekey_after_time = {120, 120};
  dev->rekey_timeout = {5, 5};
  dev->reject_after_time = {180, 180};
  dev->keepalive_timeout = {10, 10};
  dev->max_handshake_attempts = {1, 65535};
  tree_set_i_text(dev, 1, "<b 0xf6ab3ca6>");
  tree_set_i_text(dev, 2, "<r 16>");
  tree_set_i_text(dev, 3, "<b 0x01><t>");
  tree_set_i_text(dev, 4, "<rc 8>");
  tree_set_i_text(dev, 5, "<c>");
  dev->random_trailers = 0;
  // 3 has its lowest bit set and so prints as on, which a comparison with 1 would miss.
  dev->disable_cookies = 3;
  return dev;
}

// A peer whose fields the printer does not read hold values.
wgpeer *peer_with_key(wgdevice *dev, int key_start) {
  // The peer starts zeroed, so until a test sets more, its flags, keepalive and endpoint family
  // are 0 and its list of allowed IPs is empty. Its whole section is then the header and the
  // PublicKey line.
  wgpeer *peer = tree_add_peer(dev);
  fill_key(peer->public_key, key_start);
  peer->last_handshake_sec = 1700000000;
  peer->rx_bytes = 123456;
  peer->tx_bytes = 654321;
  return peer;
}

// Fixture that joins the tree builder, the reader double, the free tracker and the output capture.
// A test builds a complete tree, passes it to serve_and_run and compares the returned text; the
// tree must not be touched afterwards, as its blocks have been freed by then. The frees are
// checked inside run, so each call covers them without further code in the test.
class Showconf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reader double and the block list live in static variables that outlast a test, so both
    // are cleared before each one.
    reader_double_reset();
    tree_forget_blocks();
  }

  // Serves the tree, runs "showconf wg0" and checks the frees.
  showconf_run serve_and_run(wgdevice *tree, int error = 0) {
    reader_double_serve(tree, error);
    return run({"showconf", "wg0"});
  }

  showconf_run run(const std::vector<const char *> &args) {
    // The watch copies the block list as it stands, so the tree has to be complete by now; a block
    // added later would not be counted.
    free_tracker::watch_tree_blocks();
    showconf_run result = run_showconf(args);
    std::vector<int> frees = free_tracker::finish();
    // Where free is not wrapped, finish returns an empty vector, and the size comparison below
    // would fail for each tree that has blocks.
    if (free_tracker::available()) {
      // Shows that no block was left out of the watch, which the loop over the counts alone could
      // not reveal.
      EXPECT_EQ(frees.size(), tree_block_count());
      for (size_t i = 0; i < frees.size(); ++i)
        EXPECT_EQ(frees[i], 1) << "block " << i << " of the tree, in build order";
    }
    // Comes after the size comparison, which still needs the list. Tests that loop over cases rely
    // on it: the next case must watch only its own tree and not addresses from this one.
    tree_forget_blocks();
    return result;
  }

  // Output of a bare device with one peer keyed from 0, plus the peer lines.
  static std::string one_peer_output(const std::string &peer_lines) {
    return "[Interface]\n\n[Peer]\nPublicKey = " + key_0 + "\n" + peer_lines;
  }
};

// The command name in the usage line comes from the first argument, so "show" is expected to give
// "awg show". No tree is served here.
TEST_F(Showconf, UsageLineForAnyOtherArgumentCount) {
  struct usage_case {
    std::vector<const char *> args;
    const char *expected;
  };
  const usage_case cases[] = {
      {{"showconf"}, "Usage: awg showconf <interface>\n"},
      {{"show", "wg0", "extra"}, "Usage: awg show <interface>\n"},
  };
  for (const usage_case &c : cases) {
    showconf_run r = run(c.args);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.expected);
  }
  // The count is not reset between the cases, so 0 shows that neither of them reached the reader.
  EXPECT_EQ(reader_double_calls(), 0);
}

TEST_F(Showconf, UnreadableInterfaceReportsAndFreesWhatTheReaderLeft) {
  struct failure_case {
    const char *name;
    int error;
    // A function rather than a finished tree, so that each tree is built just before its own run.
    // Trees built up front would all be in the block list during the first run, and those not
    // served would be reported as never freed.
    wgdevice *(*build)();
  };
  const failure_case cases[] = {
      {"no tree", ENODEV, [] { return static_cast<wgdevice *>(nullptr); }},
      {"bare device", EACCES, [] { return tree_new_device(); }},
      {"device with I-texts", ENOENT, populated_device},
      {"partial tree", EPROTO,
       [] {
         // Twelve blocks that the failure path has to free: the device, five I-texts, two peers
         // and two allowed IPs for each peer.
         wgdevice *dev = populated_device();
         for (int p = 0; p < 2; ++p) {
           wgpeer *peer = peer_with_key(dev, 32 * p);
           tree_add_allowed_ip(peer, WG_FAMILY_IPV4, "10.0.0.1", 32);
           tree_add_allowed_ip(peer, WG_FAMILY_IPV6, "fd00::1", 128);
         }
         return dev;
       }},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the call count again, so that the check for exactly one call holds for each case.
    reader_double_reset();
    showconf_run r = serve_and_run(c.build(), c.error);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "");
    // The text is built from the error that was served, so a change of errno before the message is
    // composed would show up here.
    EXPECT_EQ(r.err, std::string("Unable to access interface: ") + std::strerror(c.error) + "\n");
    EXPECT_EQ(reader_double_calls(), 1);
    EXPECT_STREQ(reader_double_interface(), "wg0");
  }
}

TEST_F(Showconf, DeviceWithoutPeersEndsWithOneBlankLine) {
  wgdevice *dev = tree_new_device();
  dev->listen_port = 51820;
  // The key needs its bit, while the port is printed just because it is not zero.
  dev->flags = WGDEVICE_HAS_PRIVATE_KEY;
  fill_key(dev->private_key, 0);
  showconf_run r = serve_and_run(dev);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "[Interface]\nListenPort = 51820\nPrivateKey = " + key_0 + "\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_STREQ(reader_double_interface(), "wg0");
}

TEST_F(Showconf, ListenPortAndFirewallMarkOnlyWhenNotZero) {
  struct port_mark_case {
    uint16_t port;
    uint32_t mark;
    const char *lines;
  };
  // The flags stay 0 throughout, so the values alone decide. The mark is expected in lowercase
  // hexadecimal without padding: 255 gives 0xff. The last two rows also fix the order, port before
  // mark.
  const port_mark_case cases[] = {
      {0, 0, ""},
      {51820, 0, "ListenPort = 51820\n"},
      {0, 255, "FwMark = 0xff\n"},
      {65535, 0xffffffff, "ListenPort = 65535\nFwMark = 0xffffffff\n"},
      {1, 0x1234abcd, "ListenPort = 1\nFwMark = 0x1234abcd\n"},
  };
  for (const port_mark_case &c : cases) {
    SCOPED_TRACE(c.lines);
    wgdevice *dev = tree_new_device();
    dev->listen_port = c.port;
    dev->fwmark = c.mark;
    showconf_run r = serve_and_run(dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string("[Interface]\n") + c.lines + "\n");
  }
}

struct flag_line {
  // Written as numbers in the table, not as the names from device.h, so a changed constant there
  // cannot change the expectation along with the code.
  uint32_t bit;
  const char *line;
};

// Each device bit and its line for populated_device().
const flag_line device_flag_lines[] = {
    {0x2, "PrivateKey = AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=\n"},
    {0x20, "Jc = 4\n"},
    {0x40, "Jmin = 40\n"},
    {0x80, "Jmax = 70\n"},
    {0x100, "S1 = 15\n"},
    {0x200, "S2 = 20\n"},
    {0x400, "H1 = 1\n"},
    {0x800, "H2 = 5-10\n"},
    {0x1000, "H3 = 4294967295\n"},
    {0x2000, "H4 = 100-200\n"},
    {0x4000, "S3 = 30\n"},
    {0x8000, "S4 = 65535\n"},
    {0x10000, "I1 = <b 0xf6ab3ca6>\n"},
    {0x20000, "I2 = <r 16>\n"},
    {0x40000, "I3 = <b 0x01><t>\n"},
    {0x80000, "I4 = <rc 8>\n"},
    {0x100000, "I5 = <c>\n"},
    {0x200000, "HeaderProtectionKey = yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=\n"},
    {0x400000, "ContentPaddingAddition = 0\n"},
    {0x800000, "RekeyAfterTime = 120\n"},
    {0x1000000, "RekeyTimeout = 5\n"},
    {0x2000000, "RejectAfterTime = 180\n"},
    {0x4000000, "KeepaliveTimeout = 10\n"},
    {0x8000000, "MaxHandshakeAttempts = 1-65535\n"},
    {0x10000000, "RandomTrailers = off\n"},
    {0x20000000, "DisableCookies = on\n"},
};

// Each field of the device is filled but just one bit is set, so a bit tied to the wrong field, or
// a line printed without its bit, changes the output.
TEST_F(Showconf, EachDeviceBitPrintsItsLineAlone) {
  uint32_t covered = 0;
  for (const flag_line &c : device_flag_lines) {
    SCOPED_TRACE(c.line);
    covered |= c.bit;
    wgdevice *dev = populated_device();
    dev->flags = c.bit;
    showconf_run r = serve_and_run(dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, std::string("[Interface]\n") + c.line + "\n");
    EXPECT_EQ(r.err, "");
  }
  // Fails when a row is dropped from the table or a bit is missing from it, so the loop cannot
  // pass with a gap.
  EXPECT_EQ(covered, all_device_bits);
}

TEST_F(Showconf, ClearOrUnknownDeviceBitsPrintNothing) {
  // The complement is 0xc000001d: bits 0, 2, 3, 4, 30 and 31. The fields are filled in both cases,
  // so only the flags keep the lines away.
  for (uint32_t flags : {0u, ~all_device_bits}) {
    SCOPED_TRACE(flags);
    wgdevice *dev = populated_device();
    dev->flags = flags;
    showconf_run r = serve_and_run(dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "[Interface]\n\n");
  }
}

// The printed order is not the numeric order of the bits: S3 and S4, bits 0x4000 and 0x8000, come
// before H1, which is 0x400. Sorting the printer's table by bit would break this test.
TEST_F(Showconf, AllDeviceBitsPrintInTableOrder) {
  wgdevice *dev = populated_device();
  dev->flags = all_device_bits;
  dev->listen_port = 51820;
  dev->fwmark = 0xca6c;
  showconf_run r = serve_and_run(dev);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out,
            "[Interface]\n"
            "ListenPort = 51820\n"
            "FwMark = 0xca6c\n"
            "PrivateKey = " + key_0 + "\n"
            "Jc = 4\n"
            "Jmin = 40\n"
            "Jmax = 70\n"
            "S1 = 15\n"
            "S2 = 20\n"
            "S3 = 30\n"
            "S4 = 65535\n"
            "H1 = 1\n"
            "H2 = 5-10\n"
            "H3 = 4294967295\n"
            "H4 = 100-200\n"
            "I1 = <b 0xf6ab3ca6>\n"
            "I2 = <r 16>\n"
            "I3 = <b 0x01><t>\n"
            "I4 = <rc 8>\n"
            "I5 = <c>\n"
            "HeaderProtectionKey = " + key_200 + "\n"
            "ContentPaddingAddition = 0\n"
            "RekeyAfterTime = 120\n"
            "RekeyTimeout = 5\n"
            "RejectAfterTime = 180\n"
            "KeepaliveTimeout = 10\n"
            "MaxHandshakeAttempts = 1-65535\n"
            "RandomTrailers = off\n"
            "DisableCookies = on\n"
            "\n");
  EXPECT_EQ(r.err, "");
}

// The same value goes into two device fields and one peer field, so the three lines must agree. 2
// and 0xfe are not zero but have a clear lowest bit and print as off; 0xff prints as on.
TEST_F(Showconf, BooleansUseOnlyTheirLowestBit) {
  struct boolean_case {
    uint8_t value;
    const char *text;
  };
  const boolean_case cases[] = {{0, "off"}, {1, "on"}, {2, "off"}, {3, "on"}, {0xfe, "off"}, {0xff, "on"}};
  for (const boolean_case &c : cases) {
    // Without the cast the byte would appear in the trace as a character instead of a number.
    SCOPED_TRACE(static_cast<int>(c.value));
    wgdevice *dev = tree_new_device();
    dev->flags = WGDEVICE_HAS_RANDOM_TRAILERS | WGDEVICE_HAS_DISABLE_COOKIES;
    dev->random_trailers = c.value;
    dev->disable_cookies = c.value;
    wgpeer *peer = peer_with_key(dev, 0);
    peer->flags = WGPEER_HAS_ADVANCED_SECURITY;
    peer->advanced_security = c.value;
    showconf_run r = serve_and_run(dev);
    const std::string text = c.text;
    EXPECT_EQ(r.out, "[Interface]\nRandomTrailers = " + text + "\nDisableCookies = " + text +
                         "\n\n[Peer]\nPublicKey = " + key_0 + "\nAdvancedSecurity = " + text + "\n");
  }
}

TEST_F(Showconf, PeerFlagsAndThePublicKeyThatIsAlwaysPrinted) {
  struct peer_flag_case {
    uint32_t flags;
    uint8_t advanced_security;
    std::string lines;
  };
  // The first row has advanced_security set but its flag clear, so nothing may be printed for it.
  // The last row sets each bit except the two known ones and expects the same silence.
  const peer_flag_case cases[] = {
      {0, 1, ""},
      {WGPEER_HAS_PRESHARED_KEY, 0, "PresharedKey = " + key_96 + "\n"},
      {WGPEER_HAS_ADVANCED_SECURITY, 0, "AdvancedSecurity = off\n"},
      {WGPEER_HAS_ADVANCED_SECURITY, 1, "AdvancedSecurity = on\n"},
      {WGPEER_HAS_PRESHARED_KEY | WGPEER_HAS_ADVANCED_SECURITY, 1,
       "PresharedKey = " + key_96 + "\nAdvancedSecurity = on\n"},
      {~uint32_t{WGPEER_HAS_PRESHARED_KEY | WGPEER_HAS_ADVANCED_SECURITY}, 1, ""},
  };
  for (const peer_flag_case &c : cases) {
    SCOPED_TRACE(c.flags);
    wgdevice *dev = tree_new_device();
    wgpeer *peer = peer_with_key(dev, 0);
    peer->flags = c.flags;
    // Filled in each case, so that only the flag decides whether the preshared key appears.
    fill_key(peer->preshared_key, 96);
    peer->advanced_security = c.advanced_security;
    showconf_run r = serve_and_run(dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, one_peer_output(c.lines));
  }
}

TEST_F(Showconf, AllowedIpsOfBothFamiliesAndUnknownOnesLeftOut) {
  struct entry {
    uint16_t family;
    const char *address;
    uint8_t cidr;
  };
  // The line is empty only for a peer without entries. The prefix length is expected as stored,
  // unsigned and with no upper limit: 200 must not turn into -56, as it would if read as a signed
  // byte.
  struct allowed_ips_case {
    const char *name;
    std::vector<entry> entries;
    const char *line;
  };
  // 10 is AF_INET6 on Linux but means nothing to the reader.
  const allowed_ips_case cases[] = {
      {"none", {}, ""},
      {"both families", {{2, "0.0.0.0", 0}, {30, "::", 0}}, "AllowedIPs = 0.0.0.0/0, ::/0\n"},
      {"one IPv6", {{30, "fd00::1", 128}}, "AllowedIPs = fd00::1/128\n"},
      {"three",
       {{2, "10.0.0.0", 8}, {2, "192.168.1.0", 24}, {30, "2001:db8::", 32}},
       "AllowedIPs = 10.0.0.0/8, 192.168.1.0/24, 2001:db8::/32\n"},
      {"unknown in the middle",
       {{2, "10.0.0.1", 32}, {10, "fd00::1", 128}, {30, "fd00::2", 128}},
       "AllowedIPs = 10.0.0.1/32, fd00::2/128\n"},
      {"unknown first", {{0, "10.0.0.1", 32}, {2, "10.0.0.2", 32}}, "AllowedIPs = 10.0.0.2/32\n"},
      // The entry before it has already printed its separator.
      {"unknown last", {{2, "10.0.0.1", 32}, {0, "10.0.0.2", 32}}, "AllowedIPs = 10.0.0.1/32, \n"},
      {"only unknown", {{10, "fd00::1", 128}}, "AllowedIPs = \n"},
      {"prefix length above 127", {{2, "10.0.0.1", 200}}, "AllowedIPs = 10.0.0.1/200\n"},
  };
  for (const allowed_ips_case &c : cases) {
    SCOPED_TRACE(c.name);
    wgdevice *dev = tree_new_device();
    wgpeer *peer = peer_with_key(dev, 0);
    // Entries are appended, so the order in a row is the order expected in the line. Rows that
    // pair an unknown family with an address can be built because the address is parsed by its
    // form, not by its family.
    for (const entry &e : c.entries) tree_add_allowed_ip(peer, e.family, e.address, e.cidr);
    showconf_run r = serve_and_run(dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, one_peer_output(c.line));
  }
}

// The family field alone decides whether and how an endpoint is printed. IPv6 addresses stand in
// brackets, to keep their colons apart from the one before the port.
TEST_F(Showconf, EndpointsOfBothFamiliesAndNone) {
  struct endpoint_case {
    const char *name;
    uint8_t family;
    const char *address;
    uint16_t port;
    int length_byte;  // -1: as the builder sets it
    const char *line;
  };
  // The last two rows carry a complete address and port and differ from printable ones just in the
  // family, so an empty line there cannot come from missing data.
  const endpoint_case cases[] = {
      {"IPv4", 2, "192.0.2.1", 51820, -1, "Endpoint = 192.0.2.1:51820\n"},
      {"IPv6", 30, "2001:db8::1", 443, -1, "Endpoint = [2001:db8::1]:443\n"},
      {"IPv4-mapped IPv6", 30, "::ffff:192.0.2.1", 1, -1, "Endpoint = [::ffff:192.0.2.1]:1\n"},
      {"length byte not consulted", 2, "127.0.0.1", 65535, 0, "Endpoint = 127.0.0.1:65535\n"},
      {"no endpoint", 0, "192.0.2.1", 51820, -1, ""},
      {"Linux's IPv6 number", 10, "2001:db8::1", 443, -1, ""},
  };
  for (const endpoint_case &c : cases) {
    SCOPED_TRACE(c.name);
    wgdevice *dev = tree_new_device();
    wgpeer *peer = peer_with_key(dev, 0);
    // The builder is chosen by the form of the address, since the family in the row may be one
    // that neither builder sets.
    if (std::strchr(c.address, ':'))
      tree_set_endpoint_v6(peer, c.address, c.port);
    else
      tree_set_endpoint_v4(peer, c.address, c.port);
    // Has to follow the builder, which clears the endpoint and writes its own family and length.
    peer->endpoint.sa.family = c.family;
    if (c.length_byte >= 0) peer->endpoint.sa.len = static_cast<uint8_t>(c.length_byte);
    // The line after the endpoint follows whether or not it was printed.
    peer->persistent_keepalive = {25, 25};
    showconf_run r = serve_and_run(dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, one_peer_output(std::string(c.line) + "PersistentKeepalive = 25\n"));
  }
}

// The line is left out only when both bounds are 0. The range {0, 1} still prints, as 0-1, and {1,
// 0} prints as 1-0, so the bounds are neither sorted nor corrected.
TEST_F(Showconf, PersistentKeepaliveUnlessAllZero) {
  struct keepalive_case {
    u16_range keepalive;
    const char *line;
  };
  const keepalive_case cases[] = {
      {{0, 0}, ""},
      {{25, 25}, "PersistentKeepalive = 25\n"},
      {{0, 1}, "PersistentKeepalive = 0-1\n"},
      {{1, 0}, "PersistentKeepalive = 1-0\n"},
      {{65535, 65535}, "PersistentKeepalive = 65535\n"},
  };
  for (const keepalive_case &c : cases) {
    SCOPED_TRACE(c.line);
    wgdevice *dev = tree_new_device();
    wgpeer *peer = peer_with_key(dev, 0);
    peer->persistent_keepalive = c.keepalive;
    showconf_run r = serve_and_run(dev);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, one_peer_output(c.line));
  }
}

// Also the large tree for the sanitizers: several peers, several allowed IPs
// each, all five I-texts (present although their bits are clear).
TEST_F(Showconf, ThreePeersSeparatedBySingleBlankLines) {
  // The finished tree has 17 blocks: the device, five I-texts, three peers and eight allowed IPs.
  wgdevice *dev = populated_device();
  dev->listen_port = 51820;
  // With this one bit set, the other filled device fields must stay out of the output.
  dev->flags = WGDEVICE_HAS_PRIVATE_KEY;

  wgpeer *first = peer_with_key(dev, 32);
  first->flags = WGPEER_HAS_PRESHARED_KEY;
  fill_key(first->preshared_key, 96);
  tree_add_allowed_ip(first, WG_FAMILY_IPV4, "10.8.0.2", 32);
  tree_add_allowed_ip(first, WG_FAMILY_IPV6, "fd00:8::2", 128);
  tree_add_allowed_ip(first, WG_FAMILY_IPV4, "192.168.50.0", 24);
  tree_set_endpoint_v4(first, "198.51.100.7", 51820);
  first->persistent_keepalive = {25, 25};

  // No flags, endpoint or keepalive, so this peer is expected to have just its key and its allowed
  // IPs, with nothing carried over from the peer before.
  wgpeer *second = peer_with_key(dev, 64);
  tree_add_allowed_ip(second, WG_FAMILY_IPV4, "10.8.0.3", 32);
  tree_add_allowed_ip(second, 0, "10.8.0.4", 32);
  tree_add_allowed_ip(second, WG_FAMILY_IPV4, "10.8.0.5", 32);

  wgpeer *third = peer_with_key(dev, 128);
  third->flags = WGPEER_HAS_ADVANCED_SECURITY;
  third->advanced_security = 1;
  tree_add_allowed_ip(third, WG_FAMILY_IPV4, "0.0.0.0", 0);
  tree_add_allowed_ip(third, WG_FAMILY_IPV6, "::", 0);
  tree_set_endpoint_v6(third, "2001:db8::7", 443);

  showconf_run r = serve_and_run(dev);
  EXPECT_EQ(r.result, 0);
  // The blank lines stand between sections: the text ends right after the last peer's endpoint,
  // unlike a device without peers, whose output ends with a blank line. Within a peer the order is
  // keys, AdvancedSecurity, AllowedIPs, Endpoint and PersistentKeepalive.
  EXPECT_EQ(r.out,
            "[Interface]\n"
            "ListenPort = 51820\n"
            "PrivateKey = " + key_0 + "\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + key_32 + "\n"
            "PresharedKey = " + key_96 + "\n"
            "AllowedIPs = 10.8.0.2/32, fd00:8::2/128, 192.168.50.0/24\n"
            "Endpoint = 198.51.100.7:51820\n"
            "PersistentKeepalive = 25\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + key_64 + "\n"
            "AllowedIPs = 10.8.0.3/32, 10.8.0.5/32\n"
            "\n"
            "[Peer]\n"
            "PublicKey = " + key_128 + "\n"
            "AdvancedSecurity = on\n"
            "AllowedIPs = 0.0.0.0/0, ::/0\n"
            "Endpoint = [2001:db8::7]:443\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace

// awg showconf: the device reader over the configuration a tunnel holds, and
// the configuration printer linked into the simulated control tool.
#include "fixture.h"
#include "simmac/device_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

using namespace simtest;

namespace {

// Keys whose raw bytes are easy to tell apart: 00..1f, 20..3f, 40..5f, ff..ff.
const std::string key0 = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3=";
// A key has 32 bytes, or 256 bits, while 43 base64 characters carry 258. The two spare bits at the
// end must be zero, and a case of the refusal test below breaks this rule.
const std::string key1 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
const std::string key2 = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=";
const std::string keyF = "//////////////////////////////////////////8=";
const std::string hex0 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string hex1 = "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
const std::string hex2 = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";
const std::string hexF = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
const std::string hexZero(64, '0');

// Writes n bytes as 2n lower-case digits, so a key gives 64. The buffer holds two digits and the
// terminating zero.
std::string hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}

// The tree has its own family numbers, 2 and 30 in the dumps below, and AF_INET6 is not the same
// number on every platform. They are translated before inet_ntop sees them. Any other family
// leaves the text at "?".
std::string address(uint16_t family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = "?";
  int af = family == WG_FAMILY_IPV4 ? AF_INET : family == WG_FAMILY_IPV6 ? AF_INET6 : AF_UNSPEC;
  if (af != AF_UNSPEC) inet_ntop(af, bytes, text, sizeof text);
  return text;
}

// Both ends are printed even when they are equal, so a single value such as 7 shows as 7-7 and a
// range with only one end set would be noticed.
std::string range(const u32_range& r) { return std::to_string(r.min) + "-" + std::to_string(r.max); }
std::string range(const u16_range& r) { return std::to_string(r.min) + "-" + std::to_string(r.max); }

std::string flags(uint32_t bits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", bits);
  return text;
}

// Every field of the tree that the printer reads, one line each.
std::string describe(const wgdevice& d) {
  std::string out;
  out += "flags " + flags(d.flags) + "\n";
  out += "private " + hex(d.private_key, WG_KEY_LEN) + "\n";
  out += "listen_port " + std::to_string(d.listen_port) + " fwmark " + std::to_string(d.fwmark) + "\n";
  out += "j " + std::to_string(d.jc) + " " + std::to_string(d.jmin) + " " + std::to_string(d.jmax) + "\n";
  out += "s " + std::to_string(d.s1) + " " + std::to_string(d.s2) + " " + std::to_string(d.s3) + " " +
         std::to_string(d.s4) + "\n";
  out += "h " + range(d.h1) + " " + range(d.h2) + " " + range(d.h3) + " " + range(d.h4) + "\n";
  // A null pointer means that the key was not given, while an empty string means that it was given
  // without a value. The dump keeps them apart as "null" and "[]", so a configuration with "I2 = "
  // must produce "i2 []".
  const char* texts[] = {d.i1, d.i2, d.i3, d.i4, d.i5};
  for (int n = 0; n < 5; ++n)
    out += "i" + std::to_string(n + 1) + (texts[n] ? " [" + std::string(texts[n]) + "]" : " null") + "\n";
  // Peers are written in list order, and so are the allowed addresses of each peer. The comparison
  // therefore also checks that the reader keeps the order of the configuration.
  for (const wgpeer* p = d.first_peer; p; p = p->next_peer) {
    out += "peer flags " + flags(p->flags) + "\n";
    out += " public " + hex(p->public_key, WG_KEY_LEN) + "\n";
    out += " preshared " + hex(p->preshared_key, WG_KEY_LEN) + "\n";
    const wg_endpoint& e = p->endpoint;
    // The family, read through the common header, decides whether the IPv4 or the IPv6 form of the
    // endpoint is valid. A peer without an endpoint has length 0 and family 0, and then neither
    // form is read. Ports are kept in network byte order, hence the ntohs.
    out += " endpoint len " + std::to_string(e.sa.len) + " family " + std::to_string(e.sa.family);
    if (e.sa.family == WG_FAMILY_IPV4)
      out += " " + address(e.sa.family, e.v4.addr) + " port " + std::to_string(ntohs(e.v4.port));
    if (e.sa.family == WG_FAMILY_IPV6)
      out += " " + address(e.sa.family, e.v6.addr) + " port " + std::to_string(ntohs(e.v6.port));
    out += "\n keepalive " + range(p->persistent_keepalive) + "\n";
    for (const wgallowedip* ip = p->first_allowedip; ip; ip = ip->next)
      out += " allowed " + std::to_string(ip->family) + " " + address(ip->family, ip->addr) + "/" +
             std::to_string(ip->cidr) + "\n";
  }
  return out;
}

// The interface part of a dump with nothing but a private key.
std::string plainInterface(const std::string& keyHex) {
  // The flags value 0x2 is what PrivateKey alone sets, so any further interface key that the
  // reader believed to have seen would show up in this line.
  return "flags 0x2\nprivate " + keyHex +
         "\nlisten_port 0 fwmark 0\nj 0 0 0\ns 0 0 0 0\nh 0-0 0-0 0-0 0-0\n"
         "i1 null\ni2 null\ni3 null\ni4 null\ni5 null\n";
}

TEST(DeviceReader, BuildsTheTreeOfAConfiguration) {
  struct Case {
    std::string what;
    std::string config;
    std::string tree;
  };
  // The flags record which keys were given, whatever their value. The five keys of the first case
  // set the five bits of 0x4e2, and "Jc = 0" in the second case still sets its bit. ListenPort and
  // FwMark appear with their values but add no bit to 0x1fffe2. Numbers are read by value: 0xff
  // becomes 255 and +0025 becomes 25. A text value may itself contain an equals sign, as I3 does.
  const Case cases[] = {
      {"as the helper loads it",
       "[Interface]\nPrivateKey = " + key0 + "\nJc = 4\nJmin = 40\nJmax = 70\nH1 = 1-100\n[Peer]\nPublicKey = " + key1 +
           "\nEndpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n",
       "flags 0x4e2\nprivate " + hex0 +
           "\nlisten_port 0 fwmark 0\nj 4 40 70\ns 0 0 0 0\nh 1-100 0-0 0-0 0-0\n"
           "i1 null\ni2 null\ni3 null\ni4 null\ni5 null\n"
           "peer flags 0x0\n public " + hex1 + "\n preshared " + hexZero +
           "\n endpoint len 16 family 2 203.0.113.7 port 51820\n keepalive 25-25\n"
           " allowed 2 0.0.0.0/0\n allowed 30 ::/0\n"},
      {"every device key, a preshared key and an IPv6 endpoint",
       "[Interface]\nPrivateKey = " + keyF +
           "\nListenPort = 51820\nFwMark = 0xff\nJc = 0\nJmin = 8\nJmax = 65535\nS1 = 15\nS2 = 18\nS3 = 20\nS4 = 23\n"
           "H1 = 7\nH2 = 100-200\nH3 = 4294967295\nH4 = 0-4294967295\nI1 = <b 0x01><r 16>\nI2 = \nI3 = a = b\n"
           "I4 = <t>\nI5 = x\n[Peer]\nPublicKey = " + key2 + "\nPresharedKey = " + key0 +
           "\nEndpoint = [2001:db8::7]:443\nAllowedIPs = 10.0.0.0/8\nPersistentKeepalive = +0025\n",
       "flags 0x1fffe2\nprivate " + hexF +
           "\nlisten_port 51820 fwmark 255\nj 0 8 65535\ns 15 18 20 23\nh 7-7 100-200 4294967295-4294967295 0-4294967295\n"
           "i1 [<b 0x01><r 16>]\ni2 []\ni3 [a = b]\ni4 [<t>]\ni5 [x]\n"
           "peer flags 0x8\n public " + hex2 + "\n preshared " + hex0 +
           "\n endpoint len 28 family 30 2001:db8::7 port 443\n keepalive 25-25\n allowed 2 10.0.0.0/8\n"},
      {"two peers, blanks, comments, CRLF, an address as a host prefix",
       "# loaded by hand\r\n[Interface]\r\n  PrivateKey=" + key0 + "\r\n\r\n[Peer]\r\nPublicKey = " + key1 +
           "\r\nAllowedIPs = 192.0.2.1,fd00::/64 , 0.0.0.0/0\r\n[Peer]\nPublicKey = " + key2 +
           "\nAllowedIPs =\nPersistentKeepalive = off\n",
       plainInterface(hex0) + "peer flags 0x0\n public " + hex1 + "\n preshared " + hexZero +
           "\n endpoint len 0 family 0\n keepalive 0-0\n allowed 2 192.0.2.1/32\n allowed 30 fd00::/64\n"
           " allowed 2 0.0.0.0/0\n"
           "peer flags 0x0\n public " + hex2 + "\n preshared " + hexZero +
           "\n endpoint len 0 family 0\n keepalive 0-0\n"},
      {"the last value of a repeated key wins",
       "[Interface]\nPrivateKey = " + key1 + "\nPrivateKey = " + key0 + "\n[Peer]\nPublicKey = " + key1 +
           "\nEndpoint = 198.51.100.1:1\nEndpoint = 198.51.100.2:2\n",
       plainInterface(hex0) + "peer flags 0x0\n public " + hex1 + "\n preshared " + hexZero +
           "\n endpoint len 16 family 2 198.51.100.2 port 2\n keepalive 0-0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wgdevice* dev = nullptr;
    // ASSERT, because describe needs a device to read.
    ASSERT_EQ(simmac::buildDevice(c.config, "utun0", &dev), 0);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(describe(*dev), c.tree);
    EXPECT_STREQ(dev->name, "utun0");
    // The device belongs to the caller once buildDevice has succeeded, so each round frees its
    // own.
    simmac::freeDevice(dev);
  }
}

TEST(DeviceReader, RefusesWhatTheDeviceCannotHold) {
  // Together these two parts form a configuration that is accepted, so a case made of both is
  // refused because of the one line it adds.
  const std::string head = "[Interface]\nPrivateKey = " + key0 + "\n";
  const std::string peer = "[Peer]\nPublicKey = " + key1 + "\n";
  // The numeric cases sit just past a limit: 65536 does not fit in 16 bits, nor 4294967296 in 32.
  // An endpoint must be a numeric address with a port, and an IPv6 one needs brackets, since its
  // port could not be told from the address otherwise. The last cases concern sections: a key
  // before its section, no interface section, two of them, and a section name in the wrong case.
  const std::string refused[] = {
      "[Interface]\nPrivateKey = aGVsbG8=\n" + peer,
      "[Interface]\nPrivateKey = AAPIHaMVRlaXKEnGOF6BSpCCZqRGOIPZGBceBvtlCe3=\n" + peer,  // stray low bits
      "[Interface]\nPrivateKey = AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3\n" + peer,
      head + "Jc = 65536\n" + peer,
      head + "S1 = -1\n" + peer,
      head + "H1 = 5-\n" + peer,
      head + "H2 = 4294967296\n" + peer,
      head + "ListenPort = 65536\n" + peer,
      head + "FwMark = 0x100000000\n" + peer,
      head + "Address = 10.8.0.2/32\n" + peer,
      head + peer + "Endpoint = vpn.example.com:51820\n",
      head + peer + "Endpoint = 2001:db8::7:443\n",
      head + peer + "Endpoint = 203.0.113.7:65536\n",
      head + peer + "Endpoint = 203.0.113.7\n",
      head + peer + "AllowedIPs = 10.0.0.0/33\n",
      head + peer + "AllowedIPs = 0.0.0.0/0,\n",
      head + peer + "PersistentKeepalive = 65536\n",
      head + peer + "PersistentKeepalive = -1\n",
      head + peer + "PrivateKey = " + key0 + "\n",
      "PrivateKey = " + key0 + "\n[Interface]\n" + peer,
      peer,
      head + "[Interface]\n" + peer,
      head + "[peer]\n",
  };
  for (const auto& config : refused) {
    SCOPED_TRACE(config);
    wgdevice* dev = nullptr;
    EXPECT_EQ(simmac::buildDevice(config, "utun0", &dev), EINVAL);
    // A refusal leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(dev, nullptr);
  }
}

TEST(DeviceReader, ReadsOnlyAConfiguredTunnelOfALiveEngine) {
  const std::string config = "[Interface]\nPrivateKey = " + key0 + "\n[Peer]\nPublicKey = " + key1 + "\n";
  simmac::State s = simmac::freshState({});
  // One object serves for all three tunnels. Since push_back stores a copy, changing it afterwards
  // does not affect the entries already in the list.
  simmac::Interface tunnel;
  tunnel.name = "utun0";
  tunnel.kind = "tunnel";
  tunnel.enginePid = static_cast<int>(::getpid());  // alive for as long as the test runs
  tunnel.config = config;
  s.interfaces.push_back(tunnel);
  tunnel.name = "utun1";
  // The second tunnel has a live engine but no configuration. The third is the reverse: its
  // configuration is put back and its process id is 0. Each lacks one of the two conditions for
  // being read.
  tunnel.config.reset();
  s.interfaces.push_back(tunnel);
  tunnel.name = "utun2";
  tunnel.config = config;
  tunnel.enginePid = 0;
  s.interfaces.push_back(tunnel);

  // The last three names fail for other reasons: utun3 is not in the list, en0 is not a tunnel,
  // and the empty name matches no interface. All of them give the same error as a tunnel that
  // cannot be read.
  const std::pair<std::string, int> cases[] = {
      {"utun0", 0}, {"utun1", ENODEV}, {"utun2", ENODEV}, {"utun3", ENODEV}, {"en0", ENODEV}, {"", ENODEV},
  };
  for (const auto& [name, error] : cases) {
    SCOPED_TRACE(name);
    wgdevice* dev = nullptr;
    EXPECT_EQ(simmac::readDevice(s, name, &dev), error);
    EXPECT_EQ(dev != nullptr, error == 0);
    // Called for failed reads too, where the pointer is still null.
    simmac::freeDevice(dev);
  }
}

// Passes the configuration on standard input and names /dev/stdin as the file to load, so no
// temporary file has to be written or removed.
Result setconf(const std::string& iface, const std::string& text) {
  Options opt;
  opt.input = text;
  return tool("awg", {"setconf", iface, "/dev/stdin"}, opt);
}

TEST_F(Simmac, AwgShowconfPrintsTheConfigurationSetconfLoaded) {
  // The engine must be running first, as it provides utun0 and its process is what makes the
  // tunnel readable.
  Engine engine("showconf");
  ASSERT_EQ(engine.name(), "utun0\n");
  const std::string noDevice = "Unable to access interface: No such device\n";
  play({{"awg", {"showconf", "utun0"}, 1, noDevice}});  // nothing loaded yet

  struct Case {
    std::string config;
    std::string shown;
  };
  // What is printed is rebuilt from the device and is not the loaded text. In the second case H2 =
  // 2-2 comes back as 2, the port +0443 as 443, and a keepalive of 0 is left out, while the empty
  // I3 is kept. In both cases AllowedIPs moves ahead of Endpoint and a blank line separates the
  // sections.
  const Case cases[] = {
      {"[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nJc = 4\nJmin = 40\nJmax = 70\n"
       "H1 = 1-100\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
       "Endpoint = 203.0.113.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = 25\n",
       "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nJc = 4\nJmin = 40\nJmax = 70\n"
       "H1 = 1-100\n\n[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
       "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 203.0.113.7:51820\nPersistentKeepalive = 25\n"},
      // Every key the helper may load, in its own order; printed in the tool's order.
      {"[Interface]\nPrivateKey = " + key0 +
           "\nI2 = <c>\nS4 = 9\nH4 = 4000000000-4000000100\nH3 = 3\nH2 = 2-2\nH1 = 1\nS3 = 8\nS2 = 7\nS1 = 6\n"
           "Jmax = 5\nJmin = 4\nJc = 3\nI1 = <b 0x01>\nI3 = \nI4 = <t>\nI5 = <r 4>\n"
           "[Peer]\nPublicKey = " + key1 + "\nPresharedKey = " + key2 +
           "\nEndpoint = 198.51.100.9:+0443\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 0\n",
       "[Interface]\nPrivateKey = " + key0 +
           "\nJc = 3\nJmin = 4\nJmax = 5\nS1 = 6\nS2 = 7\nS3 = 8\nS4 = 9\nH1 = 1\nH2 = 2\nH3 = 3\n"
           "H4 = 4000000000-4000000100\nI1 = <b 0x01>\nI2 = <c>\nI3 = \nI4 = <t>\nI5 = <r 4>\n\n"
           "[Peer]\nPublicKey = " + key1 + "\nPresharedKey = " + key2 +
           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 198.51.100.9:443\n"},
  };
  // The second load goes to the same tunnel, and the full comparison shows that it replaces the
  // first configuration: neither the earlier peer nor its settings remain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Result loaded = setconf("utun0", c.config);
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    Result shown = tool("awg", {"showconf", "utun0"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.output, c.shown);
  }

  // The configuration is still loaded here, so these refusals come from the name or the number of
  // arguments alone.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"showconf", "utun1"}, noDevice},
      {{"showconf", "en0"}, noDevice},
      {{"showconf"}, "Usage: awg showconf <interface>\n"},
      {{"showconf", "utun0", "extra"}, "Usage: awg showconf <interface>\n"},
  };
  for (const auto& [args, output] : refused) {
    Result r = tool("awg", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, output);
  }

  // An engine gone leaves its configuration with nobody to report it.
  ASSERT_EQ(engine.child.stop(SIGKILL, std::chrono::seconds(5)), 128 + SIGKILL);
  Result gone = tool("awg", {"showconf", "utun0"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.output, noDevice);
}

}  // namespace

/*
 * Runs the simulated ifconfig on a host with one tunnel, utun0, and checks both what it prints and
 * what it leaves in the host state. Setup resets the host and takes the tunnel down, so each test
 * starts from a down interface. One test configures the tunnel and reads it back, one shows that
 * refused commands change nothing, and one prints the interfaces of the fresh host.
 */
#include "fixture.h"

using namespace simtest;

namespace {

class SimmacIfconfig : public Simmac {
 protected:
  void SetUp() override {
    simmac::ResetOptions opts;
    opts.systemTunnels = 1;  // utun0, down after the first step below
    simmac::resetHost(opts);
    play({{"ifconfig", {"utun0", "down"}, 0, ""}});
  }
};

TEST_F(SimmacIfconfig, ConfiguresAndPrintsAPointToPointTunnel) {
  play({
      {"ifconfig", {"utun0"}, 0, "utun0: flags=8010<POINTOPOINT,MULTICAST> mtu 1380\n"},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "mtu", "1280", "up"}, 0, ""},
      // Written long and in upper case; printed in RFC 5952 form.
      {"ifconfig", {"utun0", "inet6", "FD00:0:0:0:0:0:0:2/128", "alias"}, 0, ""},
      {"ifconfig", {"utun0", "inet6", "2001:db8:0:0:1:0:0:1/128", "alias"}, 0, ""},
  });
  Result r = tool("ifconfig", {"utun0"});
  EXPECT_EQ(r.status, 0);
  // Going up adds UP (1) and RUNNING (40 hex) to 8010, which gives 8051. In 2001:db8:0:0:1:0:0:1
  // the two runs of zeros are equally long, so the first one becomes the "::".
  EXPECT_EQ(r.output,
            "utun0: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1280\n"
            "\tinet 10.8.0.2 --> 10.8.0.2 netmask 0xffffffff\n"
            "\tinet6 fd00::2 prefixlen 128\n"
            "\tinet6 2001:db8::1:0:0:1 prefixlen 128\n");
}

TEST_F(SimmacIfconfig, RefusesBadCommandsWithoutChangingTheInterface) {
  play({
      {"ifconfig", {"utun9"}, 1, "ifconfig: interface utun9 does not exist"},
      {"ifconfig", {"utun9", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "mtu", "1280", "up"}, 1,
       "interface utun9 does not exist"},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.255.255.255", "mtu", "99999", "up"}, 1,
       "SIOCSIFMTU"},
      {"ifconfig", {"utun0", "inet", "10.8.0.300", "10.8.0.2", "netmask", "255.255.255.255", "up"}, 1, "bad value"},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "netmask", "255.0.255.0", "up"}, 1, "bad value"},
      {"ifconfig", {"utun0", "inet6", "fd00::2/129", "alias"}, 1, "bad value"},
      {"ifconfig", {"utun0", "inet6", "fd00::2%utun0/128", "alias"}, 1, "bad value"},
      {"ifconfig", {"utun0", "inet", "10.8.0.2", "10.8.0.2", "up", "sideways"}, 1, "bad value"},
  });
  // Several of the refused commands hold good words before the bad one, such as an address and
  // "up" ahead of "sideways". An interface still down, at mtu 1380 and without addresses shows
  // that a command applies whole or not at all.
  simmac::State s = state();
  const simmac::Interface* i = simmac::findInterface(s, "utun0");
  ASSERT_NE(i, nullptr);
  EXPECT_FALSE(i->up);
  EXPECT_EQ(i->mtu, 1380);
  EXPECT_EQ(i->inet, "");
  EXPECT_TRUE(i->inet6.empty());
}

TEST_F(SimmacIfconfig, PrintsTheSystemInterfaces) {
  play({
      {"ifconfig", {"en0"}, 0,
       "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n"
       "\tinet 192.168.1.10 netmask 0xffffff00 broadcast 192.168.1.255\n"},
      {"ifconfig", {"lo0"}, 0, "\tinet 127.0.0.1 netmask 0xff000000\n\tinet6 ::1 prefixlen 128\n"},
      {"ifconfig", {"-l"}, 0, "lo0 en0 utun0\n"},
  });
}

}  // namespace

/*
 * Checks the text and address handling around a tunnel's server endpoint: replacing it in a
 * configuration, splitting it into host and port, resolving the host, and reading the default
 * gateway from route's output. Several tests are tables of inputs with the expected result, and
 * the input goes into the failure message so that the failing row can be found. Nearly everything
 * here works on plain strings. Only resolveHost can turn to a resolver, and where a test gives it
 * a name it also hands in a resolver of its own.
 */
#include "session/endpoint.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

const std::string config =
    "[Interface]\n"
    "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
    "I1 = <b 0x203.0.113.7:443>\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = vpn.example.net:443\n"
    "AllowedIPs = 0.0.0.0/0\n";

TEST(RewriteEndpoint, ReplacesOnlyThePeersEndpointValue) {
  EXPECT_EQ(rewriteEndpoint(config, "203.0.113.7:443"),
            "[Interface]\n"
            "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
            "I1 = <b 0x203.0.113.7:443>\n"
            "[Peer]\n"
            "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
            "Endpoint = 203.0.113.7:443\n"
            "AllowedIPs = 0.0.0.0/0\n");
}

TEST(RewriteEndpoint, AnEarlierValueHoldingTheSameTextStaysUnchanged) {
  // The endpoint text also stands inside I1, before the Endpoint line.
  const std::string withEcho =
      "[Interface]\nI1 = vpn.example.net:443\n[Peer]\nEndpoint = vpn.example.net:443\n";
  // Replacing the first occurrence of the old value would change I1 and leave the peer at its host
  // name.
  EXPECT_EQ(rewriteEndpoint(withEcho, "198.51.100.4:443"),
            "[Interface]\nI1 = vpn.example.net:443\n[Peer]\nEndpoint = 198.51.100.4:443\n");
}

TEST(SplitHostPort, PortFollowsTheLastColonAndBracketsGo) {
  struct Case {
    const char* endpoint;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:443", "127.0.0.1", "443"},
      {"[::1]:443", "::1", "443"},
      {"vpn.example.net:0051820", "vpn.example.net", "0051820"},
      {"[::ffff:127.0.0.1]:1", "::ffff:127.0.0.1", "1"},
  };
  for (const auto& c : cases) {
    auto split = splitHostPort(c.endpoint);
    EXPECT_EQ(split.host, c.host) << c.endpoint;
    EXPECT_EQ(split.port, c.port) << c.endpoint;
  }
}

// The length of the text says nothing about the range: +0000065535 has ten digits and is still the
// valid port 65535.
TEST(PlainPort, SignAndLeadingZerosGo) {
  const std::pair<const char*, const char*> cases[] = {
      {"443", "443"}, {"+080", "80"}, {"0443", "443"}, {"+0000065535", "65535"}, {"1", "1"}, {"0051820", "51820"},
  };
  for (const auto& [written, plain] : cases) EXPECT_EQ(plainPort(written), plain) << written;
}

TEST(LoopbackLiteral, OnlyLoopbackAddressLiteralsQualify) {
  for (const char* host : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackLiteral(host)) << host;
  }
  for (const char* host : {"localhost", "128.0.0.1", "::2", "10.0.0.1", "::ffff:10.0.0.1", "0:0:0:0:0:0:0:2"}) {
    EXPECT_FALSE(isLoopbackLiteral(host)) << host;
  }
}

TEST(FirstIpv4, SkipsIpv6AndTakesMappedAddresses) {
  auto v6 = *ip::parseAddress("2001:db8::1");
  auto v4 = *ip::parseAddress("203.0.113.7");
  auto mapped = *ip::parseAddress("::ffff:198.51.100.4");
  EXPECT_EQ(firstIpv4({v6, v4}), "203.0.113.7");
  // List order decides, and the mapped address comes before the plain one here. It is returned in
  // dotted form without its prefix.
  EXPECT_EQ(firstIpv4({v6, mapped, v4}), "198.51.100.4");
  EXPECT_EQ(firstIpv4({v6}), std::nullopt);
  EXPECT_EQ(firstIpv4({}), std::nullopt);
}

TEST(ResolveHost, AnAddressLiteralResolvesToItself) {
  auto v4 = resolveHost("203.0.113.7");
  ASSERT_FALSE(v4.error);
  EXPECT_EQ(firstIpv4(v4.value), "203.0.113.7");
  // Resolving succeeds and still yields no IPv4 address, so a caller has to check for both
  // outcomes.
  auto v6 = resolveHost("::1");
  ASSERT_FALSE(v6.error);
  EXPECT_EQ(firstIpv4(v6.value), std::nullopt);
}

TEST(ResolveHost, LiteralsNeverReachTheResolver) {
  // A resolver answering as macOS does on an IPv6-only network with NAT64,
  // where an IPv4 literal asked for by name comes back as its synthesized
  // IPv6 address only.
  const ip::Address synthesized = *ip::parseAddress("64:ff9b::cb00:7107");
  std::vector<std::string> asked;
  Resolver nat64 = [&](const std::string& host) -> Result<std::vector<ip::Address>> {
    asked.push_back(host);
    if (host == "unknown.example.net") return {{}, Error{"resolve: unknown", 0}};
    return {{synthesized}, {}};
  };
  struct Case {
    std::string host;
    std::vector<std::string> addresses;
    std::string error;
  };
  // The mapped literal comes back still mapped: reducing it to IPv4 is left to firstIpv4.
  const Case cases[] = {
      {"203.0.113.7", {"203.0.113.7"}, ""},
      {"::ffff:203.0.113.7", {"::ffff:203.0.113.7"}, ""},
      {"2001:db8::1", {"2001:db8::1"}, ""},
      {"vpn.example.net", {"64:ff9b::cb00:7107"}, ""},
      {"unknown.example.net", {}, "resolve: unknown"},
  };
  for (const Case& c : cases) {
    // The resolver appends to this list through a reference, so names from earlier rows would
    // otherwise count against this one.
    asked.clear();
    auto got = resolveHost(c.host, nat64);
    std::vector<std::string> texts;
    for (const auto& address : got.value) texts.push_back(ip::format(address));
    EXPECT_EQ(got.error.text, c.error) << c.host;
    EXPECT_EQ(texts, c.addresses) << c.host;
    const bool literal = ip::parseAddress(c.host).has_value();
    // A name must be asked for exactly once, a literal not at all.
    EXPECT_EQ(asked, literal ? std::vector<std::string>{} : std::vector<std::string>{c.host}) << c.host;
  }
}

TEST(ResolveHost, LiteralFormsOfTheCLibraryResolveWithoutANameQuery) {
  // Not in the strict form, yet numeric to the C library: answered as the
  // literal it is, by the numeric question that sends nothing anywhere.
  auto shortForm = resolveHost("127.1");
  ASSERT_FALSE(shortForm.error) << shortForm.error.text;
  // In the two-part form the last number fills the remaining three bytes, so the 1 in 127.1
  // becomes 0.0.1.
  EXPECT_EQ(firstIpv4(shortForm.value), "127.0.0.1");
}

// A line qualifies when "gateway:" is followed by a blank and then by one bare address with
// nothing but white space after it. A zone, a prefix length or a further word disqualifies it. A
// later line that does not qualify leaves the earlier result standing, as the row ending in link#5
// shows.
TEST(ParseGateway, TheLastQualifyingLineWins) {
  struct Case {
    const char* output;
    std::optional<std::string> gateway;
  } cases[] = {
      {"   route to: default\n    gateway: 192.168.1.1\n  interface: en0\n", "192.168.1.1"},
      {"gateway: 192.168.1.1\ngateway: 10.0.0.1\n", "10.0.0.1"},
      {"gateway: 192.168.1.1\ngateway: link#5\n", "192.168.1.1"},
      {"gateway: link#5\n", std::nullopt},
      {"gateway: fe80::1%en0\n", std::nullopt},
      {"gateway: 10.0.0.0/8\n", std::nullopt},
      {"gateway: 10.0.0.1 extra\n", std::nullopt},
      {"gateway:10.0.0.1\n", std::nullopt},
      {"\tgateway:\t fe80::1 \r\n", "fe80::1"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGateway(c.output), c.gateway) << c.output;
}

TEST(ParseDefaultRoute, GatewayAndInterfaceAsMacosPrintsThem) {
  const std::string output =
      "   route to: default\n"
      "destination: default\n"
      "       mask: default\n"
      "    gateway: 10.20.0.1\n"
      "  interface: en5\n"
      "      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0 \n";
  EXPECT_EQ(parseDefaultRoute(output), (DefaultRoute{"10.20.0.1", "en5"}));
  EXPECT_EQ(parseDefaultRoute("route: writing to routing socket: not in table\n"), std::nullopt);
  // An interface alone is not enough: without a gateway address there is no result at all, not a
  // half-filled one.
  EXPECT_EQ(parseDefaultRoute("    gateway: link#5\n  interface: en5\n"), std::nullopt);
}

}  // namespace
}  // namespace varnok

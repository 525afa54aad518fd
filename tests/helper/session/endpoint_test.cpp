#include "session/endpoint.h"

#include <gtest/gtest.h>

namespace varnok {
namespace {

const std::string config =
    "[Interface]\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "I1 = <b 0x203.0.113.7:443>\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = vpn.example.net:443\n"
    "AllowedIPs = 0.0.0.0/0\n";

TEST(RewriteEndpoint, ReplacesOnlyThePeersEndpointValue) {
  EXPECT_EQ(rewriteEndpoint(config, "203.0.113.7:443"),
            "[Interface]\n"
            "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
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
  EXPECT_EQ(firstIpv4({v6, mapped, v4}), "198.51.100.4");
  EXPECT_EQ(firstIpv4({v6}), std::nullopt);
  EXPECT_EQ(firstIpv4({}), std::nullopt);
}

TEST(ResolveHost, AnAddressLiteralResolvesToItself) {
  auto v4 = resolveHost("203.0.113.7");
  ASSERT_FALSE(v4.error);
  EXPECT_EQ(firstIpv4(v4.value), "203.0.113.7");
  auto v6 = resolveHost("::1");
  ASSERT_FALSE(v6.error);
  EXPECT_EQ(firstIpv4(v6.value), std::nullopt);
}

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

}  // namespace
}  // namespace varnok

#include "system/monitor_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok {
namespace {

// What route -n monitor prints on a Mac for a foreign "route get", the
// helper's refused addition, a deletion, an interface going down and an
// address being added.
const std::string printed =
    "\ngot message of size 232 on Wed Dec 16 15:00:00 2026\n"
    "RTM_GET: Report Metrics: len 232, pid: 4711, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC,PRCLONING>\n"
    "locks:  inits: \n"
    "sockaddrs: <DST,GATEWAY,NETMASK,IFP,IFA>\n"
    " default 192.168.1.1 default en0:a4.83.e7.1.2.3 192.168.1.10\n"
    "\ngot message of size 132 on Wed Dec 16 15:00:01 2026\n"
    "RTM_ADD: Add Route: len 132, pid: 812, seq 1, errno 17, flags:<UP,GATEWAY,STATIC>\n"
    "locks:  inits: \n"
    "sockaddrs: <DST,GATEWAY,NETMASK>\n"
    " 10.0.0.0 192.168.1.1 255.0.0.0\n"
    "\ngot message of size 124 on Wed Dec 16 15:00:02 2026\n"
    "RTM_DELETE: Delete Route: len 124, pid: 0, seq 0, errno 0, flags:<GATEWAY,HOST,DONE,STATIC>\n"
    "locks:  inits: \n"
    "sockaddrs: <DST,GATEWAY>\n"
    " 203.0.113.7 192.168.1.1\n"
    "\ngot message of size 112 on Wed Dec 16 15:00:03 2026\n"
    "RTM_IFINFO: iface status change: len 112, if# 5, flags:<BROADCAST,b6,SIMPLEX,MULTICAST>\n"
    "\ngot message of size 80 on Wed Dec 16 15:00:03 2026\n"
    "RTM_NEWADDR: address being added to iface: len 80, metric 0, flags:<UP>\n"
    "sockaddrs: <NETMASK,IFP,IFA,BRD>\n"
    " 255.255.255.0 en5:0.e0.4c.68.1.2 172.20.0.10 172.20.0.255\n";

struct Seen {
  std::string type;
  int error;
  std::vector<std::pair<std::string, std::string>> addresses;
  bool operator==(const Seen&) const = default;
};

const std::vector<Seen> expected = {
    {"RTM_GET",
     0,
     {{"DST", "default"},
      {"GATEWAY", "192.168.1.1"},
      {"NETMASK", "default"},
      {"IFP", "en0:a4.83.e7.1.2.3"},
      {"IFA", "192.168.1.10"}}},
    {"RTM_ADD", 17, {{"DST", "10.0.0.0"}, {"GATEWAY", "192.168.1.1"}, {"NETMASK", "255.0.0.0"}}},
    {"RTM_DELETE", 0, {{"DST", "203.0.113.7"}, {"GATEWAY", "192.168.1.1"}}},
    {"RTM_IFINFO", 0, {}},
    {"RTM_NEWADDR", 0, {{"NETMASK", "255.255.255.0"}, {"IFP", "en5:0.e0.4c.68.1.2"}, {"IFA", "172.20.0.10"}, {"BRD", "172.20.0.255"}}},
};

std::vector<Seen> readInPieces(const std::string& text, std::size_t piece) {
  MonitorReader reader;
  std::vector<Seen> seen;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    reader.feed(std::string_view(text).substr(at, piece),
                [&](const RoutingMessage& m) { seen.push_back({m.type, m.error, m.addresses}); });
  }
  return seen;
}

// route's buffer cuts its output anywhere: in whatever pieces it arrives, the
// same messages are read.
TEST(MonitorReader, ReadsTheSameMessagesHoweverTheOutputIsCut) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, printed.size()}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(readInPieces(printed, piece), expected);
  }
}

// An interface's status has no addresses: route holds it back until the next
// message that has some, and it is whole as soon as its header is there.
TEST(MonitorReader, AnInterfaceStatusIsWholeWithItsHeader) {
  MonitorReader reader;
  std::vector<std::string> types;
  auto note = [&](const RoutingMessage& m) { types.push_back(m.type); };
  reader.feed("\ngot message of size 112 on Wed Dec 16 15:00:03 2026\n"
              "RTM_IFINFO: iface status change: len 112, if# 5, flags:<UP,BROADCAST,b6,RUNNING,SIMPLEX,MULTICAST>\n",
              note);
  EXPECT_EQ(types, std::vector<std::string>{"RTM_IFINFO"});
  // A route message is whole only with its address line.
  reader.feed("\ngot message of size 132 on Wed Dec 16 15:00:04 2026\n"
              "RTM_CHANGE: Change Metrics or flags: len 132, pid: 0, seq 0, errno 0, flags:<UP,GATEWAY,DONE>\n"
              "locks:  inits: \nsockaddrs: <DST,GATEWAY,NETMASK>\n",
              note);
  EXPECT_EQ(types.size(), 1u);
  reader.feed(" default 10.20.0.1 default\n", note);
  EXPECT_EQ(types, (std::vector<std::string>{"RTM_IFINFO", "RTM_CHANGE"}));
}

TEST(MonitorReader, WhatIsNoBlockOfRoutesIsPassedOver) {
  MonitorReader reader;
  std::vector<Seen> seen;
  auto note = [&](const RoutingMessage& m) { seen.push_back({m.type, m.error, m.addresses}); };
  // A line longer than route ever prints, in pieces, then a header of no
  // known shape, then a message whose address line never came.
  const std::string overlong(MonitorReader::longestLine + 10, 'x');
  reader.feed(overlong.substr(0, 9000), note);
  reader.feed(overlong.substr(9000) + " 10.0.0.0 1.2.3.4\n", note);
  reader.feed("RTM_ADD; garbage\n sockaddrs: <DST>\n 1.2.3.4\n", note);
  reader.feed("RTM_DELETE: Delete Route: len 124, pid: 0, seq 0, errno 0, flags:<DONE>\nlocks:  inits: \n", note);
  EXPECT_TRUE(seen.empty());
  // The next block ends it: read without its addresses (any route may be the one deleted).
  reader.feed("\ngot message of size 80 on Wed Dec 16 15:00:03 2026\n", note);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (Seen{"RTM_DELETE", 0, {}}));
  // And reading goes on as before.
  reader.feed(printed, note);
  EXPECT_EQ(seen.size(), 1 + expected.size());
}

}  // namespace
}  // namespace varnok

// The record of a DNS change is on the disk before the change is made: DNS
// servers are stored preferences that outlive a power loss, the helper's
// memory does not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host_checks.h"
#include "session/dns.h"

namespace e2e {
namespace {

struct Sync {
  std::size_t toolRunsBefore;  // log lines when the sync completed
  std::string journal;         // the journal's bytes at that moment
};

TEST(DnsSync, EachServiceRecordReachesTheDiskBeforeItsChange) {
  resetHost();
  char dir[] = "/tmp/dns-sync-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/session.journal";
  auto journal = varnok::Journal::open(path);
  ASSERT_FALSE(journal.error);

  std::vector<Sync> syncs;
  journal.value.onSync = [&] {
    std::ifstream in(path);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto lock = simmac::lockHost();
    syncs.push_back({simmac::readLog().size(), bytes.str()});
  };
  std::map<std::string, std::vector<std::string>> changed;
  ASSERT_FALSE(varnok::applyDns(journal.value, varnok::profileServers("10.8.0.1, fd00::1"), changed));
  EXPECT_EQ(changed, (std::map<std::string, std::vector<std::string>>{{"Wi-Fi", {"Empty"}},
                                                                      {"Thunderbolt Ethernet", {"192.168.1.1", "9.9.9.9"}}}));

  std::vector<nlohmann::json> log;
  {
    auto lock = simmac::lockHost();
    log = simmac::readLog();
  }
  std::size_t changesSeen = 0;
  for (std::size_t n = 0; n < log.size(); ++n) {
    const auto& args = log[n].at("args");
    if (args.at(0) != "-setdnsservers") continue;
    const std::string service = args.at(1);
    SCOPED_TRACE(service);
    ASSERT_LT(changesSeen, syncs.size());
    const Sync& sync = syncs[changesSeen++];
    // Synced after every earlier tool run and before this one started...
    EXPECT_EQ(sync.toolRunsBefore, n);
    // ...and what reached the disk was this service's record.
    auto lastLine = sync.journal.substr(sync.journal.rfind('\n', sync.journal.size() - 2) + 1);
    varnok::JournalEntry entry;
    ASSERT_TRUE(varnok::decodeEntry(lastLine.substr(0, lastLine.size() - 1), entry)) << lastLine;
    EXPECT_EQ(entry.name, service);
    EXPECT_EQ(entry.set, (std::vector<std::string>{"10.8.0.1", "fd00::1"}));
  }
  EXPECT_EQ(changesSeen, 2u);
  EXPECT_EQ(syncs.size(), 2u);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  resetHost();
}

}  // namespace
}  // namespace e2e

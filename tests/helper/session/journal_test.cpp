/*
 * Checks the journal of a session's steps, from a single line up to the file on disk. encodeEntry
 * and decodeEntry turn a step into one line of text and back, parseJournal reads a version header
 * and the entries below it, and Journal opens, appends to, reads, empties or sets aside the file.
 * Decoding is tested mostly by what it must refuse, since an entry read back names processes,
 * routes and DNS settings. The file tests each work in a new temporary directory, and the one that
 * gives a file to another user needs to run as root.
 */
#include "session/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "build_config.h"

namespace varnok {
namespace {

// 4000000000 is beyond a signed 32-bit integer, so a decoder that read the number into an int
// would refuse this directory.
const std::string runtimeDir = std::string(cfg::runtimeParent) + "/varnok-4000000000";

JournalEntry dnsEntry(std::string service, std::vector<std::string> before, std::vector<std::string> set) {
  JournalEntry e;
  e.step = Step::dns;
  e.name = std::move(service);
  e.before = std::move(before);
  e.set = std::move(set);
  return e;
}

// kind is the option word given to route, such as -net or -inet6. via is a gateway address for
// -net and -host, and a tunnel interface for -inet and -inet6.
JournalEntry routeEntry(std::string kind, std::string dest, std::string via) {
  JournalEntry e;
  e.step = Step::route;
  e.route = {std::move(kind), std::move(dest)};
  e.via = std::move(via);
  return e;
}

TEST(JournalEntry, EveryStepReadsBackAsWritten) {
  JournalEntry dir;
  dir.step = Step::runtimeDir;
  dir.path = runtimeDir;
  JournalEntry started;
  started.step = Step::engineStarted;
  started.pid = 4242;
  // Too large for 32 bits, so a start value cut short on the way would show.
  started.start = 123456789012345ull;
  JournalEntry iface;
  iface.step = Step::interface;
  iface.name = "utun12";
  JournalEntry engine, failed;
  engine.step = Step::engine;
  failed.step = Step::failed;
  const JournalEntry entries[] = {
      dir, engine, started, iface, failed,
      routeEntry("-net", "10.0.0.0/8", "192.168.1.1"),
      routeEntry("-host", "203.0.113.7", "192.168.1.1"),
      routeEntry("-inet", "128.0.0.0/1", "utun12"),
      routeEntry("-inet6", "8000::/1", "utun12"),
      dnsEntry("Thunderbolt Ethernet Slot 1", {"Empty"}, {"10.8.0.1", "fd00::1"}),
      dnsEntry("Wi-Fi", {"192.168.1.1", "2001:db8::53"}, {"10.8.0.1"}),
  };
  for (const auto& entry : entries) {
    const std::string line = encodeEntry(entry);
    SCOPED_TRACE(line);
    JournalEntry back;
    ASSERT_TRUE(decodeEntry(line, back));
    // Entries are compared through their encoded text, so a field the decoder loses shows up as a
    // different line.
    EXPECT_EQ(encodeEntry(back), line);
    // A newline ends an entry in the file, so one inside an entry would split it in two.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(JournalEntry, ValuesAreCheckedLikeRequestInput) {
  const std::string refused[] = {
      R"({"step":"dir","path":"/tmp/varnok-1"})",
      R"({"step":"dir","path":")" + std::string(cfg::runtimeParent) + R"(/varnok-1/../../etc"})",
      R"({"step":"dir","path":")" + std::string(cfg::runtimeParent) + R"(/varnok-99999999999"})",
      R"({"step":"engine-started","pid":0,"start":1})",
      R"({"step":"engine-started","pid":-5,"start":1})",
      R"({"step":"engine-started","pid":"12","start":1})",
      R"({"step":"interface","name":"en0"})",
      R"({"step":"route","route":["-net","10.0.0.1/8"],"via":"192.168.1.1"})",
      R"({"step":"route","route":["-net","10.0.0.0/8"],"via":"-interface"})",
      R"({"step":"route","route":["-host","203.0.113.7"],"via":"utun3"})",
      R"({"step":"route","route":["-inet","0.0.0.0/0"],"via":"utun3"})",
      R"({"step":"route","route":["-inet6","::/1"],"via":"192.168.1.1"})",
      R"({"step":"route","route":["-inet","0.0.0.0/1","x"],"via":"utun3"})",
      R"({"step":"route","route":["-net","10.0.0.0/8"],"via":"192.168.1.1","extra":1})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty"],"set":["10.8.0.1; rm"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["nameserver"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty","1.1.1.1"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty"],"set":[]})",
      R"({"step":"dns","service":"*Bluetooth PAN","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi\nFi","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"reboot"})",
      R"({"step":"failed","why":"x"})",
      R"(["step","failed"])",
      R"({"step":"failed")",
  };
  for (const auto& line : refused) {
    JournalEntry e;
    EXPECT_FALSE(decodeEntry(line, e)) << line;
  }
}

TEST(ParseJournal, ATornLastLineIsAnIntentThatNeverRan) {
  const std::string dns = encodeEntry(dnsEntry("Wi-Fi", {"Empty"}, {"10.8.0.1"}));
  const std::string route = encodeEntry(routeEntry("-net", "10.0.0.0/8", "192.168.1.1"));
  struct Case {
    std::string bytes;
    std::size_t entries;
    bool corrupt;
  };
  // The newline is what makes a line count. The sixth row ends in a complete dns entry without
  // one, and it is dropped just like the entry cut after ten characters; a header cut short
  // likewise means an empty journal. A cut entry that does have its newline was not torn at the
  // end of writing, so the journal is corrupt and yields no entries, not even the good one after
  // it.
  const Case cases[] = {
      {"", 0, false},
      {"varnok-jour", 0, false},
      {"varnok-journal 1\n", 0, false},
      {"varnok-journal 1\n" + route + "\n", 1, false},
      {"varnok-journal 1\n" + route + "\n" + dns.substr(0, 10), 1, false},
      {"varnok-journal 1\n" + route + "\n" + dns, 1, false},
      {"varnok-journal 1\n" + route + "\n" + dns + "\n", 2, false},
      {"varnok-journal 2\n" + route + "\n", 0, true},
      {"varnok-journal 1\n" + dns.substr(0, 10) + "\n" + route + "\n", 0, true},
      {"varnok-journal 1\n{\"step\":\"failed\"}\n", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto content = parseJournal(c.bytes);
    EXPECT_EQ(content.entries.size(), c.entries);
    EXPECT_EQ(content.corrupt, c.corrupt);
  }
}

class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/journal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/session.journal";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // A file that cannot be opened gives the same empty string as an empty one.
  std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(JournalFile, AppendsReadsBackAndEmpties) {
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error) << journal.error.text;
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask takes in the set-id and sticky bits as well, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(journal.value.empty());

  int syncs = 0;
  // Counts the syncs: an append asks for one only when its second argument is true.
  journal.value.onSync = [&] { ++syncs; };
  ASSERT_FALSE(journal.value.append(routeEntry("-net", "10.0.0.0/8", "192.168.1.1")));
  EXPECT_EQ(syncs, 0);
  ASSERT_FALSE(journal.value.append(dnsEntry("Wi-Fi", {"Empty"}, {"10.8.0.1"}), true));
  EXPECT_EQ(syncs, 1);
  auto read = journal.value.read();
  ASSERT_FALSE(read.error);
  ASSERT_EQ(read.value.entries.size(), 2u);
  EXPECT_EQ(read.value.entries[1].name, "Wi-Fi");
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(contents(path_).rfind("varnok-journal 1\n", 0), 0u);

  ASSERT_FALSE(journal.value.clear());
  EXPECT_TRUE(journal.value.empty());
  // Emptying removes the header too, so the file is back to zero bytes.
  EXPECT_EQ(contents(path_), "");
}

TEST_F(JournalFile, ACorruptJournalIsMovedAsideAndAFreshOneTakesItsPlace) {
  { std::ofstream(path_) << "garbage\n"; }
  ::chmod(path_.c_str(), 0600);
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error);
  // Opening does not judge the contents; a corrupt journal opens without error and is recognised
  // only when read.
  EXPECT_TRUE(journal.value.read().value.corrupt);
  ASSERT_FALSE(journal.value.moveAside());
  EXPECT_EQ(contents(path_ + ".corrupt"), "garbage\n");
  EXPECT_TRUE(journal.value.empty());
  // This entry must land in the new file. If the journal went on writing through the descriptor of
  // the renamed one, the last check would find the entry behind the garbage.
  ASSERT_FALSE(journal.value.append(routeEntry("-host", "203.0.113.7", "192.168.1.1")));
  EXPECT_EQ(journal.value.read().value.entries.size(), 1u);
  EXPECT_EQ(contents(path_ + ".corrupt"), "garbage\n");
}

// The linked targets are themselves regular files with mode 0600, so the link is the only thing
// left to refuse them for.
TEST_F(JournalFile, OnlyAPrivateRegularFileWithOneLinkIsUsed) {
  const std::string target = dir_ + "/target";
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"symbolic link", [&] {
         { std::ofstream(target) << ""; }
         ::chmod(target.c_str(), 0600);
         ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
       }},
      {"second link", [&] {
         { std::ofstream(target) << ""; }
         ::chmod(target.c_str(), 0600);
         ASSERT_EQ(::link(target.c_str(), path_.c_str()), 0);
       }},
      {"readable by others", [&] {
         { std::ofstream(path_) << ""; }
         ::chmod(path_.c_str(), 0644);
       }},
      {"not root's", [&] {
         { std::ofstream(path_) << ""; }
         ::chmod(path_.c_str(), 0600);
         // Only root may give a file away, so run as another user this step fails.
         ASSERT_EQ(::chown(path_.c_str(), 1, 1), 0);
       }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared first, because symlink, link and mkdir fail when the path is still
    // there from the row before.
    std::system(("rm -rf '" + path_ + "' '" + target + "'").c_str());
    // A failed ASSERT inside arrange leaves only the lambda, so the open below is still tried.
    c.arrange();
    EXPECT_TRUE(Journal::open(path_).error);
  }
}

}  // namespace
}  // namespace varnok

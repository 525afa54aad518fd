/*
 * Checks the recovery journal at three levels: one record turned into a JSON line and back, a
 * whole byte string judged by parseJournal, and a real file kept by Journal. The builders at the
 * top make most of the records, and the fixture gives each file test a directory of its own. A
 * written journal starts with the line "varnok-journal 1", then a boot record when the boot id can
 * be had, then one record per line. The boot id is reported apart from the entries, so the entry
 * counts in the tests leave it out.
 */
#include "recovery/journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "build_config.h"
#include "system/platform.h"
#include "validation/dns_text.h"

#include <nlohmann/json.hpp>

namespace varnok {
namespace {

// A path that a "dir" record may carry: the configured parent, then "varnok-" and a number.
// 4000000000 is too big for a signed 32-bit integer but fits an unsigned one, while the refused
// 99999999999 fits neither.
const std::string runtimeDir = std::string(cfg::runtimeParent) + "/varnok-4000000000";

// The word "Empty" in before has to stand alone: the refused lines hold one where it shares the
// list with an address.
JournalEntry dnsEntry(std::string service, std::vector<std::string> before, std::vector<std::string> set) {
  JournalEntry e;
  e.step = Step::dns;
  e.name = std::move(service);
  e.before = std::move(before);
  e.set = std::move(set);
  return e;
}

// Nothing is checked here, so a test can also build a route that decodeEntry would refuse. For
// "-net" and "-host" via is a gateway address, for "-inet" and "-inet6" it is a utun interface.
JournalEntry routeEntry(std::string kind, std::string dest, std::string via) {
  JournalEntry e;
  e.step = Step::route;
  e.route = {std::move(kind), std::move(dest)};
  e.via = std::move(via);
  return e;
}

// Carries the same fields as a route record, so only the step is changed. An "-inet" route cannot
// be repointed: the refused lines hold one.
JournalEntry repointEntry(std::string kind, std::string dest, std::string via) {
  JournalEntry e = routeEntry(std::move(kind), std::move(dest), std::move(via));
  e.step = Step::repoint;
  return e;
}

// Step::engine is written as "engine-started". A start of 0 is accepted, a pid of 0 is not.
JournalEntry processEntry(Step step, pid_t pid, std::uint64_t start) {
  JournalEntry e;
  e.step = step;
  e.process = Process{pid, start};
  return e;
}

std::vector<std::string> servers(std::size_t count, bool scoped) {
  std::vector<std::string> list;
  for (std::size_t n = 0; n < count; ++n) {
    list.push_back(scoped && n % 2 ? "fe80::" + std::to_string(n + 1) + "%en" + std::to_string(n % 7)
                                   : "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
  }
  return list;
}

// Every record shape a session writes reads back exactly as it was written:
// a record the journal cannot read back is a change no undo will ever find.
TEST(JournalEntry, EveryShapeTheSessionWritesReadsBack) {
  JournalEntry dir;
  dir.step = Step::runtimeDir;
  dir.path = runtimeDir;
  JournalEntry iface;
  iface.step = Step::interface;
  iface.name = "utun12";
  JournalEntry failed;
  failed.step = Step::failed;
  JournalEntry boot;
  boot.step = Step::boot;
  boot.name = "1765900000.123456";
  // A record that has tries set carries it as an extra key. One without it is written with no such
  // key and must read back with the default.
  JournalEntry retried = routeEntry("-net", "172.16.0.0/12", "192.168.1.1");
  retried.tries = 2;
  // A boot id may be a number with a point or a UUID. Both pass the same check, which refuses an
  // empty id and one with a space in it.
  JournalEntry bootName = boot;
  bootName.name = "2D0B0C36-9E4F-4B7A-8E58-1F2A3B4C5D6E";
  JournalEntry notOurs;
  notOurs.step = Step::notOurs;
  notOurs.route = {"-host", "203.0.113.7"};
  JournalEntry renamed;
  renamed.step = Step::dnsRenamed;
  renamed.path = "Wi-Fi";
  renamed.name = "Wi-Fi 2";
  JournalEntry anchor;
  anchor.step = Step::pfAnchor;
  anchor.name = cfg::pfAnchor;
  JournalEntry enabling;
  enabling.step = Step::pfEnable;
  // The token goes through JSON as a string of decimal digits: the same value as a bare number is
  // refused below, and so is a token record with pid 0.
  JournalEntry token;
  token.step = Step::pfToken;
  token.number = 18446743524161540224ull;  // beyond what a double holds exactly
  token.process.pid = 812;
  const std::string longName(255, 'n');
  const JournalEntry entries[] = {
      boot,
      bootName,
      dir,
      processEntry(Step::engine, 4242, 123456789012345ull),
      processEntry(Step::tool, 2147483647, 0),
      iface,
      failed,
      routeEntry("-net", "10.0.0.0/8", "192.168.1.1"),
      routeEntry("-net", "194.58.8.0/21", "10.0.0.1"),
      routeEntry("-net", "198.51.100.7/32", "192.168.1.1"),
      routeEntry("-host", "203.0.113.7", "192.168.1.1"),
      routeEntry("-inet", "0.0.0.0/1", "utun12"),
      routeEntry("-inet", "128.0.0.0/1", "utun12"),
      routeEntry("-inet6", "::/1", "utun12"),
      routeEntry("-inet6", "8000::/1", "utun12"),
      retried,
      repointEntry("-net", "172.16.0.0/12", "10.20.0.1"),
      repointEntry("-host", "203.0.113.7", "172.20.0.1"),
      dnsEntry("Thunderbolt Ethernet Slot 1", {"Empty"}, {"10.8.0.1", "fd00::1"}),
      dnsEntry("Wi-Fi", {"192.168.1.1", "2001:db8::53"}, {"10.8.0.1"}),
      // Scoped servers, as macOS lists link-local ones, before any other.
      dnsEntry("Wi-Fi", {"fe80::1%en0", "192.168.1.1", "fe80::2%utun3"}, {"10.8.0.1"}),
      // The longest lists the session records, and odd but valid service names.
      dnsEntry("USB 10/100/1000 LAN", servers(dns::maxRecordedServers, true), servers(dns::maxProfileServers, false)),
      dnsEntry("Caf\xc3\xa9 \xe2\x80\x94 Wi-Fi (2)", {"Empty"}, {"2001:db8::1"}),
      dnsEntry(longName, {"Empty"}, {"10.8.0.1"}),
      notOurs,
      renamed,
      anchor,
      enabling,
      token,
  };
  // Encoding the decoded entry again must give the same line, which covers what the line holds. A
  // field that encodeEntry dropped would be missing from both lines, so the lists and numbers are
  // also compared with the entry that went in.
  for (const auto& entry : entries) {
    const std::string line = encodeEntry(entry);
    SCOPED_TRACE(line.substr(0, 200));
    JournalEntry back;
    ASSERT_TRUE(decodeEntry(line, back));
    EXPECT_EQ(encodeEntry(back), line);
    EXPECT_EQ(back.before, entry.before);
    EXPECT_EQ(back.set, entry.set);
    EXPECT_EQ(back.tries, entry.tries);
    EXPECT_EQ(back.number, entry.number);
    // The journal is split at newlines, so a raw one inside a record would cut it into two
    // unreadable lines.
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // An earlier helper wrote "engine" before it started one: nothing to undo.
  JournalEntry intent;
  ASSERT_TRUE(decodeEntry(R"({"step":"engine"})", intent));
  EXPECT_EQ(intent.step, Step::engine);
  // A pid of 0 is what tells this record from "engine-started", which has the same step but must
  // have a positive pid. Code that undoes an engine step has to expect both.
  EXPECT_EQ(intent.process.pid, 0);
}

TEST(JournalEntry, ValuesAreCheckedLikeRequestInput) {
  const std::string refused[] = {
      R"({"step":"dir","path":"/tmp/varnok-1"})",
      R"({"step":"dir","path":")" + std::string(cfg::runtimeParent) + R"(/varnok-1/../../etc"})",
      R"({"step":"dir","path":")" + std::string(cfg::runtimeParent) + R"(/varnok-99999999999"})",
      R"({"step":"engine-started","pid":0,"start":1})",
      R"({"step":"tool","pid":12})",
      R"({"step":"tool","pid":12,"start":1,"tries":0})",
      R"({"step":"tool","pid":12,"start":1,"tries":"1"})",
      R"({"step":"boot","id":""})",
      R"({"step":"boot","id":"two words"})",
      R"({"step":"engine-started","pid":-5,"start":1})",
      R"({"step":"engine-started","pid":"12","start":1})",
      R"({"step":"interface","name":"en0"})",
      R"({"step":"route","route":["-net","10.0.0.1/8"],"via":"192.168.1.1"})",
      R"({"step":"route","route":["-net","10.0.0.0/8"],"via":"-interface"})",
      R"({"step":"route","route":["-host","203.0.113.7"],"via":"utun3"})",
      R"({"step":"route","route":["-inet","0.0.0.0/0"],"via":"utun3"})",
      R"({"step":"route","route":["-inet6","::/1"],"via":"192.168.1.1"})",
      R"({"step":"route","route":["-inet","0.0.0.0/1","x"],"via":"utun3"})",
      R"({"step":"repoint","route":["-inet","0.0.0.0/1"],"via":"utun4"})",
      R"({"step":"repoint","route":["-net","10.0.0.0/8"],"via":"en0"})",
      R"({"step":"route","route":["-net","10.0.0.0/8"],"via":"192.168.1.1","extra":1})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty"],"set":["10.8.0.1; rm"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["nameserver"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty","1.1.1.1"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty"],"set":[]})",
      R"({"step":"dns","service":"*Bluetooth PAN","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi\nFi","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty"],"set":["fe80::1%en0"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["fe80::1%en0;rm"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi-Fi ","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Caf\u00e9\u0007","before":["Empty"],"set":["10.8.0.1"]})",
      R"({"step":"dns","service":"Wi-Fi","before":["Empty"],"set":)" + nlohmann::json(servers(dns::maxProfileServers + 1, false)).dump() + "}",
      R"({"step":"dns","service":"Wi-Fi","before":)" + nlohmann::json(servers(dns::maxRecordedServers + 1, true)).dump() + R"(,"set":["10.8.0.1"]})",
      R"({"step":"not-ours","route":["-inet","0.0.0.0/1"]})",
      R"({"step":"not-ours","route":["-net","10.0.0.1/8"]})",
      R"({"step":"not-ours","route":["-host","203.0.113.7"],"via":"192.168.1.1"})",
      R"({"step":"dns-renamed","from":"Wi-Fi","to":"*Wi-Fi"})",
      R"({"step":"dns-renamed","from":"","to":"Wi-Fi"})",
      R"({"step":"dns-renamed","from":"Wi-Fi"})",
      R"({"step":"pf-anchor","anchor":"com.apple/200.AirDrop"})",
      R"({"step":"pf-anchor","anchor":"100.varnok"})",
      R"({"step":"pf-enable","at":1})",
      R"({"step":"pf-token","token":"12"})",
      R"({"step":"pf-token","token":12,"pid":5})",
      R"({"step":"pf-token","token":"18446744073709551616","pid":5})",
      R"({"step":"pf-token","token":"-1","pid":5})",
      R"({"step":"pf-token","token":"12","pid":0})",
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

// The records of every tool run are written without a JSON tree: byte for
// byte what the JSON writer makes, and read back as strictly.
TEST(JournalEntry, ToolAndRouteRecordsAreWrittenAsJsonWritesThemAndReadAsStrictly) {
  using nlohmann::json;
  // The library keeps object keys sorted and dumps them without spaces, whatever the order here. A
  // tool record therefore reads {"pid":4242,"start":0,"step":"tool"}, and encodeEntry has to put
  // its keys in that same order.
  auto processJson = [](const char* step, std::uint64_t pid, std::uint64_t start) {
    return json{{"step", step}, {"pid", pid}, {"start", start}}.dump();
  };
  // The two strings of the route become an array, not an object: the library makes an object only
  // of a list whose elements are all pairs that start with a string.
  auto routeJson = [](const char* step, const RouteName& r, const std::string& via) {
    return json{{"step", step}, {"route", {r.kind, r.destination}}, {"via", via}}.dump();
  };
  EXPECT_EQ(encodeEntry(processEntry(Step::tool, 4242, 0)), processJson("tool", 4242, 0));
  // Both numbers at their upper ends: the largest signed 32-bit pid, and a start that needs all 64
  // bits and would turn negative if written as signed.
  EXPECT_EQ(encodeEntry(processEntry(Step::engine, 2147483647, UINT64_MAX)),
            processJson("engine-started", 2147483647, UINT64_MAX));
  for (const auto& [kind, dest, via] : {std::tuple{"-net", "10.0.0.0/8", "192.168.1.1"},
                                        std::tuple{"-inet6", "8000::/1", "utun3"},
                                        std::tuple{"-host", "a\"b", "c\u0001"}}) {
    EXPECT_EQ(encodeEntry(routeEntry(kind, dest, via)), routeJson("route", {kind, dest}, via)) << dest;
  }
  JournalEntry tried = processEntry(Step::tool, 7, 8);
  // The key "tries" sorts behind "step", so it comes last in the line.
  tried.tries = 2;
  EXPECT_EQ(encodeEntry(tried), R"({"pid":7,"start":8,"step":"tool","tries":2})");

  // The flag says whether decodeEntry takes the line. The refused numbers lie just outside their
  // ranges: pid 0 and 2147483648, start -1 and 18446744073709551616. A leading zero as in 01 is
  // not JSON. A space behind the closing brace is allowed, an x is not.
  const std::pair<std::string, bool> lines[] = {
      {R"({"pid":1,"start":0,"step":"tool"})", true},
      {R"({"pid":2147483647,"start":18446744073709551615,"step":"engine-started"})", true},
      {R"({"pid": 1, "start":0,"step":"tool"})", true},  // not as written, but JSON all the same
      {R"({"pid":0,"start":1,"step":"tool"})", false},
      {R"({"pid":2147483648,"start":1,"step":"tool"})", false},
      {R"({"pid":01,"start":1,"step":"tool"})", false},
      {R"({"pid":1,"start":18446744073709551616,"step":"tool"})", false},
      {R"({"pid":1,"start":-1,"step":"tool"})", false},
      {R"({"pid":1,"start":1,"step":"tool"}x)", false},
      {R"({"pid":1,"start":1,"step":"tools"})", false},
      {R"({"pid":1,"start":1,"step":"route"})", false},
      {R"({"route":["-net","10.0.0.0/8"],"step":"route","via":"192.168.1.1"})", true},
      {R"({"route":["-net","10.0.0.0/8"],"step":"route","via":"192.168.1.1"})", true},
      {R"({"route":["-inet","0.0.0.0/1"],"step":"route","via":"utun3"})", true},
      {R"({"route":["-net","10.0.0.1/8"],"step":"route","via":"192.168.1.1"})", false},
      {R"({"route":["-net","10.0.0.0/8"],"step":"route","via":"utun3"})", false},
      {R"({"route":["-net","10.0.0.0/8"],"step":"route","via":"192.168.1.1"} )", true},
      {R"({"route":["-net","10.0.0.0/8"],"step":"route","via":"192.168.1.1","x":1})", false},
      {R"({"route":["-net","10.0.0.0/8","x"],"step":"route","via":"192.168.1.1"})", false},
  };
  for (const auto& [line, accepted] : lines) {
    JournalEntry e;
    ASSERT_EQ(decodeEntry(line, e), accepted) << line;
    if (!accepted) continue;
    // What the JSON reader makes of it, field by field.
    const json j = json::parse(line);
    // Of the accepted lines, only the process records have a pid, so the key tells the two shapes
    // apart.
    if (j.contains("pid")) {
      EXPECT_EQ(e.step, j["step"] == "tool" ? Step::tool : Step::engine) << line;
      // Widened to unsigned 64 bits, a pid that had wrongly come out negative would be a huge
      // number and fail the comparison.
      EXPECT_EQ(static_cast<std::uint64_t>(e.process.pid), j["pid"].get<std::uint64_t>()) << line;
      EXPECT_EQ(e.process.start, j["start"].get<std::uint64_t>()) << line;
    } else {
      EXPECT_EQ(e.step, Step::route) << line;
      EXPECT_EQ(e.route.kind, j["route"][0].get<std::string>()) << line;
      EXPECT_EQ(e.route.destination, j["route"][1].get<std::string>()) << line;
      EXPECT_EQ(e.via, j["via"].get<std::string>()) << line;
    }
  }
}

// A record counts only once its newline is there. The complete dns text without one gives one
// entry, the route before it; with the newline it gives two. Leaving out the torn line is right as
// long as a record is written before the change it describes.
TEST(ParseJournal, ATornLastLineIsAnIntentThatNeverRan) {
  const std::string dns = encodeEntry(dnsEntry("Wi-Fi", {"Empty"}, {"10.8.0.1"}));
  const std::string route = encodeEntry(routeEntry("-net", "10.0.0.0/8", "192.168.1.1"));
  struct Case {
    std::string bytes;
    std::size_t entries;
    bool corrupt;
  };
  // A header cut short is an empty journal, but a complete header with another number is corrupt.
  // A bad line that does end in a newline spoils everything: no entries are returned, even though
  // a good route follows. A "failed" mark as the first record is corrupt too, having nothing
  // before it to refer to.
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

// path_ names a file that does not exist yet, so Journal::open has to create it unless the test
// puts something there first.
class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this must be an array that can be
    // changed, not a pointer to a literal.
    char pattern[] = "/tmp/journal-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/session.journal";
  }
  // Runs even when SetUp failed. dir_ is then still empty, and the command removes nothing.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Reads the file through a stream of its own, so a test sees the bytes in the file and not what
  // Journal holds in memory. A missing file gives the same empty string as an empty one.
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
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(journal.value.empty());

  int syncs = 0;
  // Set after open, so only syncs made by the appends are counted. An append syncs when its second
  // argument is true; the default leaves the record unsynced.
  journal.value.onSync = [&] { ++syncs; };
  ASSERT_FALSE(journal.value.append(routeEntry("-net", "10.0.0.0/8", "192.168.1.1")));
  EXPECT_EQ(syncs, 0);
  ASSERT_FALSE(journal.value.append(dnsEntry("Wi-Fi", {"Empty"}, {"10.8.0.1"}), true));
  EXPECT_EQ(syncs, 1);
  auto read = journal.value.read();
  ASSERT_FALSE(read.error);
  ASSERT_EQ(read.value.entries.size(), 2u);
  EXPECT_EQ(read.value.entries[1].name, "Wi-Fi");
  EXPECT_EQ(contents(path_).rfind("varnok-journal 1\n", 0), 0u);

  ASSERT_FALSE(journal.value.clear());
  EXPECT_TRUE(journal.value.empty());
  // The header line goes as well. Zero bytes are a valid journal without entries, not a corrupt
  // one.
  EXPECT_EQ(contents(path_), "");
}

// Longer than a read's chunk, with lines across its ends: read from the file
// as parsed whole, a torn last line left out; the session's own undo leaves
// its tools out and nothing else, the failed marks included.
TEST_F(JournalFile, ALongJournalReadsAsItParsesWholeAndTheSessionsUndoLeavesItsToolsOut) {
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error);
  std::vector<JournalEntry> written;
  // Gives 1500 tools, 1500 routes and 215 failed marks, one for each n from 0 to 1498 that 7
  // divides. With the dns record that makes 3216 entries, of which 1716 remain without the tools.
  for (int n = 0; n < 1500; ++n) {
    written.push_back(processEntry(Step::tool, 1000 + n, 5000 + n));
    written.push_back(routeEntry("-net", "10." + std::to_string(n % 250) + "." + std::to_string(n / 250) + ".0/24",
                                 "192.168.1.1"));
    // A default entry is a failed mark. It is pushed behind a tool and a route, so it is not the
    // first record even for n = 0.
    if (n % 7 == 0) written.push_back(JournalEntry{});  // failed
  }
  written.push_back(dnsEntry("Wi-Fi", servers(64, true), {"10.8.0.1"}));
  for (const auto& e : written) ASSERT_FALSE(journal.value.append(e));
  {
    // Goes around Journal to leave 20 bytes of a record with no newline, as a write cut short
    // would. The block closes the stream, so the bytes are in the file before it is read.
    std::ofstream torn(path_, std::ios::app);
    torn << encodeEntry(routeEntry("-host", "203.0.113.7", "192.168.1.1")).substr(0, 20);
  }
  // Guards the setup: a much shorter file might have no line split between two reads.
  ASSERT_GT(contents(path_).size(), 4 * 16384u);

  auto whole = parseJournal(contents(path_));
  auto read = journal.value.read();
  ASSERT_FALSE(read.error);
  EXPECT_FALSE(read.value.corrupt);
  // The loop below indexes both lists by the same n, so a difference in size has to end the test
  // here.
  ASSERT_EQ(read.value.entries.size(), written.size());
  EXPECT_EQ(whole.entries.size(), written.size());
  for (std::size_t n = 0; n < written.size(); ++n) {
    EXPECT_EQ(encodeEntry(read.value.entries[n]), encodeEntry(written[n])) << n;
  }

  auto undo = journal.value.read(JournalRead::withoutTools);
  ASSERT_FALSE(undo.error);
  EXPECT_FALSE(undo.value.corrupt);
  std::vector<std::string> expected;
  for (const auto& e : written) {
    if (e.step != Step::tool) expected.push_back(encodeEntry(e));
  }
  ASSERT_EQ(undo.value.entries.size(), expected.size());
  for (std::size_t n = 0; n < expected.size(); ++n) EXPECT_EQ(encodeEntry(undo.value.entries[n]), expected[n]) << n;
  // A failed mark right behind a tool the read left out is still no journal's first record.
  EXPECT_FALSE(parseJournal("varnok-journal 1\n" + encodeEntry(processEntry(Step::tool, 7, 8)) + "\n{\"step\":\"failed\"}\n",
                            JournalRead::withoutTools)
                   .corrupt);
}

TEST_F(JournalFile, OpensWithTheBootItWasWrittenIn) {
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error);
  ASSERT_FALSE(journal.value.append(routeEntry("-net", "10.0.0.0/8", "192.168.1.1")));
  // Must not write the boot a second time: a boot record behind another record makes the journal
  // corrupt.
  ASSERT_FALSE(journal.value.append(routeEntry("-net", "10.0.0.0/16", "192.168.1.1")));
  auto boot = platform::bootId();
  auto read = journal.value.read();
  ASSERT_FALSE(read.error);
  // A system that cannot tell its boot id still gets a usable journal, with an empty id.
  EXPECT_EQ(read.value.bootId, boot.error ? "" : boot.value);
  EXPECT_EQ(read.value.entries.size(), 2u);
  // The boot opens a journal; anywhere else it is no journal of ours.
  EXPECT_TRUE(parseJournal("varnok-journal 1\n" + encodeEntry(routeEntry("-host", "203.0.113.7", "192.168.1.1")) +
                           "\n{\"step\":\"boot\",\"id\":\"x\"}\n")
                  .corrupt);
}

TEST_F(JournalFile, ARewriteReplacesEverythingAtOnce) {
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error);
  int syncs = 0;
  journal.value.onSync = [&] { ++syncs; };
  for (int n = 0; n < 3; ++n) {
    ASSERT_FALSE(journal.value.append(routeEntry("-net", "10." + std::to_string(n) + ".0.0/16", "192.168.1.1")));
  }
  JournalEntry kept = dnsEntry("Wi-Fi", {"fe80::1%en0"}, {"10.8.0.1"});
  kept.tries = 2;
  // The caller passes the boot id, so records that are kept can stay with the boot they belong to,
  // whichever boot is running now.
  ASSERT_FALSE(journal.value.rewrite("boot-a", {kept}));
  EXPECT_EQ(contents(path_), "varnok-journal 1\n{\"id\":\"boot-a\",\"step\":\"boot\"}\n" + encodeEntry(kept) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The replacement is a new file with a mode of its own, so the mode is checked again.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(::access((path_ + ".new").c_str(), F_OK) == 0);
  // Appends go on in the new file.
  ASSERT_FALSE(journal.value.append(routeEntry("-host", "203.0.113.7", "192.168.1.1")));
  auto read = journal.value.read();
  ASSERT_EQ(read.value.entries.size(), 2u);
  EXPECT_EQ(read.value.entries[0].tries, 2);
  // The append after the rewrite leaves the given id in place and does not put the running boot's
  // there.
  EXPECT_EQ(read.value.bootId, "boot-a");
  // Nothing to keep: an empty journal.
  ASSERT_FALSE(journal.value.rewrite("boot-a", {}));
  // A boot id with no records to keep does not make the journal count as filled.
  EXPECT_TRUE(journal.value.empty());
}

// A write cut short (a full disk, a file-size limit) leaves part of a line:
// it is taken off again, so that what follows is not read as a bad line in
// the middle, which would make the whole journal unreadable.
TEST_F(JournalFile, AFailedAppendLeavesNoPartOfItsLine) {
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error);
  ASSERT_FALSE(journal.value.append(routeEntry("-net", "10.0.0.0/8", "192.168.1.1")));
  const std::string good = contents(path_);

  // The limit lets a few bytes of the next record through, then the write fails.
  struct sigaction ignore {}, previous {};
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that append
  // can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, so the saved one can be put back. The record has 64 servers
  // and is far longer than the 10 bytes left.
  small.rlim_cur = good.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, since the limit holds for the whole process and would
  // also hit test output written to a file.
  const Error failed = journal.value.append(dnsEntry("Wi-Fi", servers(64, true), {"10.8.0.1"}), true);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous, nullptr), 0);
  EXPECT_TRUE(failed);
  EXPECT_EQ(contents(path_), good);

  ASSERT_FALSE(journal.value.append(routeEntry("-host", "203.0.113.7", "192.168.1.1")));
  auto read = journal.value.read();
  ASSERT_FALSE(read.error);
  EXPECT_FALSE(read.value.corrupt);
  ASSERT_EQ(read.value.entries.size(), 2u);
  EXPECT_EQ(read.value.entries[1].route.kind, "-host");
}

// A change that never took effect and whose "failed" mark cannot be written
// is taken out again with what followed it; a route disowned is remembered
// also when its record cannot be written.
TEST_F(JournalFile, RollingBackTakesOutEveryRecordSinceTheMark) {
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error);
  // Taken before anything is written, so rolling back to it has to remove the header and the boot
  // record too.
  const Journal::Mark empty = journal.value.mark();
  ASSERT_FALSE(journal.value.append(routeEntry("-net", "10.0.0.0/8", "192.168.1.1")));
  const std::string first = contents(path_);
  const Journal::Mark mark = journal.value.mark();
  ASSERT_FALSE(journal.value.append(routeEntry("-net", "172.16.0.0/12", "192.168.1.1")));
  ASSERT_FALSE(journal.value.append(processEntry(Step::tool, 77, 1)));
  ASSERT_FALSE(journal.value.rollBack(mark));
  EXPECT_EQ(contents(path_), first);
  // Adds a "not-ours" record to the file and also keeps the route in memory, where disowned finds
  // it.
  ASSERT_FALSE(journal.value.disown({"-host", "203.0.113.7"}));
  auto read = journal.value.read();
  ASSERT_EQ(read.value.entries.size(), 2u);
  EXPECT_EQ(read.value.entries[1].step, Step::notOurs);
  ASSERT_EQ(journal.value.disowned().size(), 1u);
  EXPECT_EQ(journal.value.disowned()[0].destination, "203.0.113.7");
  // An older mark still holds after a rollback to a later one and further appends.
  ASSERT_FALSE(journal.value.rollBack(empty));
  EXPECT_TRUE(journal.value.empty());
}

TEST_F(JournalFile, ACorruptJournalIsMovedAsideAndAFreshOneTakesItsPlace) {
  { std::ofstream(path_) << "garbage\n"; }
  ::chmod(path_.c_str(), 0600);
  // Opening does not judge the content: the garbage file has the right mode and opens without
  // error, and only read reports it as corrupt.
  auto journal = Journal::open(path_);
  ASSERT_FALSE(journal.error);
  EXPECT_TRUE(journal.value.read().value.corrupt);
  ASSERT_FALSE(journal.value.moveAside());
  EXPECT_EQ(contents(path_ + ".corrupt"), "garbage\n");
  EXPECT_TRUE(journal.value.empty());
  ASSERT_FALSE(journal.value.append(routeEntry("-host", "203.0.113.7", "192.168.1.1")));
  EXPECT_EQ(journal.value.read().value.entries.size(), 1u);
  // Checked again after the append, which must go to the fresh file and not through a handle to
  // the one moved aside.
  EXPECT_EQ(contents(path_ + ".corrupt"), "garbage\n");
}

TEST_F(JournalFile, OnlyAPrivateRegularFileWithOneLinkIsUsed) {
  const std::string target = dir_ + "/target";
  struct Case {
    const char* what;
    // Returns nothing because the ASSERT macros need a void function. A failed one leaves only the
    // lambda, and the loop goes on.
    std::function<void()> arrange;
  };
  // Both link cases use a regular target with mode 0600, so the link alone has to be the reason
  // for the refusal.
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
         // Giving a file to another user takes root, so this test passes only when run as root.
         ASSERT_EQ(::chown(path_.c_str(), 1, 1), 0);
       }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the last case left would make the next link or mkdir fail. Removing a symbolic link
    // does not remove its target, so both are named.
    std::system(("rm -rf '" + path_ + "' '" + target + "'").c_str());
    c.arrange();
    EXPECT_TRUE(Journal::open(path_).error);
  }
}

}  // namespace
}  // namespace varnok

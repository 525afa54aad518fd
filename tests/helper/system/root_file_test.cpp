/*
 * Checks which objects openRootFile accepts at a path and which it refuses. A table pairs a
 * function that puts something at the path with the open flags, the strictness about writers and
 * the expected result. The fixture supplies a temporary directory, and one test walks the table,
 * emptying that directory before each row so that no row sees what an earlier one left.
 */
#include "system/root_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace varnok {
namespace {

class RootFile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and give away files";
    char dir[] = "/tmp/varnok-rootfile-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root = dir;
    path = root + "/file";
    elsewhere = root + "/elsewhere";
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp, when root is still empty and there is
    // nothing to remove.
    if (!root.empty()) std::filesystem::remove_all(root);
  }


 public:  // for the cases below
  void makeFile(const std::string& at, mode_t mode) {
    std::ofstream(at) << "utun7\n";
    // The mode is set explicitly because the umask trims the one given at creation: under 022, a
    // 0660 file would come out as 0640.
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  }

  std::string root, path, elsewhere;
};

struct Case {
  const char* name;
  void (*place)(RootFile& t);  // what stands at the path
  int flags;
  // When true, a file that group or others may write is refused: 0660 fails with it, while 0666
  // opens without it.
  bool rootWritesOnly;
  bool opens;
};

const Case cases[] = {
    {"regular 0600", [](RootFile& t) { t.makeFile(t.path, 0600); }, O_RDWR | O_CREAT, true, true},
    {"regular 0644", [](RootFile& t) { t.makeFile(t.path, 0644); }, O_RDWR | O_CREAT, true, true},
    {"missing, created", [](RootFile&) {}, O_RDWR | O_CREAT, true, true},
    {"group-writable lock", [](RootFile& t) { t.makeFile(t.path, 0660); }, O_RDWR | O_CREAT, true, false},
    {"other-writable lock", [](RootFile& t) { t.makeFile(t.path, 0606); }, O_RDWR | O_CREAT, true, false},
    {"writable name file", [](RootFile& t) { t.makeFile(t.path, 0666); }, O_RDONLY, false, true},
    {"owned by 65534",
     [](RootFile& t) {
       t.makeFile(t.path, 0600);
       // Mode and group stay acceptable, so the owner alone decides this row.
       ASSERT_EQ(::chown(t.path.c_str(), 65534, 0), 0);
     },
     O_RDONLY, false, false},
    {"link to a root file, lock",
     [](RootFile& t) {
       t.makeFile(t.elsewhere, 0600);
       ASSERT_EQ(::symlink(t.elsewhere.c_str(), t.path.c_str()), 0);
     },
     O_RDWR | O_CREAT, true, false},
    {"link to a root file, name file",
     [](RootFile& t) {
       t.makeFile(t.elsewhere, 0644);
       ASSERT_EQ(::symlink(t.elsewhere.c_str(), t.path.c_str()), 0);
     },
     O_RDONLY, false, false},
    {"dangling link", [](RootFile& t) { ASSERT_EQ(::symlink(t.elsewhere.c_str(), t.path.c_str()), 0); },
     O_RDWR | O_CREAT, true, false},
    // Without O_NONBLOCK a FIFO would hold the open until a writer comes.
    {"FIFO, lock", [](RootFile& t) { ASSERT_EQ(::mkfifo(t.path.c_str(), 0600), 0); }, O_RDWR | O_CREAT, true, false},
    {"FIFO, name file", [](RootFile& t) { ASSERT_EQ(::mkfifo(t.path.c_str(), 0600), 0); }, O_RDONLY, false, false},
    {"directory", [](RootFile& t) { ASSERT_EQ(::mkdir(t.path.c_str(), 0700), 0); }, O_RDONLY, false, false},
};

TEST_F(RootFile, OnlyARootOwnedRegularFileReachedWithoutALinkOpens) {
  for (const auto& c : cases) {
    std::filesystem::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    c.place(*this);
    auto file = openRootFile(path.c_str(), c.flags, 0600, c.rootWritesOnly);
    EXPECT_EQ(!file.error, c.opens) << c.name << ": " << file.error.text;
    EXPECT_EQ(static_cast<bool>(file.value), c.opens) << c.name;
    // A link never leads the open anywhere: nothing is created behind it.
    const bool madeElsewhere = std::string_view(c.name).substr(0, 7) == "link to";
    EXPECT_EQ(::access(elsewhere.c_str(), F_OK) == 0, madeElsewhere) << c.name;
  }
}

}  // namespace
}  // namespace varnok

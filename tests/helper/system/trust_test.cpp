/*
 * Builds a small directory tree owned by root and checks which changes make trustedUnder refuse a
 * path in it. SetUp makes the sound tree, a test alters one or more levels, and trustedUnder is
 * then asked about the file at the bottom. The tree needs real ownership changes, so these tests
 * are skipped without root rights. The last test stands apart and asks trusted about a real system
 * directory.
 */
#include "system/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "build_config.h"

namespace varnok {
namespace {

// A root directory standing in for "/" with top/grand/dir/file below it, all
// owned by root with mode 0755. The root itself is left writable by everybody:
// it is never examined.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries away";
    char dir[] = "/tmp/varnok-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root = dir;
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    for (const char* level : {"/top", "/top/grand", "/top/grand/dir"}) {
      ASSERT_EQ(::mkdir((root + level).c_str(), 0755), 0);
    }
    std::ofstream(root + "/top/grand/dir/file") << "tool";
    // mkdir and ofstream apply the umask, so the modes are set again explicitly: under umask 077 a
    // requested 0755 would have become 0700.
    for (const char* level : levels) ASSERT_EQ(::chmod((root + level).c_str(), 0755), 0);
    target = root + "/top/grand/dir/file";
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when there is no directory to remove.
    if (root.empty()) return;
    std::string command = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::string root;
  std::string target;
  static constexpr const char* levels[] = {"/top/grand/dir/file", "/top/grand/dir", "/top/grand", "/top"};
};

TEST_F(Trust, SoundTreePasses) {
  EXPECT_TRUE(trustedUnder(target, root));
  // A directory can be the target too; the levels below it then play no part.
  EXPECT_TRUE(trustedUnder(root + "/top/grand", root));
}

TEST_F(Trust, EachFailureAtEachLevelIsRefused) {
  struct Break {
    const char* name;
    void (*apply)(const std::string& path);
  };
  // The link is relative and leads to the renamed original: "grand" points to "grand.real".
  // Following it would find a sound tree, so the refusal has to come from the link itself.
  const Break breaks[] = {
      {"group-writable 0775", [](const std::string& p) { ::chmod(p.c_str(), 0775); }},
      {"other-writable 0757", [](const std::string& p) { ::chmod(p.c_str(), 0757); }},
      {"owned by 65534", [](const std::string& p) { (void)!::chown(p.c_str(), 65534, 0); }},
      {"symbolic link to a sound copy",
       [](const std::string& p) {
         std::rename(p.c_str(), (p + ".real").c_str());
         (void)!::symlink((p.substr(p.rfind('/') + 1) + ".real").c_str(), p.c_str());
       }},
      {"missing", [](const std::string& p) { std::rename(p.c_str(), (p + ".gone").c_str()); }},
  };
  for (const Break& b : breaks) {
    for (const char* level : levels) {
      // Each break damages the tree for good, so each combination gets a new one. TearDown comes
      // first because SetUp overwrites root and the old directory would be left behind; the
      // framework removes the last tree.
      TearDown();
      SetUp();
      b.apply(root + level);
      EXPECT_FALSE(trustedUnder(target, root)) << b.name << " at " << level;
    }
  }
}

TEST_F(Trust, OnlyOwnerAndWriteBitsCount) {
  struct Entry {
    const char* level;
    mode_t mode;
  };
  const Entry passing[] = {
      {"/top/grand/dir/file", 0644}, {"/top/grand/dir/file", 04755}, {"/top/grand/dir/file", 0500},
      {"/top/grand/dir", 0700},      {"/top/grand", 01755},          {"/top", 02755},
  };
  for (const Entry& e : passing) ASSERT_EQ(::chmod((root + e.level).c_str(), e.mode), 0);
  // Changes the group at each level and keeps owner 0. None of the modes above grants group write,
  // so a foreign group gains no way to alter anything.
  for (const char* level : levels) ASSERT_EQ(::chown((root + level).c_str(), 0, 65534), 0);
  EXPECT_TRUE(trustedUnder(target, root));
}

TEST_F(Trust, TheRootItselfIsNeverExamined) {
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(trustedUnder(target, root));
  // With a trailing slash the path names the root itself, which leaves no level to examine, so it
  // passes despite its owner and mode.
  EXPECT_TRUE(trustedUnder(root + "/", root));
}

TEST_F(Trust, EmptyRootWalksUpToSlash) {
  // The temporary directory's parent, /tmp, is writable by everybody.
  EXPECT_FALSE(trustedUnder(target, ""));
  // "/" has to act like the empty root, so the walk again includes directories that everybody may
  // write to.
  EXPECT_FALSE(trustedUnder(target, "/"));
}

TEST_F(Trust, PathsThatCannotReachTheRootAreRefused) {
  // A plain prefix comparison would accept the "-sibling" path, so the match must end at a
  // component boundary. The path with ".." is refused although it leads to the sound file, and the
  // last entry is the root's parent.
  const std::string paths[] = {
      "",
      "top/grand/dir/file",
      "/usr/bin",
      root + "-sibling/file",
      root + "/top/grand/../grand/dir/file",
      root.substr(0, root.rfind('/')),
  };
  for (const std::string& path : paths) EXPECT_FALSE(trustedUnder(path, root)) << '"' << path << '"';
  EXPECT_FALSE(trustedUnder(target, "relative/root"));
  // Doubled slashes, "." and a trailing slash do not change which entries are walked, so they are
  // accepted, unlike "..".
  EXPECT_TRUE(trustedUnder(root + "//top/./grand/dir//file/", root));
}

TEST(TrustBuild, TrustedStopsAtTheSystemRootNotAboveIt) {
  // A sound system file outside the simulated macOS is not part of it.
  struct stat st {};
  // Makes sure the directory exists, so that a false result below cannot come from a missing path.
  ASSERT_EQ(::lstat("/usr/bin", &st), 0);
  // With an empty systemRoot the walk reaches "/" and /usr/bin must pass; with any other root it
  // lies outside and must be refused.
  EXPECT_EQ(trusted("/usr/bin"), std::string_view(cfg::systemRoot).empty());
}

}  // namespace
}  // namespace varnok

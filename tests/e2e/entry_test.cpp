// The real binary refuses an untrusted installation before it dials anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

std::string installDir() { return systemRoot() + "/Library/Application Support/VarnokVPN"; }

int startWithValidArguments() {
  int status = -1;
  runTool({helperPath(), "/nonexistent/client.sock", std::string(64, 'a')}, &status);
  return status;
}

TEST(Entry, AnUntrustedInstallationIsStatusThreeAndATrustedOneReachesTheSession) {
  // Trusted: the session starts and fails to dial the missing socket.
  EXPECT_EQ(startWithValidArguments(), 1);

  struct Case {
    const char* name;
    std::string path;
    mode_t mode;
  } cases[] = {
      {"install directory group-writable", installDir(), 0775},
      {"parent writable by others", systemRoot() + "/Library/Application Support", 0757},
      {"top directory group-writable", systemRoot() + "/Library", 0775},
      {"control tool writable by others", installDir() + "/awg", 0757},
      {"engine group-writable", installDir() + "/amneziawg-go", 0775},
  };
  for (const auto& c : cases) {
    struct stat saved {};
    ASSERT_EQ(::stat(c.path.c_str(), &saved), 0) << c.path;
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    EXPECT_EQ(startWithValidArguments(), 3) << c.name;
    ::chmod(c.path.c_str(), saved.st_mode & 07777);
  }

  // A symbolic link is refused even when its target would pass.
  std::string engine = installDir() + "/amneziawg-go";
  std::filesystem::rename(engine, engine + ".real");
  std::filesystem::create_symlink(engine + ".real", engine);
  EXPECT_EQ(startWithValidArguments(), 3);
  std::filesystem::remove(engine);
  std::filesystem::rename(engine + ".real", engine);

  EXPECT_EQ(startWithValidArguments(), 1);
}

}  // namespace
}  // namespace e2e

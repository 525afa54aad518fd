// The client's end of the control channel: where it listens, and how it reads
// the helper's lines.
#include "support/control_peer.h"
#include "support/token.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;
using varnok::Fd;
using varnok::support::ControlConnection;
using varnok::support::ControlListener;
using varnok::support::LineRead;

// The helper's side: a plain connect to the path.
Fd dial(const std::string& path) {
  // Returns an empty Fd when the connection fails, so callers test the result instead of errno.
  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the last byte is never written, so the path stays terminated
  // even if it has to be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// Returns void because ASSERT_EQ needs that. A failure leaves only this helper, and the calling
// test goes on. A short write counts as a failure.
void write(const Fd& fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(ControlListener, ListensInAPrivateDirectoryAndLeavesNothingBehind) {
  // Declared outside the block so that both paths can still be looked up after the listener is
  // destroyed.
  std::string path, dir;
  {
    ControlListener listener("varnok-support-test");
    path = listener.path();
    dir = path.substr(0, path.rfind('/'));
    struct stat d {}, s {};
    // lstat does not follow links, so a symbolic link in place of the directory or the socket
    // would fail the type checks.
    ASSERT_EQ(::lstat(dir.c_str(), &d), 0);
    ASSERT_EQ(::lstat(path.c_str(), &s), 0);
    EXPECT_TRUE(S_ISDIR(d.st_mode));
    EXPECT_EQ(d.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(s.st_mode));
    EXPECT_EQ(s.st_uid, ::geteuid());
    EXPECT_NE(dir.find("/varnok-support-test-"), std::string::npos) << dir;
    EXPECT_FALSE(listener.accept(20ms)) << "nobody dialled";
  }
  struct stat gone {};
  EXPECT_NE(::lstat(path.c_str(), &gone), 0);
  EXPECT_NE(::lstat(dir.c_str(), &gone), 0);
}

TEST(ControlConnection, ReadsWholeLinesAcrossWritesUntilTheEnd) {
  ControlListener listener("varnok-support-test");
  Fd helper = dial(listener.path());
  ASSERT_TRUE(helper);
  ControlConnection conn(listener.accept(5s));
  ASSERT_TRUE(conn);

  std::string line;
  write(helper, "{\"hello\":");
  EXPECT_EQ(conn.readLine(line, 20ms), LineRead::timedOut) << "half a line is no line";
  // Completes the first line, adds a whole second one and starts a third. The half line read
  // before the timeout must have been kept for this to give {"hello":"x"}.
  write(helper, "\"x\"}\nsecond\nthi");
  EXPECT_EQ(conn.readLine(line, 5s), LineRead::line);
  EXPECT_EQ(line, "{\"hello\":\"x\"}");
  EXPECT_EQ(conn.readLine(line, 5s), LineRead::line);
  EXPECT_EQ(line, "second");
  write(helper, "rd\n");
  // Closing right after the write checks that buffered data is delivered before the end is
  // reported: first "third", then ended.
  helper.reset();
  EXPECT_EQ(conn.readLine(line, 5s), LineRead::line);
  EXPECT_EQ(line, "third");
  EXPECT_EQ(conn.readLine(line, 5s), LineRead::ended);
  EXPECT_FALSE(conn.send("disconnect\n")) << "the peer is gone; and no SIGPIPE either";
}

TEST(Token, IsFreshLowercaseHexAndComparedWhole) {
  const std::string a = varnok::support::makeToken(), b = varnok::support::makeToken();
  ASSERT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(varnok::support::sameToken(a, a));
  EXPECT_FALSE(varnok::support::sameToken(a, b));
  // A 63-character prefix must not match, so the comparison cannot stop at the shorter length.
  EXPECT_FALSE(varnok::support::sameToken(a, a.substr(0, 63)));
  EXPECT_EQ(varnok::support::greetingFor("ab"), "{\"hello\":\"ab\"}");
}

}  // namespace

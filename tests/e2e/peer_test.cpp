// Who may listen on the control channel: the helper greets only a listener that
// owns the socket file it reached without a user's symbolic link and, when a
// user started it, is that user (root is not); anyone else gets nothing.
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>

#include "harness.h"

namespace e2e {
namespace {

const uid_t user = 65534;
const uid_t otherUser = 65533;
const std::string token(64, 'b');

// A listener in a forked child running as `uid`: binds `path`, accepts one
// connection and reports what it read until the helper closed it or sent one
// line (then it closes itself, so a greeted helper does not wait long).
class Listener {
 public:
  Listener(const std::string& path, uid_t uid) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(report_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report_[0]);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(10);
      ::_exit(serve(path, ready[1], report_[1]));
    }
    ::close(ready[1]);
    ::close(report_[1]);
    char byte = 0;
    bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!listening) throw std::runtime_error("listener did not start");
  }
  ~Listener() {
    if (report_[0] >= 0) ::close(report_[0]);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // What the helper sent; none when it never connected.
  std::optional<std::string> received() {
    std::string got;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(report_[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return got;
  }

 private:
  static int serve(const std::string& path, int ready, int report) {
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0) {
      return 11;
    }
    (void)!::write(ready, "r", 1);
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return 12;
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) return 13;
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd c{conn, POLLIN, 0};
      char chunk[512];
      ssize_t n = ::poll(&c, 1, 30000) == 1 ? ::read(conn, chunk, sizeof chunk) : -1;
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    (void)!::write(report, got.data(), got.size());
    return 0;
  }

  pid_t pid_ = -1;
  int report_[2] = {-1, -1};
};

// How the helper's path reaches the listener's socket.
enum class Route {
  ownDirectory,     // <dir owned by the listener, 0700>/control.sock
  stickyTmp,        // /tmp/<name>.sock
  rootDirLink,      // <dir>/via/control.sock, "via" a root-owned link to the listener's directory
  userDirLink,      // the same, but the link belongs to a user
  socketLink,       // <dir>/alias.sock, a root-owned link to the socket
};

struct Case {
  const char* name;
  uid_t listener;                  // who listens
  uid_t launching;                 // the helper's real user id at start
  Route route;
  std::optional<uid_t> fileOwner;  // the socket file given to this user after the bind
  bool greeted;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Peer : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    if (!top.empty()) std::filesystem::remove_all(top);
    if (!tmpSocket.empty()) std::filesystem::remove(tmpSocket);
  }
  std::string top;        // everything made for the case, removed afterwards
  std::string tmpSocket;  // a socket directly in /tmp
};

TEST_P(Peer, OnlyAListenerOwningTheSocketAndOfTheLaunchingUserIsGreeted) {
  const Case& c = GetParam();
  char pattern[] = "/tmp/varnok-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  top = pattern;
  ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
  const std::string own = top + "/real";
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(::chown(own.c_str(), c.listener, c.listener), 0);

  std::string listenPath = own + "/control.sock";
  std::string helperPath = listenPath;
  switch (c.route) {
    case Route::ownDirectory:
      break;
    case Route::stickyTmp:
      tmpSocket = top + ".sock";
      listenPath = helperPath = tmpSocket;
      break;
    case Route::rootDirLink:
    case Route::userDirLink:
      std::filesystem::create_directory_symlink("real", top + "/via");
      if (c.route == Route::userDirLink) {
        ASSERT_EQ(::lchown((top + "/via").c_str(), user, user), 0);
      }
      helperPath = top + "/via/control.sock";
      break;
    case Route::socketLink:
      std::filesystem::create_symlink("real/control.sock", top + "/alias.sock");
      helperPath = top + "/alias.sock";
      break;
  }

  Listener listener(listenPath, c.listener);
  if (c.fileOwner) {
    ASSERT_EQ(::lchown(listenPath.c_str(), *c.fileOwner, *c.fileOwner), 0);
  }
  Launch launch;
  const uid_t launching = c.launching;
  if (launching != 0) {
    launch.beforeExec = [launching] {
      if (::setreuid(launching, 0) != 0) ::_exit(126);
    };
  }
  pid_t helper = startHelper(helperPath, token, launch);
  auto received = listener.received();
  int status = waitHelper(helper);

  ASSERT_TRUE(received.has_value()) << "the helper never connected";
  if (c.greeted) {
    EXPECT_EQ(*received, "{\"hello\":\"" + token + "\"}\n");
  } else {
    EXPECT_EQ(*received, "");
  }
  EXPECT_EQ(status, 1);  // refused, or the greeted listener closed without a request
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Peer,
    ::testing::Values(Case{"ownDirectoryStartedByRoot", user, 0, Route::ownDirectory, {}, true},
                      Case{"ownDirectoryStartedByThatUser", user, user, Route::ownDirectory, {}, true},
                      Case{"rootListenerStartedByRoot", 0, 0, Route::ownDirectory, {}, true},
                      Case{"stickyTmpStartedByThatUser", user, user, Route::stickyTmp, {}, true},
                      Case{"throughARootOwnedDirectoryLink", user, user, Route::rootDirLink, {}, true},
                      Case{"anotherUserListens", otherUser, user, Route::ownDirectory, {}, false},
                      Case{"rootListenerStartedByAUser", 0, user, Route::ownDirectory, {}, false},
                      Case{"anotherUserListensInStickyTmp", otherUser, user, Route::stickyTmp, {}, false},
                      Case{"socketFileNotTheListeners", user, 0, Route::ownDirectory, otherUser, false},
                      Case{"rootListenerOnAUsersSocketFile", 0, user, Route::ownDirectory, user, false},
                      Case{"throughAUsersDirectoryLink", user, user, Route::userDirLink, {}, false},
                      Case{"throughALinkToTheSocket", user, user, Route::socketLink, {}, false}),
    [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace e2e

/*
 * Listens on a Unix stream socket in a temporary directory of its own, accepts connections and
 * exchanges newline-ended text over them. ControlListener creates directory, path and socket in
 * its constructor and removes them in its destructor; the Fd from accept is what a
 * ControlConnection is built on. Waits are measured against a steady-clock deadline fixed at the
 * start, so interruptions and partial lines do not lengthen them.
 */
#include "support/control_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace varnok::support {

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// An unset or empty TMPDIR means /tmp. Trailing slashes are dropped, so "/var/x//" gives "/var/x",
// while a lone "/" is kept.
std::string tempParent() {
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

bool setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// poll(2) on one descriptor; the timeout counts down across interruptions.
bool ready(int fd, short events, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // Clamped at zero because poll takes a negative timeout as waiting forever.
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

ControlListener::ControlListener(const std::string& prefix) {
  std::string pattern = tempParent() + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(systemError("mkdtemp " + pattern));
  // mkdtemp has replaced the X's in place, so pattern now holds the real directory name.
  dir_ = pattern;
  path_ = dir_ + "/control.sock";

  sockaddr_un address{};
  // The comparison leaves room for the terminating NUL: where sun_path has 108 bytes, the longest
  // path accepted is 107. A constructor that throws never gets its destructor run, so each failure
  // from here on must remove the directory itself.
  if (path_.size() >= sizeof(address.sun_path)) {
    ::rmdir(dir_.c_str());
    throw std::runtime_error("socket path too long: " + path_);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

  listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!listener_ || !setCloexec(listener_.get()) ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 4) != 0) {
    // The message is built first, as the clean-up calls below may overwrite errno.
    std::string error = systemError("listen on " + path_);
    listener_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
    throw std::runtime_error(error);
  }
}

ControlListener::~ControlListener() {
  // The socket file must go before the directory, since rmdir removes only an empty one.
  listener_.reset();
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

Fd ControlListener::accept(std::chrono::milliseconds timeout) {
  // A timeout of zero skips the poll and calls accept straight away.
  if (!listener_ || (timeout.count() > 0 && !ready(listener_.get(), POLLIN, timeout))) return Fd();
  Fd conn(::accept(listener_.get(), nullptr, nullptr));
  if (conn && !setCloexec(conn.get())) conn.reset();
  return conn;
}

LineRead ControlConnection::readLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before the clock or the descriptor is looked at. If one read brings
    // "a\nb\n", this call returns "a" and the next returns "b" without reading, even with a zero
    // timeout or after close.
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return LineRead::line;
    }
    if (!fd_) return LineRead::ended;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ready(fd_.get(), POLLIN, left)) return LineRead::timedOut;
    char chunk[4096];
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Text without a closing newline is not handed out; it stays in the buffer.
    if (n <= 0) return LineRead::ended;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool ControlConnection::send(const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Ends only our direction: the peer sees end of stream, and its remaining lines can still be read.
void ControlConnection::shutdownWrite() {
  if (fd_) ::shutdown(fd_.get(), SHUT_WR);
}

}  // namespace varnok::support

#include "control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vclient {

namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string tempParent() {
  const char* tmp = std::getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

}  // namespace

ControlSocket::ControlSocket() {
  // mkdtemp makes the directory 0700: only this user (and root) can reach the
  // socket, so nobody else can race the helper to it.
  std::string pattern = tempParent() + "/varnok-client-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error(systemError("mkdtemp " + pattern));
  dir_ = pattern;
  path_ = dir_ + "/control.sock";

  sockaddr_un address{};
  if (path_.size() >= sizeof(address.sun_path)) {
    ::rmdir(dir_.c_str());
    throw std::runtime_error("socket path too long: " + path_);
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);

  // Close-on-exec set apart: macOS has no SOCK_CLOEXEC. The client starts its
  // helper only after this constructor returns, so there is no window.
  listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!listener_ || ::fcntl(listener_.get(), F_SETFD, FD_CLOEXEC) != 0 || ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 1) != 0) {
    std::string error = systemError("listen on " + path_);
    listener_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
    throw std::runtime_error(error);
  }
}

ControlSocket::~ControlSocket() {
  listener_.reset();
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

Fd ControlSocket::accept() {
  Fd conn(::accept(listener_.get(), nullptr, nullptr));
  if (!conn) return conn;
  int flags = ::fcntl(conn.get(), F_GETFL);
  if (::fcntl(conn.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
      ::fcntl(conn.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    conn.reset();
  }
  return conn;
}

}  // namespace vclient

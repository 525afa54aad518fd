// The client's side of the control channel: the socket it listens on, and the
// connection the helper dials, read line by line.
//
// Set-up failures throw std::runtime_error (every user ends its run on them);
// what happens on the connection comes back as values.
#pragma once

#include "core/fd.h"

#include <chrono>
#include <string>
#include <utility>

namespace varnok::support {

// A listening socket at "<dir>/control.sock", in a fresh directory of mode 0700
// under $TMPDIR (or /tmp) named "<prefix>-XXXXXX": only this user (and root)
// can reach the socket, so nobody else can race the helper to it. The socket
// file is owned by this user. Both are removed when the owner goes away.
class ControlListener {
 public:
  explicit ControlListener(const std::string& prefix);
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return listener_.get(); }
  // The next connection, close-on-exec and blocking; an invalid Fd when none
  // comes within `timeout` or accept fails.
  Fd accept(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  void stopListening() { listener_.reset(); }

 private:
  std::string dir_;
  std::string path_;
  Fd listener_;
};

enum class LineRead { line, ended, timedOut };

// One accepted connection: whole lines in, bytes out.
class ControlConnection {
 public:
  ControlConnection() = default;
  explicit ControlConnection(Fd fd) : fd_(std::move(fd)) {}

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  // The next line without its newline, waiting at most `timeout` for it.
  // `ended`: the stream closed (or failed) first.
  LineRead readLine(std::string& line, std::chrono::milliseconds timeout);
  // False when not all of it could be written; never raises SIGPIPE.
  bool send(const std::string& bytes);
  void shutdownWrite();
  void close() { fd_.reset(); }

 private:
  Fd fd_;
  std::string buffer_;
};

}  // namespace varnok::support

// The listening end of the control channel: a socket in a fresh private
// directory, both removed when the owner goes out of scope.
#pragma once

#include "core/fd.h"

#include <string>

namespace vclient {

using varnok::Fd;

class ControlSocket {
 public:
  ControlSocket();  // throws std::runtime_error
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  const std::string& path() const { return path_; }
  int listener() const { return listener_.get(); }
  // The helper's connection, non-blocking; an invalid Fd when accept fails.
  Fd accept();
  void stopListening() { listener_.reset(); }

 private:
  std::string dir_;
  std::string path_;
  Fd listener_;
};

}  // namespace vclient

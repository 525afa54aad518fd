// SIGINT, SIGTERM, SIGHUP and SIGCHLD turned into bytes on a pipe, so that the
// client's single poll loop sees them next to its sockets.
#pragma once

#include "core/fd.h"

#include <signal.h>

#include <vector>

namespace vclient {

using varnok::Fd;

class SignalPipe {
 public:
  SignalPipe();  // installs the handlers; throws std::runtime_error
  ~SignalPipe();  // restores the previous handlers
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int fd() const { return read_.get(); }
  // The signals delivered since the last call, in order.
  std::vector<int> drain();

 private:
  Fd read_;
  Fd write_;
  struct sigaction previous_[4];
};

}  // namespace vclient

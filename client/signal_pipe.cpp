/*
 * Handlers write each caught signal's number as one byte to a non-blocking pipe, and drain() reads
 * the bytes back in ordinary code. The handler finds the pipe through the file-wide writeFd, so
 * only one SignalPipe may exist at a time. writeFd is set before the handlers go in and cleared
 * after they come out.
 */
#include "signal_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vclient {

namespace {

const int caught[4] = {SIGINT, SIGTERM, SIGHUP, SIGCHLD};
volatile sig_atomic_t writeFd = -1;

void onSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t written = ::write(writeFd, &byte, 1);  // a full pipe already has a wake-up pending
  (void)written;
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

bool setFlags(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

SignalPipe::SignalPipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  read_ = Fd(fds[0]);
  write_ = Fd(fds[1]);
  if (!setFlags(fds[0]) || !setFlags(fds[1])) throw std::runtime_error(std::string("fcntl: ") + std::strerror(errno));
  writeFd = fds[1];

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int n = 0; n < 4; ++n) {
    // Without SA_NOCLDSTOP a child that merely stops would raise SIGCHLD too.
    action.sa_flags = SA_RESTART | (caught[n] == SIGCHLD ? SA_NOCLDSTOP : 0);
    ::sigaction(caught[n], &action, &previous_[n]);
  }
}

SignalPipe::~SignalPipe() {
  for (int n = 0; n < 4; ++n) ::sigaction(caught[n], &previous_[n], nullptr);
  writeFd = -1;
}

std::vector<int> SignalPipe::drain() {
  std::vector<int> signals;
  unsigned char buffer[64];
  for (;;) {
    ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
    // An empty pipe gives -1 here, as the read end is non-blocking; otherwise the loop would hang.
    if (n <= 0) break;
    for (ssize_t k = 0; k < n; ++k) signals.push_back(buffer[k]);
  }
  return signals;
}

}  // namespace vclient

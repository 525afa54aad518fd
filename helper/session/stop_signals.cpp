/*
 * Turns the three stop signals into one byte on a self-pipe that a poll can wait for. The handler
 * and the object meet only in two process-wide atomics, so one object at a time can be subscribed.
 * The descriptor is published before the handlers are installed, so that the first signal already
 * finds it.
 */
#include "stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "system/platform.h"

namespace varnok {
namespace {

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The handler's whole world: async-signal-safe by construction.
std::atomic<int> queueFd{-1};
std::atomic<bool> queueFull{false};

extern "C" void onStopSignal(int) {
  int savedErrno = errno;
  bool expected = false;
  int fd = queueFd.load();
  // The flag stays set until the next subscribe, so a burst of signals still writes one byte.
  if (fd >= 0 && queueFull.compare_exchange_strong(expected, true)) {
    char item = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &item, 1);
  }
  errno = savedErrno;
}

}  // namespace

Error StopSignals::subscribe() {
  if (auto error = platform::makePipe(readEnd_, writeEnd_)) return error;
  if (auto error = platform::setNonBlocking(writeEnd_.get())) return error;
  queueFull.store(false);
  queueFd.store(writeEnd_.get());

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : stopSignals) ::sigaction(signal, &action, nullptr);
  subscribed_ = true;
  return {};
}

void StopSignals::unsubscribe() {
  if (!subscribed_) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // Handlers go before the pipe: one that ran after the close could write into a reused
  // descriptor.
  for (int signal : stopSignals) ::sigaction(signal, &action, nullptr);
  queueFd.store(-1);
  subscribed_ = false;
  readEnd_.reset();
  writeEnd_.reset();
}

}  // namespace varnok

// SIGTERM, SIGINT and SIGHUP as a queue of capacity 1 that a poll can wait on:
// the handler writes one byte into a self-pipe while the queue is empty.
#pragma once

#include "core/error.h"
#include "core/fd.h"

namespace varnok {

class StopSignals {
 public:
  StopSignals() = default;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() { unsubscribe(); }

  // From here on the three signals are queued instead of ending the process.
  Error subscribe();
  // Back to the default action; a queued signal is discarded.
  void unsubscribe();

  // Readable once a signal is queued.
  int pollFd() const { return readEnd_.get(); }

 private:
  Fd readEnd_;
  Fd writeEnd_;
  bool subscribed_ = false;
};

}  // namespace varnok

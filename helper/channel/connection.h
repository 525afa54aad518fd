// The control channel's connection: dialling the client's socket, the line
// reader (fixed buffer, never grows) and the writer of whole lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/deadline.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/secret.h"

namespace varnok {

// Connects to the Unix-domain stream socket at `socketPath`, giving up when the
// timeout passes. The descriptor is close-on-exec and non-blocking.
Result<Fd> dial(const std::string& socketPath, std::chrono::milliseconds timeout);

// Reads lines from the connection through one fixed buffer. Bytes that arrive
// behind a line stay buffered for the next read.
class LineReader {
 public:
  static constexpr std::size_t capacity = 131072;

  explicit LineReader(int fd);

  // The next line, newline included. Fails when the deadline passes, the stream
  // ends or fails before a newline, or the buffer fills up without one.
  Result<SecretString> readLine(Deadline deadline);

  // For a wait that polls the connection itself: true once a whole line is
  // buffered or the stream has ended or failed (what the disconnect counts).
  bool lineOrEndReady() const { return ended_ || findNewline() != nullptr; }
  // Reads what the connection has now, without blocking.
  void fill();

 private:
  const char* findNewline() const;

  int fd_;
  SecretBuffer buffer_;    // a request line holds a key
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  bool ended_ = false;     // end of stream, a read error, or a full buffer
  Error endError_;
};

// Hands whole lines to the connection. After the first failed write every
// later line is dropped without another attempt.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  void write(std::string_view line);

 private:
  int fd_;
  bool broken_ = false;
};

}  // namespace varnok

#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "build_config.h"
#include "core/wipe.h"
#include "system/platform.h"

namespace varnok {

Result<Fd> dial(const std::string& socketPath, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) {
    return {Fd{}, systemError("connect", ENAMETOOLONG)};
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());

  const Deadline deadline = Deadline::in(timeout);
  for (;;) {
    auto socket = platform::unixStreamSocket();
    if (socket.error) return {Fd{}, socket.error};
    Fd fd = std::move(socket.value);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return {std::move(fd), {}};
    }
    if (errno == EINPROGRESS || errno == EINTR) {
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, deadline.pollTimeoutMs());
      if (ready == 0) return {Fd{}, systemError("connect", ETIMEDOUT)};
      int soError = 0;
      socklen_t length = sizeof(soError);
      if (ready < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
        return {Fd{}, systemError("connect", errno)};
      }
      if (soError != 0) return {Fd{}, systemError("connect", soError)};
      return {std::move(fd), {}};
    }
    // A full listen backlog refuses a non-blocking Unix connect at once; the
    // client may still accept in time, so try again until the timeout.
    if (errno != EAGAIN) return {Fd{}, systemError("connect", errno)};
    if (deadline.passed()) return {Fd{}, systemError("connect", ETIMEDOUT)};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

LineReader::LineReader(int fd) : fd_(fd), buffer_(capacity) {}

const char* LineReader::findNewline() const {
  const void* at = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_);
  return static_cast<const char*>(at);
}

void LineReader::fill() {
  if (ended_ || findNewline() != nullptr) return;
  if (begin_ > 0) {  // keep the unread bytes at the front; the buffer never grows
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  ssize_t n = ::read(fd_, buffer_.data() + end_, capacity - end_);
  if (n > 0) {
    end_ += static_cast<std::size_t>(n);
    buffer_.wrote(end_);
    // A full buffer without a newline can never hold a line: refused now,
    // not when the next byte, the end of the stream or the deadline comes.
    if (end_ == capacity && findNewline() == nullptr) {
      ended_ = true;
      endError_ = fixedError("line longer than the buffer");
    }
  } else if (n == 0) {
    ended_ = true;
    endError_ = fixedError("end of stream");
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    ended_ = true;
    endError_ = systemError("read", errno);
  }
}

Result<SecretString> LineReader::readLine(Deadline deadline) {
  for (;;) {
    if (const char* newline = findNewline()) {
      std::size_t length = static_cast<std::size_t>(newline - (buffer_.data() + begin_)) + 1;
      SecretString line(buffer_.data() + begin_, length);
      wipe(buffer_.data() + begin_, length);  // the request line carries the private key
      begin_ += length;
      return {std::move(line), {}};
    }
    if (ended_) return {{}, endError_};
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, deadline.pollTimeoutMs());
    if (ready < 0 && errno != EINTR) return {{}, systemError("poll", errno)};
    if (ready == 0) return {{}, systemError("read", ETIMEDOUT)};
    if (ready > 0) fill();
  }
}

namespace {

// Waits until the connection takes more bytes; a signal is no reason to give up.
bool writable(int fd, Deadline deadline) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, deadline.pollTimeoutMs());
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

void LineWriter::write(std::string_view line) {
  if (broken_) return;
  // One message is one write; a client that stops reading for long gets its
  // connection treated as gone rather than stalling the session.
  const Deadline deadline = Deadline::in(cfg::statusWriteTimeout);
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && writable(fd_, deadline)) continue;
    broken_ = true;
    return;
  }
}

}  // namespace varnok

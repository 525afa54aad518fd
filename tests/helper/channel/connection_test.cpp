#include "channel/connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "system/platform.h"

namespace varnok {
namespace {

using namespace std::chrono_literals;

// A connected pair: `helper` is the helper's end (non-blocking, as dialled),
// `client` the peer's (blocking).
struct Pair {
  Fd helper;
  Fd client;
};

Pair connectedPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Pair pair{Fd(fds[0]), Fd(fds[1])};
  EXPECT_FALSE(platform::setNonBlocking(pair.helper.get()));
  return pair;
}

void sendAll(int fd, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    ASSERT_GT(n, 0) << errno;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(LineReader, AFullBufferWithoutANewlineIsRefusedAtOnce) {
  Pair pair = connectedPair();
  LineReader reader(pair.helper.get());
  // The client sends exactly a buffer's worth and then neither more nor the end.
  std::thread client(sendAll, pair.client.get(), std::string(LineReader::capacity, 'x'));
  auto line = reader.readLine(Deadline::in(10s));
  client.join();
  EXPECT_EQ(line.error.text, "line longer than the buffer") << line.error.sysErrno;
}

TEST(LineReader, ABufferOneByteShortStillWaitsForTheNewline) {
  Pair pair = connectedPair();
  LineReader reader(pair.helper.get());
  std::thread client(sendAll, pair.client.get(), std::string(LineReader::capacity - 1, 'x'));
  // Wait until every byte has been read, then give the line its newline.
  auto early = reader.readLine(Deadline::in(500ms));
  client.join();
  EXPECT_EQ(early.error.sysErrno, ETIMEDOUT);
  sendAll(pair.client.get(), "\n");
  auto line = reader.readLine(Deadline::in(60s));
  ASSERT_FALSE(line.error) << line.error.text;
  EXPECT_EQ(line.value.size(), LineReader::capacity);
}

// The disconnect wait fills the reader itself: a full buffer behind the
// request line counts as the end, without another byte.
TEST(LineReader, TheDisconnectWaitSeesAFullBufferAsTheEnd) {
  Pair pair = connectedPair();
  LineReader reader(pair.helper.get());
  sendAll(pair.client.get(), "request\n");
  ASSERT_EQ(reader.readLine(Deadline::in(60s)).value, "request\n");
  std::thread client(sendAll, pair.client.get(), std::string(LineReader::capacity, 'x'));
  for (;;) {
    if (reader.lineOrEndReady()) break;
    pollfd p{pair.helper.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;  // nothing more is coming
    reader.fill();
  }
  client.join();
  EXPECT_TRUE(reader.lineOrEndReady());
}

void ignoreSignal(int) {}

TEST(LineWriter, ASignalDuringABlockedWriteIsNoReasonToDropTheStream) {
  Pair pair = connectedPair();
  // Fill the connection until the helper's end would block.
  const std::string chunk(4096, 'f');
  std::size_t queued = 0;
  for (;;) {
    ssize_t n = ::write(pair.helper.get(), chunk.data(), chunk.size());
    if (n < 0) break;
    queued += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);

  struct sigaction action {}, old {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: the wait returns EINTR
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

  LineWriter writer(pair.helper.get());
  const std::string message = "{\"code\":\"\",\"state\":\"connected\"}\n";
  std::atomic<bool> done{false};
  std::thread writing([&] {
    writer.write(message);
    done = true;
  });
  // Interrupt the blocked write a few times, then let the client read.
  const pthread_t target = writing.native_handle();
  for (int i = 0; i < 20 && !done; ++i) {
    std::this_thread::sleep_for(10ms);
    ::pthread_kill(target, SIGUSR1);
  }
  std::string received;
  char buffer[65536];
  auto readUpTo = [&](std::size_t total) {
    while (received.size() < total) {
      ssize_t n = ::read(pair.client.get(), buffer, std::min(sizeof buffer, total - received.size()));
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  };
  readUpTo(queued);
  writing.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  // A writer that gave up drops the next message as well.
  const std::string next = "{\"code\":\"CLEANUP_STARTED\",\"state\":\"disconnecting\"}\n";
  writer.write(next);
  pair.helper.reset();
  readUpTo(static_cast<std::size_t>(-1));  // up to the end of the stream

  ASSERT_GE(received.size(), queued);
  EXPECT_EQ(received.substr(queued), message + next);
}

}  // namespace
}  // namespace varnok

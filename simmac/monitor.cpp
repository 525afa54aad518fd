#include "simmac/monitor.h"

#include "simmac/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace simmac {

using nlohmann::json;

std::vector<std::string> bufferedWrites(StdoutBuffer& buffer, std::string_view text, bool flush) {
  std::vector<std::string> out;
  buffer.held.append(text);
  while (buffer.held.size() > stdoutBufferSize) {
    out.push_back(buffer.held.substr(0, stdoutBufferSize));
    buffer.held.erase(0, stdoutBufferSize);
  }
  if (flush && !buffer.held.empty()) out.push_back(std::exchange(buffer.held, {}));
  return out;
}

namespace {

[[noreturn]] void readerGone() {
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
  ::_exit(141);
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Everything readable now from fd at offset, appended to pending.
void readMore(int fd, long long& offset, std::string& pending) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

void writeOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readerGone();
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Prints each whole line of pending and keeps the rest (a write still going on).
void printLines(std::string& pending, std::set<int>& engines, StdoutBuffer& out) {
  size_t start = 0;
  for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    RoutingMessage m;
    try {
      json j = json::parse(std::string_view(pending).substr(start, end - start));
      m = {j.at("len").get<int>(), j.at("text").get<std::string>(), j.value("engine", 0), j.value("gone", false)};
    } catch (const json::exception&) {
      continue;
    }
    if (m.engine && m.gone) engines.erase(m.engine);
    if (m.engine && !m.gone) engines.insert(m.engine);
    bool addressed = m.text.find("\nsockaddrs: ") != std::string::npos;
    for (const auto& piece : bufferedWrites(out, monitorBlock(m, std::time(nullptr)), addressed)) writeOut(piece);
  }
  pending.erase(0, start);
}

}  // namespace

void followMessages(MessageCursor from, std::set<int> engines) {
  // Ended as route(8) is: by a signal, or by writing to a reader that is gone.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const std::string path = messagesPath();
  int fd = from.fd;
  long long offset = from.offset;
  std::string pending;
  StdoutBuffer out;
  for (;;) {
    readMore(fd, offset, pending);
    printLines(pending, engines, out);
    // A reset puts a new file in place: the old one is finished, then the new one read from its start.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_ino != inodeOf(fd)) {
      int next = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (next >= 0) {
        readMore(fd, offset, pending);
        printLines(pending, engines, out);
        ::close(fd);
        fd = next;
        offset = 0;
        pending.clear();
        continue;
      }
    }
    // The kernel notices a dead engine's tunnel at once; the tools only at their next run.
    bool dead = false;
    for (int pid : engines) dead = dead || !processAlive(pid);
    if (dead) {
      HostLock lock = lockHost();
      saveState(loadState());
      std::erase_if(engines, [](int pid) { return !processAlive(pid); });
      continue;
    }
    pollfd reader{1, 0, 0};
    if (::poll(&reader, 1, 25) > 0 && (reader.revents & (POLLERR | POLLHUP | POLLNVAL))) readerGone();
  }
}

}  // namespace simmac

// The program the system tests start: the test binary itself, run again with
// "--probe" and a mode as its first arguments. Each mode does one small thing a
// system tool might do and exits. Output goes out with write(2), unbuffered,
// so what a killed probe wrote is exactly what reached the pipe.
//
// A test file includes this header and ends with VARNOK_PROBE_MAIN.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace varnok::test {

// Absolute path of this test binary, set before the tests run.
inline std::string& probePath() {
  static std::string path;
  return path;
}

// Arguments after argument zero that make the probe run `mode`.
inline std::vector<std::string> probe(std::string mode, std::initializer_list<std::string> rest = {}) {
  std::vector<std::string> args{"--probe", std::move(mode)};
  args.insert(args.end(), rest);
  return args;
}

namespace probedetail {

inline void say(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline void sleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) == -1) {
  }
}

inline std::string dispositionOf(int sig) {
  struct sigaction old {};
  ::sigaction(sig, nullptr, &old);
  return old.sa_handler == SIG_DFL ? "default" : "changed";
}

}  // namespace probedetail

// argv[0] is the probe's own argument zero, argv[1] "--probe", argv[2] the mode.
inline int probeMain(int argc, char** argv) {
  using namespace probedetail;
  const std::string_view mode = argv[2];
  auto arg = [&](int i) { return std::string(i + 3 < argc ? argv[i + 3] : ""); };
  auto num = [&](int i) { return std::atol(arg(i).c_str()); };

  if (mode == "argv") {  // every argument, argument zero included, each ended by NUL
    for (int i = 0; i < argc; ++i) say(1, std::string_view(argv[i], std::char_traits<char>::length(argv[i]) + 1));
  } else if (mode == "both") {  // N lines to each stream, alternating
    for (long i = 0; i < num(0); ++i) {
      say(1, "out " + std::to_string(i) + "\n");
      say(2, "err " + std::to_string(i) + "\n");
    }
  } else if (mode == "exit") {  // text, then exit status N
    say(1, arg(1));
    ::_exit(static_cast<int>(num(0)));
  } else if (mode == "raise") {
    ::raise(static_cast<int>(num(0)));
  } else if (mode == "say-sleep") {  // text, then sleep, never reading stdin
    say(1, arg(0));
    sleepMs(num(1));
  } else if (mode == "cat") {  // stdin to stdout until end of file
    char buf[65536];
    ssize_t n;
    while ((n = ::read(0, buf, sizeof buf)) > 0) say(1, std::string_view(buf, static_cast<std::size_t>(n)));
  } else if (mode == "bytes") {  // N bytes of a b c ... z a b ...
    std::string all(static_cast<std::size_t>(num(0)), '\0');
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>('a' + i % 26);
    say(1, all);
  } else if (mode == "stream") {  // N bytes of "a", written 64 KiB at a time
    const std::string chunk(65536, 'a');
    for (long left = num(0); left > 0; left -= static_cast<long>(chunk.size())) {
      say(1, std::string_view(chunk).substr(0, static_cast<std::size_t>(std::min<long>(left, 65536))));
    }
  } else if (mode == "fds") {  // open descriptors, ascending, blank-separated
    DIR* dir = ::opendir("/dev/fd");  // the open descriptors on macOS and Linux alike
    std::vector<int> fds;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string line;
    for (int fd : fds) line += (line.empty() ? "" : " ") + std::to_string(fd);
    say(1, line);
  } else if (mode == "close-stdin") {  // read one byte, drop stdin, sleep, "done"
    char c;
    (void)!::read(0, &c, 1);
    ::close(0);
    sleepMs(num(0));
    say(1, "done");
  } else if (mode == "close-out") {  // end the output early, then keep running
    ::close(1);
    ::close(2);
    sleepMs(num(0));
  } else if (mode == "descendant") {  // "escape" or "stay" in the group; prints the pid
    pid_t pid = ::fork();
    if (pid == 0) {
      if (arg(0) == "escape") ::setsid();
      sleepMs(30000);
      ::_exit(0);
    }
    say(1, std::to_string(pid) + "\n");
    sleepMs(num(1));
  } else if (mode == "signals") {
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    say(1, "pipe=" + dispositionOf(SIGPIPE) + " term=" + dispositionOf(SIGTERM) +
               " usr1=" + (sigismember(&mask, SIGUSR1) ? "blocked" : "unblocked") +
               " group=" + (::getpgrp() == ::getpid() ? "own" : "parent's"));
  } else if (mode == "touch") {  // creates the file named, then exits
    int fd = ::open(arg(0).c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd == -1) return 101;
    ::close(fd);
  } else if (mode == "env") {  // each entry ended by NUL
    for (char** e = environ; *e; ++e) say(1, std::string_view(*e, std::char_traits<char>::length(*e) + 1));
  } else {
    return 100;
  }
  ::_exit(0);  // no test framework or sanitizer shutdown after a probe
}

inline int testMain(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--probe") return probeMain(argc, argv);
  // ctest and gtest discovery start the binary by its path.
  char buf[PATH_MAX];
  if (::realpath(argv[0], buf) == nullptr) return 99;
  probePath() = buf;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace varnok::test

#define VARNOK_PROBE_MAIN \
  int main(int argc, char** argv) { return varnok::test::testMain(argc, argv); }

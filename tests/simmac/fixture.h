// A freshly reset simulated Mac for each test, and short ways to run its programs.
#pragma once

#include "simmac/host.h"
#include "simmac/state.h"
#include "spawn.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

inline Result tool(const std::string& name, const std::vector<std::string>& args, const Options& opt = {}) {
  return run(simmac::toolPath(name), args, opt);
}

inline simmac::State state() {
  simmac::HostLock lock = simmac::lockHost();
  return simmac::loadState();
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One step of a scripted session: a tool run and what it must give.
struct Step {
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string output;  // must appear in the combined output ("" checks nothing)
};

inline void play(const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    std::string shown = s.program;
    for (const auto& a : s.args) shown += " " + a;
    SCOPED_TRACE(shown);
    Result r = tool(s.program, s.args);
    EXPECT_EQ(r.status, s.status) << r.output;
    EXPECT_NE(r.output.find(s.output), std::string::npos) << r.output;
  }
}

// Starts the engine as the helper does, with the name file in a fresh directory.
struct Engine {
  std::string dir;
  std::string nameFile;
  Child child;
  explicit Engine(const std::string& tag)
      : dir(simmac::rootDir() + "/private/var/run/simtest-" + tag),
        nameFile(dir + "/interface"),
        child(start(dir, nameFile)) {}
  static pid_t start(const std::string& dir, const std::string& nameFile) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Options opt;
    opt.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "WG_TUN_NAME_FILE=" + nameFile,
                                       "LOG_LEVEL=error"};
    opt.waitForExit = false;
    return run(simmac::toolPath("amneziawg-go"), {"-f", "utun"}, opt).status;
  }
  // The name the engine announced, once it is there (empty after two seconds).
  std::string name() const {
    for (int n = 0; n < 200; ++n) {
      std::string text = slurp(nameFile);
      if (!text.empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  ~Engine() { std::filesystem::remove_all(dir); }
};

// `route -n monitor` started as the helper would, its output read through a
// pipe one block (one routing message) at a time. route writes its standard
// output as stdio fills it, so a read may end anywhere in a block.
struct Monitor {
  varnok::support::Child child;
  std::string pending;
  std::vector<std::string> reads;  // every chunk read from the pipe, as it came

  // Returns once the monitor has logged its start, so every later change reaches it.
  Monitor() {
    varnok::support::ChildCommand cmd;
    cmd.argv = {simmac::toolPath("route"), "-n", "monitor"};
    cmd.in = varnok::support::Stream::null;
    cmd.out = varnok::support::Stream::pipe;
    child = varnok::support::spawn(cmd);
    for (int n = 0; n < 500 && !started(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  ~Monitor() {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      varnok::support::waitFor(child.pid);
    }
  }

  bool started() const {
    simmac::HostLock lock = simmac::lockHost();
    for (const auto& line : simmac::readLog())
      if (line.at("pid") == child.pid) return true;
    return false;
  }

  // The next block with its "got message" line checked and taken off, or ""
  // when none came whole within the bound (generous: the machine is shared).
  std::string next(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      size_t end = wholeBlock();
      if (end > 0) return take(end);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readMore(left)) return "";
    }
  }

  // How long the first block of pending is once all of it is there, else 0:
  // until the next block begins, or complete by its shape (a message with
  // addresses ends with the line after "sockaddrs:", RTM_IFINFO with its header).
  size_t wholeBlock() const {
    static const std::string head = "\ngot message of size ";
    if (pending.empty()) return 0;
    auto after = pending.find(head, 1);
    if (after != std::string::npos) return after;
    auto got = pending.find('\n', 1);
    auto header = got == std::string::npos ? got : pending.find('\n', got + 1);
    if (header == std::string::npos) return 0;
    auto sockaddrs = pending.find("\nsockaddrs: ", got);
    if (sockaddrs == std::string::npos)
      return pending.compare(got + 1, 10, "RTM_IFINFO") == 0 && header + 1 == pending.size() ? pending.size() : 0;
    auto names = pending.find('\n', sockaddrs + 1);
    auto addresses = names == std::string::npos ? names : pending.find('\n', names + 1);
    return addresses == pending.size() - 1 ? pending.size() : 0;
  }

  std::string take(size_t end) {
    const std::string head = "\ngot message of size ";
    std::string block = pending.substr(0, end);
    pending.erase(0, end);
    EXPECT_EQ(block.rfind(head, 0), 0u) << block;
    auto lineEnd = block.find('\n', 1);
    std::string got = block.substr(head.size(), lineEnd - head.size());  // "N on Wed Dec 16 15:00:00 2026"
    std::string size = got.substr(0, got.find(' '));
    EXPECT_EQ(got.size() - got.find(" on ") - 4, 24u) << block;  // ctime's date
    std::string text = block.substr(lineEnd + 1);
    EXPECT_NE(text.find(": len " + size + ", "), std::string::npos) << block;
    return text;
  }

  // Blocks up to the first that contains `text`, in order.
  std::vector<std::string> until(const std::string& text) {
    std::vector<std::string> seen;
    for (std::string b = next(); !b.empty(); b = next()) {
      seen.push_back(b);
      if (b.find(text) != std::string::npos) return seen;
    }
    ADD_FAILURE() << "no routing message holding: " << text;
    return seen;
  }

  // False once the time is up or the monitor's output has ended.
  bool readMore(std::chrono::milliseconds within) {
    pollfd p{child.output.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(child.output.get(), buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    reads.emplace_back(buf, static_cast<size_t>(n));
    return true;
  }
};

class Simmac : public ::testing::Test {
 protected:
  void SetUp() override { simmac::resetHost({}); }
};

}  // namespace simtest

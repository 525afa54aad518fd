// A freshly reset simulated Mac for each test, and short ways to run its programs.
#pragma once

#include "simmac/host.h"
#include "simmac/state.h"
#include "spawn.h"

#include <gtest/gtest.h>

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

class Simmac : public ::testing::Test {
 protected:
  void SetUp() override { simmac::resetHost({}); }
};

}  // namespace simtest

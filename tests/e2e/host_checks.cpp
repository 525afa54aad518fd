/*
 * Reads the simulated Mac and the process table to tell whether a helper session left anything
 * behind. Host state and the tool log come from simmac, read under lockHost(); processes come from
 * /proc, matched by the program they run. snapshot() flattens routes, DNS and pf into strings, so
 * two states compare with == and print readably. expectHostRestored() brings the checks together
 * and belongs after the helper has ended, as a live session still has its engine running.
 */
#include "host_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "harness.h"
#include "simmac/pf_state.h"
#include "support/proc_file.h"

namespace e2e {

// One lock covers both loads, so nobody else holding it can change routes or DNS between them and
// the pf state.
HostSnapshot snapshot() {
  auto lock = simmac::lockHost();
  simmac::State state = simmac::loadState();
  HostSnapshot s;
  for (const auto& r : state.routes) s.routes.push_back(r.dest + " via " + r.gateway + " on " + r.iface);
  // Routes are sorted because only the set matters: a route removed and added back may sit at
  // another place in the table.
  std::sort(s.routes.begin(), s.routes.end());
  for (const auto& service : state.services) {
    std::string line = service.name + "=";
    for (const auto& server : service.dns) line += server + ",";
    s.dns.push_back(line);
  }
  const simmac::PfState pf = simmac::loadPf();
  s.pf.push_back(pf.enabled ? "enabled" : "disabled");
  for (const auto& token : pf.tokens) s.pf.push_back("token " + std::to_string(token.value) + " of " + std::to_string(token.pid));
  for (const auto& [path, ruleset] : pf.rulesets) {
    // Only the counts go in, so an anchor left behind shows up, but other rules in the same number
    // do not.
    s.pf.push_back("anchor " + path + ": " + std::to_string(ruleset.rules.size()) + " rules, " +
                   std::to_string(ruleset.tables.size()) + " tables");
  }
  return s;
}

bool hasRoute(const std::string& route) {
  auto routes = snapshot().routes;
  return std::find(routes.begin(), routes.end(), route) != routes.end();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // The clock is looked at only after the condition has failed, so the condition runs at least
    // once, even with a limit of zero.
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string describe(const HostSnapshot& s) {
  std::ostringstream os;
  for (const auto& r : s.routes) os << "  route " << r << "\n";
  for (const auto& d : s.dns) os << "  dns " << d << "\n";
  for (const auto& p : s.pf) os << "  pf " << p << "\n";
  return os.str();
}

void resetHost() {
  simmac::ResetOptions options;
  options.services = {{"Wi-Fi", true, {}}, {"Thunderbolt Ethernet", true, {"192.168.1.1", "9.9.9.9"}},
                      {"Bluetooth PAN", false, {"10.0.0.53"}}};
  simmac::resetHost(options);
}

std::vector<std::string> runtimeDirs() {
  std::vector<std::string> found;
  std::string parent = systemRoot() + "/private/var/run";
  if (DIR* dir = ::opendir(parent.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("varnok-", 0) == 0) found.push_back(name);
    }
    ::closedir(dir);
  }
  return found;
}

bool lockIsFree() {
  std::string path = systemRoot() + "/Library/Application Support/VarnokVPN/session.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;  // the lock file is created once and never deleted
  // flock belongs to the open file, so this fresh descriptor conflicts with a lock held through
  // any other open. Without LOCK_NB the call would wait for the holder; the close gives back a
  // lock won here.
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

namespace {

// Every live process whose program is one of `programs`, with its parent.
std::vector<std::pair<pid_t, pid_t>> processesOf(const std::vector<std::string>& programs) {
  std::vector<std::pair<pid_t, pid_t>> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      // atoi turns names such as "self" or "meminfo" into 0, which drops the entries that are not
      // processes.
      if (pid <= 0 || !isAlive(pid)) continue;
      std::string exe = std::string("/proc/") + entry->d_name + "/exe";
      char target[4096];
      ssize_t n = ::readlink(exe.c_str(), target, sizeof target - 1);
      // The link cannot be read once the process has gone, so one that ends during the scan is
      // skipped.
      if (n <= 0) continue;
      const std::string program(target, static_cast<std::size_t>(n));
      if (std::find(programs.begin(), programs.end(), program) == programs.end()) continue;
      const std::string text = varnok::support::readProcFile(pid, "stat").value_or("");
      pid_t parent = 0;
      // The program name in parentheses may itself hold spaces or a ')', hence the search from the
      // end. In "42 (a) S 7 ..." the parent's digits start four characters after the last ')'.
      auto paren = text.rfind(')');
      if (paren != std::string::npos && paren + 4 < text.size()) parent = std::atoi(text.c_str() + paren + 4);
      found.emplace_back(pid, parent);
    }
    ::closedir(proc);
  }
  return found;
}

}  // namespace

bool isAlive(pid_t pid) { return varnok::support::isAlive(pid); }

int runningEngines() {
  return static_cast<int>(processesOf({systemRoot() + "/Library/Application Support/VarnokVPN/amneziawg-go"}).size());
}

int runningTools() {
  std::vector<std::string> tools;
  for (const char* tool : {"route", "ifconfig", "networksetup", "curl", "awg", "pfctl"}) tools.push_back(simmac::toolPath(tool));
  return static_cast<int>(processesOf(tools).size());
}

pid_t helperChildOf(pid_t parent) {
  for (auto [pid, itsParent] : processesOf({helperPath()})) {
    if (itsParent == parent) return pid;
  }
  return -1;
}

// When the helper has already ended, getsid gives -1 and the search goes on among children of that
// pid.
pid_t sessionOf(pid_t helper) { return ::getsid(helper) == helper ? helper : helperChildOf(helper); }

pid_t watchdogOf(pid_t helper) {
  const pid_t session = sessionOf(helper);
  // Without the check, a session of -1 would be passed on as a parent to look for.
  return session > 0 ? helperChildOf(session) : -1;
}

std::vector<std::string> leakedDescriptors() {
  std::vector<std::string> leaks;
  auto lock = simmac::lockHost();
  for (const auto& line : simmac::readLog()) {
    if (!line.at("fds").empty()) leaks.push_back(line.dump());
  }
  return leaks;
}

namespace {

bool isMonitor(const nlohmann::json& line) {
  return line.at("name") == "route" && line.at("args") == nlohmann::json({"-n", "monitor"});
}

}  // namespace

std::vector<nlohmann::json> toolInvocations() {
  std::vector<nlohmann::json> tools;
  auto lock = simmac::lockHost();
  for (auto& line : simmac::readLog()) {
    if (line.at("name") != "amneziawg-go" && !isMonitor(line)) tools.push_back(std::move(line));
  }
  return tools;
}

std::vector<nlohmann::json> monitorRuns() {
  std::vector<nlohmann::json> monitors;
  auto lock = simmac::lockHost();
  for (auto& line : simmac::readLog()) {
    if (isMonitor(line)) monitors.push_back(std::move(line));
  }
  return monitors;
}

void addFault(const std::string& json) { simmac::addFault(simmac::faultFromJson(nlohmann::json::parse(json))); }

void clearFaults() {
  // Held from load to save, so that no change made under the lock in between is overwritten.
  auto lock = simmac::lockHost();
  simmac::State state = simmac::loadState();
  state.faults.clear();
  simmac::saveState(state);
}

void expectHostRestored(const HostSnapshot& before) {
  HostSnapshot after = snapshot();
  EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
  EXPECT_TRUE(runtimeDirs().empty());
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(runningEngines(), 0);
  auto leaks = leakedDescriptors();
  // gtest evaluates the streamed message only on failure, so front() is never called on an empty
  // list.
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

}  // namespace e2e

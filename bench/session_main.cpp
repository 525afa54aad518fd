// Whole sessions of the helper against the simulated macOS, with growing
// direct-route lists, and the helper's start-up beside baseline programs.
//
// For each session: wall time from the helper's start to its reaping; the
// helper's own CPU time without its children (its process CPU clock, read
// after it closed the connection and before it is reaped); the number of tool
// runs (the simulator's invocation log); and its peak resident set (VmHWM,
// sampled at every status message; the last sample is the peak).
//
// With the kill switch: the pfctl runs of the set-up and the time from the
// first to the last of them (the simulator's log times), the tool runs of ten
// quiet seconds while connected, and the pfctl runs of the disconnect.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bare_spawn.h"
#include "inputs.h"
#include "support/child.h"
#include "support/control_peer.h"
#include "support/proc_file.h"
#include "support/token.h"

namespace {

namespace support = varnok::support;

using Clock = std::chrono::steady_clock;

std::string helperPath = VARNOK_BENCH_HELPER;
const std::string simctlPath = VARNOK_BENCH_SIMCTL;
const std::string systemRoot = VARNOK_BENCH_SYSTEM_ROOT;
const std::string tinyTool = VARNOK_BENCH_TINY_TOOL;
const std::string standInRoute = VARNOK_BENCH_STAND_IN_ROUTE;
const std::string helloC = VARNOK_BENCH_HELLO_C;
const std::string helloCxx = VARNOK_BENCH_HELLO_CXX;
const std::string helloCxxStatic = VARNOK_BENCH_HELLO_CXX_STATIC;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a program to its end, in its own process group with standard input from
// /dev/null; returns its output and error. Throws on a failed run.
std::string runProgram(const std::vector<std::string>& args) {
  support::ChildCommand cmd;
  cmd.argv = args;
  cmd.in = support::Stream::null;
  cmd.out = cmd.err = support::Stream::pipe;
  support::Finished run = support::runToEnd(cmd);
  if (run.status != 0) throw std::runtime_error(args[0] + " failed: " + run.error + run.output);
  return run.output;
}

int reap(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  while (::wait4(pid, &status, 0, usage) == -1) {
    if (errno != EINTR) throw std::runtime_error("wait4");
  }
  return status;
}

void resetMac() {
  runProgram({simctlPath, "reset", "--gateway", "192.168.1.1", "--service", "Wi-Fi=192.168.1.1", "--service",
              "USB 10/100/1000 LAN", "--disabled-service", "Bluetooth PAN"});
}

std::map<std::string, std::size_t> toolRuns() {
  std::map<std::string, std::size_t> runs;
  std::ifstream log(systemRoot + "/.simmac/log.jsonl");
  for (std::string line; std::getline(log, line);) {
    if (line.empty()) continue;
    ++runs[nlohmann::json::parse(line).at("name").get<std::string>()];
  }
  return runs;
}

std::size_t countToolRuns() {
  std::size_t runs = 0;
  for (const auto& [name, count] : toolRuns()) {
    if (name != "amneziawg-go") runs += count;  // the engine is started once, not run
  }
  return runs;
}

// VmHWM of a live process in KiB; nothing once it has released its memory.
std::optional<long> peakResidentKib(pid_t pid) {
  std::istringstream status(support::readProcFile(pid, "status").value_or(""));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// Fields 14 and 15 of /proc/<pid>/stat (own user and system time, in clock
// ticks), in milliseconds: a coarse cross-check of the CPU clock.
double statCpuMs(pid_t pid) {
  const std::string text = support::readProcFile(pid, "stat").value_or("");
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));  // field 3 onward
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) * tick;  // fields 14 and 15
}

// The next line from the helper; nothing at the end of the stream.
std::optional<std::string> nextLine(support::ControlConnection& conn, int timeoutMs) {
  std::string line;
  switch (conn.readLine(line, std::chrono::milliseconds(timeoutMs))) {
    case support::LineRead::line: return line;
    case support::LineRead::ended: return std::nullopt;
    case support::LineRead::timedOut: break;
  }
  throw std::runtime_error("the helper went silent");
}

void sendAll(support::ControlConnection& conn, const std::string& bytes) {
  if (!conn.send(bytes)) throw std::runtime_error("send");
}

// The helper's connection once it has greeted with `token`; throws when it
// does not connect or greet in time.
support::ControlConnection acceptGreeted(support::ControlListener& listener, const std::string& token) {
  support::ControlConnection conn(listener.accept(std::chrono::milliseconds(15000)));
  if (!conn) throw std::runtime_error("the helper did not connect");
  auto greeting = nextLine(conn, 15000);
  if (!greeting || *greeting != support::greetingFor(token)) throw std::runtime_error("no greeting");
  return conn;
}

struct Helper {
  pid_t pid = -1;
  clockid_t cpuClock{};
  Clock::time_point started;
};

// The helper with nothing on its standard streams, not leading a process
// group: it then leads a session of its own in the process started, whose
// figures these are. (Started leading its group, as a desktop client starts
// it, it would run the session in a child and only wait in this one.)
Helper startHelper(const support::ControlListener& listener, const std::string& token) {
  Helper h;
  h.started = Clock::now();
  support::ChildCommand cmd;
  cmd.argv = {helperPath, listener.path(), token};
  cmd.in = cmd.out = cmd.err = support::Stream::null;
  cmd.ownGroup = false;
  support::Child child = support::spawn(cmd);
  if (child.pid < 0) throw std::runtime_error(child.error);
  h.pid = child.pid;
  if (::clock_getcpuclockid(h.pid, &h.cpuClock) != 0) throw std::runtime_error("clock_getcpuclockid");
  return h;
}

double cpuClockMs(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct SessionFigures {
  std::size_t toolRuns = 0;
  std::size_t undoRuns = 0;  // from "connected" to the end: the disconnect's undo
  double greetingMs = 0;
  double wallMs = 0;
  double cpuMs = 0;      // the helper's own, CPU clock
  double statCpuMs = 0;  // the same from /proc/<pid>/stat, in clock ticks
  double childrenCpuMs = 0;
  long peakKib = 0;
};

SessionFigures session(const std::vector<std::string>& routes) {
  resetMac();
  const std::string request = bench::sessionRequestLine(routes);
  const std::string token = support::makeToken();
  support::ControlListener listener("varnok-bench");
  Helper helper = startHelper(listener, token);
  SessionFigures f;
  auto fail = [](const std::string& why) { throw std::runtime_error(why); };
  try {
    support::ControlConnection conn = acceptGreeted(listener, token);
    f.greetingMs = msSince(helper.started);
    sendAll(conn, request);
    bool connected = false;
    std::string last;
    while (auto l = nextLine(conn, 120000)) {
      if (auto kib = peakResidentKib(helper.pid)) f.peakKib = std::max(f.peakKib, *kib);
      auto message = nlohmann::json::parse(*l);
      const std::string state = message.at("state");
      last = *l;
      if (state == "error") fail("the session failed: " + *l);
      if (state == "connected" && !connected) {
        connected = true;
        f.undoRuns = countToolRuns();  // subtracted below
        sendAll(conn, "\n");
      }
    }
    if (!connected) fail("never connected; last message " + last);
  } catch (...) {
    // Nothing of the helper's is left running: its group is the helper and
    // whatever it started.
    ::killpg(helper.pid, SIGKILL);
    reap(helper.pid);
    throw;
  }
  // The connection is closed: the helper is done or exiting, not yet reaped.
  f.cpuMs = cpuClockMs(helper.cpuClock);
  f.statCpuMs = statCpuMs(helper.pid);
  if (auto kib = peakResidentKib(helper.pid)) f.peakKib = std::max(f.peakKib, *kib);
  rusage usage{};
  int status = reap(helper.pid, &usage);
  f.wallMs = msSince(helper.started);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the helper did not exit with 0");
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  f.childrenCpuMs = ms(usage.ru_utime) + ms(usage.ru_stime) - f.cpuMs;
  f.toolRuns = countToolRuns();
  f.undoRuns = f.toolRuns - f.undoRuns;
  return f;
}

// A connected session with `routes` direct routes whose Mac then gets a new
// router: the helper re-points the host route and every direct route. Counts
// the tool runs from the change until the last re-point, and the helper's own
// CPU over them.
struct RoamFigures {
  std::size_t repointRuns = 0;  // tool runs from the new lease to the last re-point
  std::size_t changes = 0;      // "route change" runs among them
  double ms = 0;
  double cpuMs = 0;
};

std::size_t countLogged(const std::string& needle) {
  std::size_t count = 0;
  std::ifstream log(systemRoot + "/.simmac/log.jsonl");
  for (std::string line; std::getline(log, line);) count += line.find(needle) != std::string::npos;
  return count;
}

RoamFigures roamSession(const std::vector<std::string>& routes) {
  resetMac();
  const std::string request = bench::sessionRequestLine(routes);
  const std::string token = support::makeToken();
  support::ControlListener listener("varnok-bench");
  Helper helper = startHelper(listener, token);
  RoamFigures f;
  try {
    support::ControlConnection conn = acceptGreeted(listener, token);
    sendAll(conn, request);
    for (;;) {
      auto l = nextLine(conn, 120000);
      if (!l) throw std::runtime_error("the session ended before it was connected");
      if (l->find("\"connected\"") != std::string::npos) break;
      if (l->find("\"error\"") != std::string::npos) throw std::runtime_error("the session failed: " + *l);
    }
    // The monitor is up once it has logged its run.
    const auto started = Clock::now();
    while (countLogged("\"monitor\"") == 0 && msSince(started) < 10000) ::usleep(10000);
    const std::size_t runsBefore = countToolRuns();
    const double cpuBefore = cpuClockMs(helper.cpuClock);
    const auto moved = Clock::now();
    runProgram({simctlPath, "gateway", "10.20.0.1"});
    // Every route of the session leads through the new router: the host route
    // and each direct route, one "route change" each.
    while (countLogged("\"change\"") < routes.size() + 1) {
      if (msSince(moved) > 600000) throw std::runtime_error("the routes were not re-pointed");
      ::usleep(20000);
    }
    f.ms = msSince(moved);
    f.cpuMs = cpuClockMs(helper.cpuClock) - cpuBefore;
    f.repointRuns = countToolRuns() - runsBefore;
    f.changes = countLogged("\"change\"");
    sendAll(conn, "\n");
    while (nextLine(conn, 600000)) {
    }
  } catch (...) {
    ::killpg(helper.pid, SIGKILL);
    reap(helper.pid);
    throw;
  }
  reap(helper.pid);
  return f;
}

// One run in the simulator's invocation log.
struct LoggedRun {
  std::string name;
  double timeMs = 0;  // wall clock at the tool's start
};

std::vector<LoggedRun> loggedRuns() {
  std::vector<LoggedRun> runs;
  std::ifstream log(systemRoot + "/.simmac/log.jsonl");
  for (std::string line; std::getline(log, line);) {
    if (line.empty()) continue;
    auto entry = nlohmann::json::parse(line);
    runs.push_back({entry.at("name").get<std::string>(), entry.at("time_ms").get<double>()});
  }
  return runs;
}

// A session with the kill switch and `routes` direct routes, connected, left
// quiet for ten seconds, then disconnected.
struct KillSwitchFigures {
  std::size_t setupPfctlRuns = 0;  // pfctl runs of the set-up (before the tunnel check)
  double armMs = 0;                // log time of the last of them less the first's
  double setupMs = 0;              // the helper's start to "connected"
  std::size_t quietRuns = 0;       // tool runs in ten quiet seconds while connected
  std::size_t undoPfctlRuns = 0;   // pfctl runs of the disconnect's undo
};

KillSwitchFigures killSwitchSession(const std::vector<std::string>& routes) {
  resetMac();
  const std::string request = bench::sessionRequestLine(routes, true);
  const std::string token = support::makeToken();
  support::ControlListener listener("varnok-bench");
  Helper helper = startHelper(listener, token);
  KillSwitchFigures f;
  auto fail = [](const std::string& why) { throw std::runtime_error(why); };
  try {
    support::ControlConnection conn = acceptGreeted(listener, token);
    sendAll(conn, request);
    bool armed = false;
    for (;;) {
      auto l = nextLine(conn, 120000);
      if (!l) fail("the session ended before it was connected");
      auto message = nlohmann::json::parse(*l);
      const std::string state = message.at("state");
      if (state == "error") fail("the session failed: " + *l);
      armed = armed || message.at("code") == "KILL_SWITCH_ON";
      if (state == "connected") break;
    }
    f.setupMs = msSince(helper.started);
    if (!armed) fail("connected without \"KILL_SWITCH_ON\"");
    // The set-up's runs end with the tunnel check's curl; a check of the
    // kill switch may follow "connected" at once.
    double firstPfctl = 0, lastPfctl = 0;
    for (const auto& run : loggedRuns()) {
      if (run.name == "curl") break;
      if (run.name != "pfctl") continue;
      if (f.setupPfctlRuns++ == 0) firstPfctl = run.timeMs;
      lastPfctl = run.timeMs;
    }
    if (f.setupPfctlRuns == 0) fail("no pfctl run in the set-up");
    f.armMs = lastPfctl - firstPfctl;

    // Quiet from the first look at the network on, as the watch settles once
    // its monitor runs.
    const auto connected = Clock::now();
    while (countLogged("\"monitor\"") == 0 && msSince(connected) < 10000) ::usleep(10000);
    ::usleep(1000000);
    const std::size_t runsBefore = countToolRuns();
    ::usleep(10000000);
    f.quietRuns = countToolRuns() - runsBefore;

    const std::size_t logged = loggedRuns().size();
    sendAll(conn, "\n");
    std::string last;
    while (auto l = nextLine(conn, 600000)) last = *l;
    if (nlohmann::json::parse(last).at("state") != "disconnected") fail("the session ended with " + last);
    const auto runs = loggedRuns();
    for (std::size_t i = logged; i < runs.size(); ++i) f.undoPfctlRuns += runs[i].name == "pfctl";
  } catch (...) {
    ::killpg(helper.pid, SIGKILL);
    reap(helper.pid);
    throw;
  }
  const int status = reap(helper.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the helper did not exit with 0");
  return f;
}

// The helper from its start to the greeting; the client then hangs up.
double helperGreeting() {
  support::ControlListener listener("varnok-bench");
  const std::string token = support::makeToken();
  Helper helper = startHelper(listener, token);
  double ms = -1;
  support::ControlConnection conn;
  try {
    conn = support::ControlConnection(listener.accept(std::chrono::milliseconds(15000)));
    if (conn) {
      auto greeting = nextLine(conn, 15000);
      if (greeting && *greeting == support::greetingFor(token)) ms = msSince(helper.started);
    }
  } catch (...) {
    ::killpg(helper.pid, SIGKILL);
    reap(helper.pid);
    throw;
  }
  conn.close();
  reap(helper.pid);
  if (ms < 0) throw std::runtime_error("the helper did not greet");
  return ms;
}

// A program from its start to its exit, reading its output.
double programRunMs(const std::string& path) {
  const auto started = Clock::now();
  support::ChildCommand cmd;
  cmd.argv = {path};
  cmd.in = support::Stream::null;
  cmd.out = cmd.err = support::Stream::pipe;
  support::runToEnd(cmd);
  return msSince(started);
}

// The peak resident set that a baseline program reports of itself at its end.
long programPeakKib(const std::string& path) {
  std::string out = runProgram({path, "--peak"});
  auto at = out.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtol(out.c_str() + at + 6, nullptr, 10);
}

// The bare loop's own CPU per spawn (this process only, children excluded).
double bareCpuUsPerSpawn(const std::vector<std::string>& args, int count) {
  const double before = bench::ownCpuNs();
  std::string output;
  for (int i = 0; i < count; ++i) {
    output.clear();
    if (bench::bareRun(args, output) != 0) throw std::runtime_error(args[0] + " failed: " + output);
  }
  return (bench::ownCpuNs() - before) / 1e3 / count;
}

// The bare loop doing the route work of a session itself, against the same
// simulated state: each direct route added, then deleted newest first, with
// the same arguments as the helper. Returns its own CPU per run in us. The
// parent's share of a spawn grows with the child's lifetime (wake-ups), and the
// simulated route tool gets slower as its state grows, so this is the fair
// yardstick for the helper's CPU per run at each size.
struct Replay {
  double cpuUsPerRun = 0;
  double wallMs = 0;
};

// One run of the simulated route tool by the bare loop, with these arguments.
void bareRoute(std::vector<std::string> args) {
  static const std::string route = systemRoot + "/sbin/route";
  args.insert(args.begin(), route);
  std::string output;
  if (bench::bareRun(args, output) != 0) throw std::runtime_error("route failed: " + output);
}

Replay replay(const std::vector<std::string>& routes) {
  resetMac();
  const auto started = Clock::now();
  const double before = bench::ownCpuNs();
  for (const auto& prefix : routes) bareRoute({"-q", "-n", "add", "-net", prefix, "192.168.1.1"});
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) bareRoute({"-q", "-n", "delete", "-net", *it});
  return {(bench::ownCpuNs() - before) / 1e3 / static_cast<double>(2 * routes.size()), msSince(started)};
}

// The bare loop re-pointing a session's direct routes itself, as the helper
// does when the Mac gets a new router: the routes are added first (not
// measured), then each is changed to the new gateway with the helper's
// arguments. Its own CPU per change in us: the yardstick for roaming.
Replay replayRepoint(const std::vector<std::string>& routes) {
  resetMac();
  for (const auto& prefix : routes) bareRoute({"-q", "-n", "add", "-net", prefix, "192.168.1.1"});
  runProgram({simctlPath, "gateway", "10.20.0.1"});
  const auto started = Clock::now();
  const double before = bench::ownCpuNs();
  for (const auto& prefix : routes) bareRoute({"-q", "-n", "change", "-net", prefix, "10.20.0.1"});
  return {(bench::ownCpuNs() - before) / 1e3 / static_cast<double>(routes.size()), msSince(started)};
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// The simulated route replaced by the stand-in (stand_in_route.c) for as long
// as this lives: the direct routes cost the exec of a tiny static program, the
// rest goes on to the simulated route.
class StandInRoute {
 public:
  StandInRoute() {
    std::filesystem::rename(route_, simulated_);
    try {
      std::filesystem::copy_file(standInRoute, route_);
      std::filesystem::permissions(route_, std::filesystem::perms(0755));
    } catch (...) {
      std::filesystem::rename(simulated_, route_);
      throw;
    }
  }
  ~StandInRoute() {
    std::error_code ignored;
    std::filesystem::rename(simulated_, route_, ignored);
  }
  StandInRoute(const StandInRoute&) = delete;
  StandInRoute& operator=(const StandInRoute&) = delete;

 private:
  const std::string route_ = systemRoot + "/sbin/route";
  const std::string simulated_ = systemRoot + "/sbin/route.simmac";
};

// Whole sessions against the stand-in route, each beside the bare loop doing
// its direct routes' runs with the same program and arguments: the helper's
// own CPU per tool run against the least a program spends on one. "marginal"
// takes the difference of two sizes, so the fixed part of a session (start-up,
// the engine, the tunnel check, the simulated tools' runs) cancels out.
void measureStandIn(const std::vector<std::size_t>& sizes, int repeat) {
  struct Row {
    std::vector<double> runs, cpuMs, perRun, bare, ratio, peak;
  };
  std::map<std::size_t, Row> rows;
  {
    StandInRoute standIn;
    for (int r = 0; r < repeat; ++r) {
      for (std::size_t n : sizes) {
        const auto routes = bench::slash24Routes(n);
        SessionFigures f = session(routes);
        f.toolRuns += 2 * n;  // the stand-in's own answers are not in the simulator's log
        Row& row = rows[n];
        row.runs.push_back(static_cast<double>(f.toolRuns));
        row.cpuMs.push_back(f.cpuMs);
        row.perRun.push_back(f.cpuMs * 1e3 / static_cast<double>(f.toolRuns));
        row.peak.push_back(static_cast<double>(f.peakKib));
        row.bare.push_back(n ? replay(routes).cpuUsPerRun : 0);
        row.ratio.push_back(n ? row.perRun.back() / row.bare.back() : 0);
        std::fprintf(stderr, "  repetition %d of %d: stand-in session with %zu routes done\n", r + 1, repeat, n);
      }
    }
  }
  resetMac();

  std::printf("\nThe helper's CPU per tool run, direct routes answered by a tiny static stand-in route (median of %d)\n",
              repeat);
  std::printf("  %6s %9s %13s %10s %11s %6s %9s\n", "routes", "tool runs", "helper CPU ms", "CPU us/run",
              "bare us/run", "ratio", "VmHWM KiB");
  double worstRatio = 0, peak = 0;
  std::vector<std::size_t> measured;
  for (std::size_t n : sizes) {
    const Row& row = rows[n];
    std::printf("  %6zu %9.0f %13.1f %10.1f %11.1f %6.2f %9.0f\n", n, median(row.runs), median(row.cpuMs),
                median(row.perRun), median(row.bare), median(row.ratio), median(row.peak));
    for (double p : row.peak) peak = std::max(peak, p);
    if (n == 0) continue;
    worstRatio = std::max(worstRatio, median(row.ratio));
    measured.push_back(n);
  }
  std::printf("  (CPU: the helper's own over the whole session; bare: the bare loop running the same direct\n"
              "   routes' additions and deletions with the stand-in right after; ratio: helper / bare per run)\n");
  if (measured.size() >= 2) {
    const std::size_t low = measured.front(), high = measured.back();
    std::vector<double> marginal;
    for (int r = 0; r < repeat; ++r) {
      const double cpu = rows[high].cpuMs[r] - rows[low].cpuMs[r];
      const double runs = rows[high].runs[r] - rows[low].runs[r];
      marginal.push_back(cpu * 1e3 / runs / ((rows[high].bare[r] + rows[low].bare[r]) / 2));
    }
    std::printf("  marginal CPU per run from %zu to %zu routes / bare loop: %.2f (<= 1.20: %s)\n", low, high,
                median(marginal), verdict(median(marginal) <= 1.20));
    std::printf("  CPU per run at %zu routes / at %zu: %.2f (flat, <= 1.10: %s)\n", high, low,
                median(rows[high].perRun) / median(rows[low].perRun),
                verdict(median(rows[high].perRun) / median(rows[low].perRun) <= 1.10));
  }
  std::printf("  helper CPU per run / bare loop, worst size: %.2f (<= 1.20: %s)\n", worstRatio,
              verdict(worstRatio <= 1.20));
  std::printf("  helper peak resident: %.0f KiB (< 3072: %s)\n", peak, verdict(peak < 3072));
}

std::vector<std::size_t> parseSizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoul(item));
  return sizes;
}

const char* const usageText =
    "usage: varnok-bench-session [--routes 0,250,500,1000,2000] [--replay 250,1000] [--repeat 3]\n"
    "                            [--starts 30] [--roam 2000] [--kill-switch 0,250,2000]\n"
    "                            [--only kill-switch] [--stand-in 250,2000] [--only stand-in]\n"
    "                            [--helper PATH]\n"
    "\n"
    "--only kill-switch runs the sessions with the kill switch alone (--kill-switch sizes,\n"
    "--repeat times); --kill-switch \"\" leaves them out of a whole run. --only stand-in runs the\n"
    "sessions against the stand-in route alone (--stand-in sizes); --stand-in \"\" leaves them out.\n";

int usage() {
  std::fputs(usageText, stderr);
  return 64;
}

// Sessions with the kill switch at each size, the sizes in turn within each
// repetition.
void measureKillSwitch(const std::vector<std::size_t>& sizes, int repeat) {
  std::map<std::size_t, std::vector<KillSwitchFigures>> rows;
  for (int r = 0; r < repeat; ++r) {
    for (std::size_t n : sizes) {
      rows[n].push_back(killSwitchSession(bench::slash24Routes(n)));
      std::fprintf(stderr, "  repetition %d of %d: kill switch session with %zu routes done\n", r + 1, repeat, n);
    }
  }
  resetMac();

  std::printf("\nKill switch: whole sessions with it on (median of %d)\n", repeat);
  std::printf("  %6s %17s %9s %11s %10s %15s\n", "routes", "set-up pfctl runs", "arm ms", "set-up ms",
              "quiet runs", "undo pfctl runs");
  std::set<std::size_t> setupCounts;
  std::size_t worstQuiet = 0;
  for (std::size_t n : sizes) {
    std::vector<double> pfctl, arm, setup, quiet, undo;
    for (const auto& f : rows[n]) {
      pfctl.push_back(static_cast<double>(f.setupPfctlRuns));
      arm.push_back(f.armMs);
      setup.push_back(f.setupMs);
      quiet.push_back(static_cast<double>(f.quietRuns));
      undo.push_back(static_cast<double>(f.undoPfctlRuns));
      setupCounts.insert(f.setupPfctlRuns);
      worstQuiet = std::max(worstQuiet, f.quietRuns);
    }
    std::printf("  %6zu %17.0f %9.0f %11.0f %10.0f %15.0f\n", n, median(pfctl), median(arm), median(setup),
                median(quiet), median(undo));
  }
  std::printf("  (set-up pfctl runs: those before the tunnel check; arm ms: the simulator's log time of the last\n"
              "   of them less the first's; quiet runs: every tool run in ten seconds while connected, from a\n"
              "   second after the route monitor started; undo pfctl runs: those of the disconnect)\n");
  std::printf("  set-up pfctl runs, every session at every size: %zu distinct count(s) (one: %s)\n",
              setupCounts.size(), verdict(setupCounts.size() == 1));
  std::printf("  tool runs in ten quiet seconds, worst session: %zu (<= 5: %s)\n", worstQuiet,
              verdict(worstQuiet <= 5));
}

struct SizeRow {
  std::vector<SessionFigures> sessions;
  std::vector<double> replayUs;  // the bare loop's CPU per run doing the same route work
  std::vector<double> replayMs;  // and its wall time
  std::vector<double> ratio;     // helper's CPU per run / replay's, per repetition
};

double perRunUs(const SessionFigures& f) { return f.cpuMs * 1e3 / static_cast<double>(f.toolRuns); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {0, 250, 500, 1000, 2000};
  std::vector<std::size_t> replaySizes = {250, 1000};
  int repeat = 3;
  int starts = 30;
  std::vector<std::size_t> roamSizes = {2000};
  std::vector<std::size_t> killSwitchSizes = {0, 250, 2000};
  bool killSwitchOnly = false;
  std::vector<std::size_t> standInSizes = {0, 250, 2000};
  bool standInOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      std::fputs(usageText, stdout);
      return 0;
    }
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (opt == "--routes") sizes = parseSizes(value);
    else if (opt == "--replay") replaySizes = parseSizes(value);
    else if (opt == "--repeat") repeat = std::stoi(value);
    else if (opt == "--starts") starts = std::stoi(value);
    else if (opt == "--helper") helperPath = value;
    else if (opt == "--roam") roamSizes = parseSizes(value);
    else if (opt == "--kill-switch") killSwitchSizes = parseSizes(value);
    else if (opt == "--only" && value == "kill-switch") killSwitchOnly = true;
    else if (opt == "--stand-in") standInSizes = parseSizes(value);
    else if (opt == "--only" && value == "stand-in") standInOnly = true;
    else return usage();
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "varnok-bench-session: run as root: the helper refuses to start otherwise\n");
    return 1;
  }

  try {
    if (killSwitchOnly) {
      measureKillSwitch(killSwitchSizes, repeat);
      return 0;
    }
    if (standInOnly) {
      measureStandIn(standInSizes, repeat);
      return 0;
    }

    // --- start-up: the helper's exec to greeting beside baseline programs'
    // whole runs, interleaved round by round.
    std::vector<double> greet, cRun, cxxRun, cxxStaticRun, tinyRun, greetOverC;
    for (int i = 0; i < starts; ++i) {
      greet.push_back(helperGreeting());
      cRun.push_back(programRunMs(helloC));
      cxxRun.push_back(programRunMs(helloCxx));
      cxxStaticRun.push_back(programRunMs(helloCxxStatic));
      tinyRun.push_back(programRunMs(tinyTool));
      greetOverC.push_back(greet.back() / cRun.back());
    }
    std::vector<double> cxxPeak, cxxStaticPeak, cPeak, tinyPeak;
    for (int i = 0; i < 5; ++i) {
      cPeak.push_back(static_cast<double>(programPeakKib(helloC)));
      cxxPeak.push_back(static_cast<double>(programPeakKib(helloCxx)));
      cxxStaticPeak.push_back(static_cast<double>(programPeakKib(helloCxxStatic)));
      tinyPeak.push_back(static_cast<double>(programPeakKib(tinyTool)));
    }

    // --- whole sessions, the sizes in turn within each repetition; a replay
    // of the same route work by the bare loop right after its session.
    std::map<std::size_t, SizeRow> rows;
    std::vector<double> bareTiny, bareSim;
    for (int r = 0; r < repeat; ++r) {
      bareTiny.push_back(bareCpuUsPerSpawn({tinyTool}, 300));
      resetMac();
      bareSim.push_back(bareCpuUsPerSpawn({systemRoot + "/usr/sbin/networksetup", "-getdnsservers", "Wi-Fi"}, 100));
      for (std::size_t n : sizes) {
        const auto routes = bench::slash24Routes(n);
        SizeRow& row = rows[n];
        row.sessions.push_back(session(routes));
        if (n > 0 && std::find(replaySizes.begin(), replaySizes.end(), n) != replaySizes.end()) {
          Replay bare = replay(routes);
          row.replayUs.push_back(bare.cpuUsPerRun);
          row.replayMs.push_back(bare.wallMs);
          row.ratio.push_back(perRunUs(row.sessions.back()) / row.replayUs.back());
        }
        std::fprintf(stderr, "  repetition %d of %d: session with %zu routes done\n", r + 1, repeat, n);
      }
    }
    resetMac();

    const double bareTinyUs = median(bareTiny), bareSimUs = median(bareSim);
    std::printf("\nWhole sessions against the simulated macOS (median of %d)\n", repeat);
    std::printf("  %6s %9s %9s %8s %8s %13s %10s %11s %6s %9s %9s %9s\n", "routes", "tool runs", "undo runs",
                "wall ms", "bare ms", "helper CPU ms", "CPU us/run", "bare us/run", "ratio", "ticks ms", "tools ms",
                "VmHWM KiB");
    std::map<std::size_t, double> perRun;
    double worstRatio = 0;
    double helperPeak = 0;
    for (std::size_t n : sizes) {
      const SizeRow& row = rows[n];
      std::vector<double> wall, cpu, ticks, tools, peak, runCount, undoCount, per;
      for (const auto& f : row.sessions) {
        wall.push_back(f.wallMs);
        cpu.push_back(f.cpuMs);
        ticks.push_back(f.statCpuMs);
        tools.push_back(f.childrenCpuMs);
        peak.push_back(static_cast<double>(f.peakKib));
        runCount.push_back(static_cast<double>(f.toolRuns));
        undoCount.push_back(static_cast<double>(f.undoRuns));
        per.push_back(perRunUs(f));
        helperPeak = std::max(helperPeak, static_cast<double>(f.peakKib));
      }
      perRun[n] = median(per);
      char bare[32] = "-", ratio[32] = "-", bareWall[32] = "-";
      if (!row.ratio.empty()) {
        std::snprintf(bare, sizeof bare, "%.1f", median(row.replayUs));
        std::snprintf(bareWall, sizeof bareWall, "%.0f", median(row.replayMs));
        std::snprintf(ratio, sizeof ratio, "%.2f", median(row.ratio));
        worstRatio = std::max(worstRatio, median(row.ratio));
      }
      std::printf("  %6zu %9.0f %9.0f %8.0f %8s %13.1f %10.1f %11s %6s %9.0f %9.0f %9.0f\n", n, median(runCount),
                  median(undoCount), median(wall), bareWall, median(cpu), perRun[n], bare, ratio, median(ticks), median(tools),
                  median(peak));
    }
    std::printf("  (undo runs: those after \"connected\", the disconnect's undo; CPU: the helper's own, children\n"
                "   excluded; bare: the bare loop doing the session's\n"
                "   route runs itself against the same simulated state, right after it; ratio: helper / bare per run;\n"
                "   ticks: /proc stat fields 14+15 as a cross-check; tools: CPU of the helper's children)\n");
    std::printf("  bare loop own CPU per spawn: %.1f us with the tiny static tool, %.1f us with simulated networksetup\n",
                bareTinyUs, bareSimUs);

    double worstStep = 0;
    std::size_t previous = 0;
    int steps = 0;
    for (std::size_t n : sizes) {
      if (n < 250) continue;
      if (previous) {
        worstStep = std::max(worstStep, perRun[n] / perRun[previous]);
        ++steps;
      }
      previous = n;
    }
    if (steps > 0) {
      std::printf("  linear: worst growth of CPU per run between neighbouring sizes from 250 on: %.2f (<= 1.10: %s)\n",
                  worstStep, verdict(worstStep <= 1.10));
    }
    if (worstRatio > 0) {
      std::printf("  helper CPU per run / bare loop doing the same runs, worst size: %.2f (<= 1.20: %s)\n", worstRatio,
                  verdict(worstRatio <= 1.20));
    }
    if (perRun.count(2000)) {
      std::printf("  helper CPU per run at 2000 routes / tiny-tool bare loop: %.2f (not comparable: the parent's\n"
                  "   share grows with the child's lifetime, see the bare column)\n",
                  perRun[2000] / bareTinyUs);
    }

    if (!roamSizes.empty() && roamSizes.front() > 0) {
      std::printf("\nRoaming: a new router while connected (median of %d)\n", repeat);
      std::printf("  %6s %13s %12s %9s %13s %10s %11s %6s\n", "routes", "re-point runs", "route change", "ms",
                  "helper CPU ms", "CPU us/run", "bare us/run", "ratio");
      for (std::size_t n : roamSizes) {
        std::vector<double> runs, changes, ms, cpu, per, bare, ratios;
        for (int r = 0; r < repeat; ++r) {
          const auto routes = bench::slash24Routes(n);
          RoamFigures f = roamSession(routes);
          runs.push_back(static_cast<double>(f.repointRuns));
          changes.push_back(static_cast<double>(f.changes));
          ms.push_back(f.ms);
          cpu.push_back(f.cpuMs);
          per.push_back(f.cpuMs * 1e3 / static_cast<double>(f.repointRuns));
          bare.push_back(replayRepoint(routes).cpuUsPerRun);
          ratios.push_back(per.back() / bare.back());
          std::fprintf(stderr, "  roaming %d of %d with %zu routes done\n", r + 1, repeat, n);
        }
        std::printf("  %6zu %13.0f %12.0f %9.0f %13.1f %10.1f %11.1f %6.2f\n", n, median(runs), median(changes),
                    median(ms), median(cpu), median(per), median(bare), median(ratios));
      }
      std::printf("  (re-point runs: every tool run from the new lease to the last re-point, the default-route\n"
                  "   read included; route change: one for the host route and one per direct route; bare: the\n"
                  "   bare loop changing the same routes to the new router itself, right after)\n");
    }

    if (!killSwitchSizes.empty()) measureKillSwitch(killSwitchSizes, repeat);
    if (!standInSizes.empty()) measureStandIn(standInSizes, repeat);

    std::printf("\nStart-up and footprint (median of %d rounds, interleaved)\n", starts);
    std::printf("  %-44s %8s %10s\n", "program", "ms", "peak KiB");
    std::printf("  %-44s %8.2f %10.0f\n", "varnok-desktop-helper, exec to greeting", median(greet), helperPeak);
    std::printf("  %-44s %8.2f %10.0f\n", "C, prints one JSON object, exec to exit", median(cRun), median(cPeak));
    std::printf("  %-44s %8.2f %10.0f\n", "C++ (libstdc++ shared), the same", median(cxxRun), median(cxxPeak));
    std::printf("  %-44s %8.2f %10.0f\n", "C++ (libstdc++ static), the same", median(cxxStaticRun),
                median(cxxStaticPeak));
    std::printf("  %-44s %8.2f %10.0f\n", "tiny static C tool, the same", median(tinyRun), median(tinyPeak));
    std::printf("  helper peak resident over every session: %.0f KiB (< 3072: %s)\n", helperPeak,
                verdict(helperPeak < 3072));
    std::printf("  helper exec to greeting / C program's whole run, per round: %.2f; %.2f ms (<= 1 ms: %s)\n",
                median(greetOverC), median(greet), verdict(median(greet) <= 1.0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnok-bench-session: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Whole sessions of the helper against the simulated macOS, with growing
// direct-route lists, and the helper's start-up beside baseline programs.
//
// For each session: wall time from the helper's start to its reaping; the
// helper's own CPU time without its children (its process CPU clock, read
// after it closed the connection and before it is reaped); the number of tool
// runs (the simulator's invocation log); and its peak resident set (VmHWM,
// sampled at every status message; the last sample is the peak).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bare_spawn.h"
#include "inputs.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string helperPath = VARNOK_BENCH_HELPER;
const std::string simctlPath = VARNOK_BENCH_SIMCTL;
const std::string systemRoot = VARNOK_BENCH_SYSTEM_ROOT;
const std::string tinyTool = VARNOK_BENCH_TINY_TOOL;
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

struct Spawned {
  pid_t pid = -1;
  int output = -1;  // read end of the pipe on its standard output and error, or -1
};

// Starts a program in its own process group, standard input from /dev/null,
// output into a pipe (or /dev/null).
Spawned start(const std::vector<std::string>& args, bool captureOutput) {
  int fds[2] = {-1, -1};
  if (captureOutput && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Spawned s;
  int rc = ::posix_spawn(&s.pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (captureOutput) ::close(fds[1]);
  if (rc != 0) {
    if (captureOutput) ::close(fds[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  s.output = fds[0];
  return s;
}

std::string drain(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

int reap(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  while (::wait4(pid, &status, 0, usage) == -1) {
    if (errno != EINTR) throw std::runtime_error("wait4");
  }
  return status;
}

// Runs a program to its end; returns its output. Throws on a failed run.
std::string runProgram(const std::vector<std::string>& args) {
  Spawned s = start(args, true);
  std::string out = drain(s.output);
  int status = reap(s.pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[0] + " failed: " + out);
  return out;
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

// VmHWM of a live process in KiB; nothing once it has released its memory.
std::optional<long> peakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// Fields 14 and 15 of /proc/<pid>/stat (own user and system time, in clock
// ticks), in milliseconds: a coarse cross-check of the CPU clock.
double statCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));  // field 3 onward
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) * tick;  // fields 14 and 15
}

std::string randomToken() {
  std::random_device random;
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 64; ++i) token += digits[random() % 16];
  return token;
}

// The client side of one control channel.
class Client {
 public:
  Client() {
    char dirTemplate[] = "/tmp/varnok-bench-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = dirTemplate;
    socketPath_ = dir_ + "/client.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 1) != 0) {
      throw std::runtime_error("listen");
    }
  }
  ~Client() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
    ::unlink(socketPath_.c_str());
    ::rmdir(dir_.c_str());
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& socketPath() const { return socketPath_; }

  bool accept(int timeoutMs) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }

  // The next line without its newline; nothing at the end of the stream.
  std::optional<std::string> line(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      pollfd p{conn_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) throw std::runtime_error("the helper went silent");
      char chunk[4096];
      ssize_t n = ::read(conn_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<std::size_t>(n);
    }
  }

  void hangUp() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  std::string dir_, socketPath_, buffer_;
  int listener_ = -1;
  int conn_ = -1;
};

struct Helper {
  Spawned process;
  clockid_t cpuClock{};
  Clock::time_point started;
};

Helper startHelper(Client& client, const std::string& token) {
  Helper h;
  h.started = Clock::now();
  h.process = start({helperPath, client.socketPath(), token}, false);
  if (::clock_getcpuclockid(h.process.pid, &h.cpuClock) != 0) throw std::runtime_error("clock_getcpuclockid");
  return h;
}

double cpuClockMs(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct SessionFigures {
  std::size_t toolRuns = 0;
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
  const std::string token = randomToken();
  Client client;
  Helper helper = startHelper(client, token);
  SessionFigures f;
  auto fail = [](const std::string& why) { throw std::runtime_error(why); };
  try {
    if (!client.accept(15000)) fail("the helper did not connect");
    auto greeting = client.line(15000);
    if (!greeting || *greeting != "{\"hello\":\"" + token + "\"}") fail("no greeting");
    f.greetingMs = msSince(helper.started);
    client.send(request);
    bool connected = false;
    std::string last;
    while (auto l = client.line(120000)) {
      if (auto kib = peakResidentKib(helper.process.pid)) f.peakKib = std::max(f.peakKib, *kib);
      auto message = nlohmann::json::parse(*l);
      const std::string state = message.at("state");
      last = *l;
      if (state == "error") fail("the session failed: " + *l);
      if (state == "connected" && !connected) {
        connected = true;
        client.send("\n");
      }
    }
    if (!connected) fail("never connected; last message " + last);
  } catch (...) {
    // Nothing of the helper's is left running: its group is the helper and
    // whatever it started.
    ::killpg(helper.process.pid, SIGKILL);
    reap(helper.process.pid);
    throw;
  }
  // The connection is closed: the helper is done or exiting, not yet reaped.
  f.cpuMs = cpuClockMs(helper.cpuClock);
  f.statCpuMs = statCpuMs(helper.process.pid);
  if (auto kib = peakResidentKib(helper.process.pid)) f.peakKib = std::max(f.peakKib, *kib);
  rusage usage{};
  int status = reap(helper.process.pid, &usage);
  f.wallMs = msSince(helper.started);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the helper did not exit with 0");
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  f.childrenCpuMs = ms(usage.ru_utime) + ms(usage.ru_stime) - f.cpuMs;
  for (const auto& [name, count] : toolRuns()) {
    if (name != "amneziawg-go") f.toolRuns += count;  // the engine is started once, not run
  }
  return f;
}

// The helper from its start to the greeting; the client then hangs up.
double helperGreeting() {
  Client client;
  const std::string token = randomToken();
  Helper helper = startHelper(client, token);
  double ms = -1;
  try {
    if (client.accept(15000)) {
      auto greeting = client.line(15000);
      if (greeting && *greeting == "{\"hello\":\"" + token + "\"}") ms = msSince(helper.started);
    }
  } catch (...) {
    ::killpg(helper.process.pid, SIGKILL);
    reap(helper.process.pid);
    throw;
  }
  client.hangUp();
  reap(helper.process.pid);
  if (ms < 0) throw std::runtime_error("the helper did not greet");
  return ms;
}

// A program from its start to its exit, reading its output.
double programRunMs(const std::string& path) {
  const auto started = Clock::now();
  Spawned s = start({path}, true);
  drain(s.output);
  reap(s.pid);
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

Replay replay(const std::vector<std::string>& routes) {
  resetMac();
  const std::string route = systemRoot + "/sbin/route";
  const auto started = Clock::now();
  const double before = bench::ownCpuNs();
  std::string output;
  auto once = [&](std::vector<std::string> args) {
    output.clear();
    if (bench::bareRun(args, output) != 0) throw std::runtime_error("route failed: " + output);
  };
  for (const auto& prefix : routes) once({route, "-q", "-n", "add", "-net", prefix, "192.168.1.1"});
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) once({route, "-q", "-n", "delete", "-net", *it});
  return {(bench::ownCpuNs() - before) / 1e3 / static_cast<double>(2 * routes.size()), msSince(started)};
}

std::vector<std::size_t> parseSizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoul(item));
  return sizes;
}

int usage() {
  std::fprintf(stderr,
               "usage: varnok-bench-session [--routes 0,250,500,1000,2000] [--replay 250,1000] [--repeat 3]\n"
               "                            [--starts 30] [--helper PATH]\n");
  return 64;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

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
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (opt == "--routes") sizes = parseSizes(value);
    else if (opt == "--replay") replaySizes = parseSizes(value);
    else if (opt == "--repeat") repeat = std::stoi(value);
    else if (opt == "--starts") starts = std::stoi(value);
    else if (opt == "--helper") helperPath = value;
    else return usage();
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "varnok-bench-session: run as root: the helper refuses to start otherwise\n");
    return 1;
  }

  try {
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
    std::printf("  %6s %9s %8s %8s %13s %10s %11s %6s %9s %9s %9s\n", "routes", "tool runs", "wall ms", "bare ms",
                "helper CPU ms", "CPU us/run", "bare us/run", "ratio", "ticks ms", "tools ms", "VmHWM KiB");
    std::map<std::size_t, double> perRun;
    double worstRatio = 0;
    double helperPeak = 0;
    for (std::size_t n : sizes) {
      const SizeRow& row = rows[n];
      std::vector<double> wall, cpu, ticks, tools, peak, runCount, per;
      for (const auto& f : row.sessions) {
        wall.push_back(f.wallMs);
        cpu.push_back(f.cpuMs);
        ticks.push_back(f.statCpuMs);
        tools.push_back(f.childrenCpuMs);
        peak.push_back(static_cast<double>(f.peakKib));
        runCount.push_back(static_cast<double>(f.toolRuns));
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
      std::printf("  %6zu %9.0f %8.0f %8s %13.1f %10.1f %11s %6s %9.0f %9.0f %9.0f\n", n, median(runCount),
                  median(wall), bareWall, median(cpu), perRun[n], bare, ratio, median(ticks), median(tools),
                  median(peak));
    }
    std::printf("  (CPU: the helper's own, children excluded; bare: the bare loop doing the session's route runs\n"
                "   itself against the same simulated state, right after it; ratio: helper / bare per run;\n"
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

// The tool runner against a bare loop of posix_spawn, pipe read and waitpid of
// the same program, measured in pairs so both see the same machine load.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "system/runner.h"

extern char** environ;

namespace {

double ownCpuNs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);  // this process alone: children are not included
  auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_usec) * 1e3; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// The least a program does to run a tool and collect its output: one pipe for
// standard output and error, posix_spawn, read to end of file, waitpid.
int bareRun(const std::string& path, std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

struct Costs {
  double wallNs = 0;
  double cpuNs = 0;
};

// One iteration runs the tool twice, once through each path, the order
// alternating between iterations so that neither gains from going first.
void pairedSpawn(benchmark::State& state, const std::string& path) {
  Costs bare, ours;
  std::int64_t pairs = 0;
  bool failed = false;
  std::string output;
  for (auto _ : state) {
    const bool bareFirst = pairs % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool isBare = (k == 0) == bareFirst;
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = ownCpuNs();
      if (isBare) {
        output.clear();
        failed |= bareRun(path, output) != 0;
      } else {
        failed |= static_cast<bool>(varnok::run(path, {}).error);
      }
      const double cpuEnd = ownCpuNs();
      const auto end = std::chrono::steady_clock::now();
      Costs& costs = isBare ? bare : ours;
      costs.wallNs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
      costs.cpuNs += cpuEnd - cpuStart;
    }
    ++pairs;
  }
  if (failed) {
    state.SkipWithError("a tool run failed");
    return;
  }
  const double n = static_cast<double>(pairs);
  state.counters["bare_us"] = bare.wallNs / n / 1e3;
  state.counters["run_us"] = ours.wallNs / n / 1e3;
  state.counters["wall_ratio"] = ours.wallNs / bare.wallNs;
  state.counters["bare_cpu_us"] = bare.cpuNs / n / 1e3;
  state.counters["run_cpu_us"] = ours.cpuNs / n / 1e3;
  state.counters["cpu_ratio"] = ours.cpuNs / bare.cpuNs;
  state.SetItemsProcessed(2 * pairs);
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("spawn/tiny_static", pairedSpawn, std::string(VARNOK_BENCH_TINY_TOOL))
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("spawn/bin_true", pairedSpawn, std::string("/bin/true"))
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

// The tool runner against a bare loop of posix_spawn, pipe read and waitpid of
// the same program, measured in pairs so both see the same machine load.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bare_spawn.h"
#include "recovery/journal.h"
#include "system/runner.h"

namespace {

using bench::bareRun;
using bench::ownCpuNs;

struct Costs {
  double wallNs = 0;
  double cpuNs = 0;
};

struct Pairs {
  Costs bare, ours;
  std::int64_t count = 0;
  bool failed = false;
};

// One iteration runs each path once, the order alternating between
// iterations so that neither gains from going first. Each path returns
// whether it failed; `each` runs after every pair.
template <class Bare, class Ours, class Each>
Pairs runPairs(benchmark::State& state, Bare bare, Ours ours, Each each) {
  Pairs p;
  for (auto _ : state) {
    const bool bareFirst = p.count % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool isBare = (k == 0) == bareFirst;
      const auto start = std::chrono::steady_clock::now();
      const double cpuStart = ownCpuNs();
      p.failed |= isBare ? bare() : ours();
      const double cpuEnd = ownCpuNs();
      const auto end = std::chrono::steady_clock::now();
      Costs& costs = isBare ? p.bare : p.ours;
      costs.wallNs += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
      costs.cpuNs += cpuEnd - cpuStart;
    }
    ++p.count;
    p.failed |= each(p.count);
  }
  return p;
}

// Per run: each path's CPU (and wall time), and their ratios.
void report(benchmark::State& state, const Pairs& p, bool wall) {
  if (p.failed) {
    state.SkipWithError("a run failed");
    return;
  }
  const double n = static_cast<double>(p.count);
  if (wall) {
    state.counters["bare_us"] = p.bare.wallNs / n / 1e3;
    state.counters["run_us"] = p.ours.wallNs / n / 1e3;
    state.counters["wall_ratio"] = p.ours.wallNs / p.bare.wallNs;
  }
  state.counters["bare_cpu_us"] = p.bare.cpuNs / n / 1e3;
  state.counters["run_cpu_us"] = p.ours.cpuNs / n / 1e3;
  state.counters["cpu_ratio"] = p.ours.cpuNs / p.bare.cpuNs;
  state.SetItemsProcessed(2 * p.count);
}

void pairedSpawn(benchmark::State& state, const std::string& path) {
  const std::vector<std::string> argv = {path};
  std::string output;
  const Pairs p = runPairs(
      state,
      [&] {
        output.clear();
        return bareRun(argv, output) != 0;
      },
      [&] { return static_cast<bool>(varnok::run(path, {}).error); }, [](std::int64_t) { return false; });
  report(state, p, true);
}

// A session's route addition: the route recorded, then the tool run, its
// process recorded before it may run; beside the bare loop running the same
// tool with the same arguments. The journal lives in a fresh directory.
void pairedJournalledRoute(benchmark::State& state) {
  char dir[] = "/tmp/varnok-bench-journal-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(dir) + "/session.journal";
  auto opened = varnok::Journal::open(path);
  if (opened.error) {
    state.SkipWithError(("journal: " + opened.error.text).c_str());
    return;
  }
  varnok::Journal journal = std::move(opened.value);
  const std::string tool = VARNOK_BENCH_TINY_TOOL;
  const std::vector<std::string> args = {"-q", "-n", "add", "-net", "11.0.0.0/24", "192.168.1.1"};
  std::vector<std::string> bareArgs = args;
  bareArgs.insert(bareArgs.begin(), tool);
  varnok::JournalEntry record;
  record.step = varnok::Step::route;
  record.route = {"-net", "11.0.0.0/24"};
  record.via = "192.168.1.1";
  std::string output;
  const Pairs p = runPairs(
      state,
      [&] {
        output.clear();
        return bareRun(bareArgs, output) != 0;
      },
      [&] {
        return static_cast<bool>(journal.append(record)) ||
               static_cast<bool>(varnok::run(tool, args, journal.admitTool()).error);
      },
      [&](std::int64_t pairs) { return pairs % 1000 == 0 && static_cast<bool>(journal.clear()); });
  (void)journal.clear();
  ::unlink(path.c_str());
  ::rmdir(dir);
  report(state, p, false);
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("spawn/journalled_route", pairedJournalledRoute)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("spawn/tiny_static", pairedSpawn, std::string(VARNOK_BENCH_TINY_TOOL))
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("spawn/bin_true", pairedSpawn, std::string("/bin/true"))
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

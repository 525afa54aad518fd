// Runs the micro-benchmarks and ends with a summary of the ratios that matter:
// medians over the repetitions, each figure set beside its baseline.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Defined in parse_bench.cpp, so it must stay outside the unnamed namespace to link. It returns
// false, with nothing run, for a name it does not know.
bool countCalls(const std::string& what, int times);

namespace {

struct Figures {
  double realNs = 0;
  double cpuNs = 0;
  std::map<std::string, double> counters;
  // Set once a median is stored; from then on single repetitions no longer overwrite the entry.
  bool median = false;
};

// Filled by ReportRuns while the benchmarks run and read through find afterwards, so the summaries
// must come last.
std::map<std::string, Figures> figures;

// The console output as usual; keeps each benchmark's median, or its only run.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // A failed run stores nothing, so a benchmark that only fails has no entry and its summary
      // row is left out.
      if (run.error_occurred) continue;
      const bool isMedian = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!isMedian && run.run_type != Run::RT_Iteration) continue;
      // The bare function name carries no suffix for repetitions or other settings, so the key
      // equals the registered name whatever the flags.
      Figures& f = figures[run.run_name.function_name];
      if (f.median && !isMedian) continue;
      // Adjusted times come in the run's own unit. For microseconds the multiplier is 1e6 per
      // second, so toNs is 1000 and 2.5 us is stored as 2500.
      const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      f.realNs = run.GetAdjustedRealTime() * toNs;
      f.cpuNs = run.GetAdjustedCPUTime() * toNs;
      f.median = isMedian;
      for (const auto& [name, counter] : run.counters) f.counters[name] = counter.value;
    }
  }
};

// Null when nothing was stored under the name, for instance because a filter left the benchmark
// out; callers skip such rows.
const Figures* find(const std::string& name) {
  auto it = figures.find(name);
  return it == figures.end() ? nullptr : &it->second;
}

// The limit itself counts as met; a NaN compares false and gives MISSED.
const char* verdict(double value, double limit) { return value <= limit ? "met" : "MISSED"; }

void spawnSummary() {
  std::printf("\nTool runs: varnok::run against the bare loop, per run (pairs alternating)\n");
  std::printf("  %-12s %9s %9s %7s  %11s %10s %9s\n", "program", "bare us", "run us", "ratio", "bare CPU us",
              "run CPU us", "CPU ratio");
  for (const char* program : {"tiny_static", "bin_true"}) {
    const Figures* f = find(std::string("spawn/") + program);
    if (!f) continue;
    auto c = [&](const char* k) { return f->counters.count(k) ? f->counters.at(k) : 0.0; };
    std::printf("  %-12s %9.1f %9.1f %7.3f  %11.1f %10.1f %9.3f   wall ratio <= 1.05: %s\n", program, c("bare_us"),
                c("run_us"), c("wall_ratio"), c("bare_cpu_us"), c("run_cpu_us"), c("cpu_ratio"),
                verdict(c("wall_ratio"), 1.05));
  }
  if (const Figures* f = find("spawn/journalled_route")) {
    auto c = [&](const char* k) { return f->counters.count(k) ? f->counters.at(k) : 0.0; };
    std::printf("  %-12s %9s %9s %7s  %11.1f %10.1f %9.3f   CPU ratio <= 1.2: %s\n", "journalled", "", "", "",
                c("bare_cpu_us"), c("run_cpu_us"), c("cpu_ratio"), verdict(c("cpu_ratio"), 1.2));
    std::printf("  (journalled: a route recorded, then the tiny tool run with its process recorded before it runs)\n");
  }
}

void validationSummary() {
  std::printf("\nValidation at the size limits, beside a plain pass over the same input\n");
  std::printf("  %-34s %10s %10s %7s   %s\n", "input", "validator", "plain", "ratio", "other baselines");
  struct Row {
    const char* label;
    const char* validator;
    const char* plain;
    const char* unitCounter;  // "bytes" or "entries"
    const char* unit;
    std::vector<const char*> others;
  };
  const Row rows[] = {
      {"request line 100000 B, decodeRequest", "request/decodeRequest", "request/plain_pass", "bytes", "ns/B",
       {"request/nlohmann_dom", "request/nlohmann_accept", "request/memchr_pass"}},
      {"profile 65536 B, parseProfile", "profile/parseProfile", "profile/plain_pass", "bytes", "ns/B",
       {"profile/memchr_pass"}},
      {"2000 routes, parseDirectRoutes", "routes/parseDirectRoutes", "routes/plain_pass", "entries", "ns/entry",
       {"routes/copy"}},
  };
  for (const Row& row : rows) {
    const Figures* v = find(row.validator);
    const Figures* p = find(row.plain);
    // Both times are needed for the ratio and the input size for the per-unit columns; the size is
    // the counter that perByte or perEntry sets.
    if (!v || !p || !v->counters.count(row.unitCounter)) continue;
    const double units = v->counters.at(row.unitCounter);
    // Both sides cover the same input, so whole-iteration times give the per-unit ratio: 500000 ns
    // against 100000 ns over 100000 bytes print as 5.000, 1.000 and 5.00.
    const double ratio = v->realNs / p->realNs;
    std::printf("  %-34s %10.3f %10.3f %7.2f   (%s; ratio <= 10: %s)\n", row.label, v->realNs / units,
                p->realNs / units, ratio, row.unit, verdict(ratio, 10));
    for (const char* other : row.others) {
      if (const Figures* o = find(other)) {
        std::printf("  %-34s %10s %10.3f %7.2f   validator / %s\n", "", "", o->realNs / units, v->realNs / o->realNs,
                    other);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // varnok-bench --count NAME TIMES: only calls NAME's function (see countCalls).
  if (argc == 4 && std::string(argv[1]) == "--count") {
    if (countCalls(argv[2], std::stoi(argv[3]))) return 0;
    std::fprintf(stderr, "varnok-bench: nothing to count by the name %s\n", argv[2]);
    return 64;
  }
  // Initialize takes the library's own flags out of argv, so whatever is left is unrecognised; the
  // --count form has to be handled before it.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  spawnSummary();
  validationSummary();
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}

// Request decoding, profile validation and the direct-route list at their size
// limits, each beside plain passes over the same input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "channel/request.h"
#include "inputs.h"
#include "validation/profile.h"
#include "validation/routing.h"

namespace {

// Built on the first call and kept for the life of the process; the callers fetch the reference
// before their loop, so the building is not measured.
const std::string& requestLine() {
  static const std::string line = bench::maxRequestLine();
  return line;
}

const std::string& profileText() {
  static const std::string text = bench::maxProfile();
  return text;
}

const std::vector<std::string>& routes() {
  static const std::vector<std::string> list = bench::mixedRoutes();
  return list;
}

// Only the prefixes' own characters, without any separators.
std::size_t routeBytes() {
  std::size_t bytes = 0;
  for (const auto& r : routes()) bytes += r.size();
  return bytes;
}

std::size_t countByte(std::string_view text, char byte) {
  std::size_t count = 0;
  // Each search covers what is left of the text and ++p steps past the hit; after a hit on the
  // last byte the length is 0 and memchr returns null.
  for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, byte, static_cast<std::size_t>(text.data() + text.size() - p)))) != nullptr; ++p) {
    ++count;
  }
  return count;
}

// Call it after the loop, when iterations() holds the number run. The "bytes" counter is the size
// of one input, not a total: validationSummary divides the time of one iteration by it.
void perByte(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

// --- the request line, 100000 bytes

void requestDecode(benchmark::State& state) {
  const std::string& line = requestLine();
  for (auto _ : state) {
    auto decoded = varnok::decodeRequest(line);
    // A refusal may return early and look fast, so it ends the benchmark as failed;
    // SummaryReporter then skips the run.
    if (decoded.error) {
      state.SkipWithError("request refused");
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  perByte(state, line.size());
}

void requestDom(benchmark::State& state) {
  const std::string& line = requestLine();
  for (auto _ : state) {
    // The document dies inside the loop, so freeing the tree is part of the time.
    auto document = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(document);
  }
  perByte(state, line.size());
}

void requestAccept(benchmark::State& state) {
  const std::string& line = requestLine();
  for (auto _ : state) {
    // Checks the syntax without building a document, so setting it beside requestDom shows the
    // cost of the tree.
    bool ok = nlohmann::json::accept(line);
    benchmark::DoNotOptimize(ok);
  }
  perByte(state, line.size());
}

void requestPlain(benchmark::State& state) {
  const std::string& line = requestLine();
  // The count has no other use; DoNotOptimize keeps the compiler from dropping the pass.
  for (auto _ : state) benchmark::DoNotOptimize(bench::classifyBytes(line));
  perByte(state, line.size());
}

void requestMemchr(benchmark::State& state) {
  const std::string& line = requestLine();
  for (auto _ : state) benchmark::DoNotOptimize(countByte(line, '"'));
  perByte(state, line.size());
}

// --- the profile, 65536 bytes

void profileParse(benchmark::State& state) {
  const std::string& text = profileText();
  for (auto _ : state) {
    auto parsed = varnok::parseProfile(text);
    if (parsed.error) {
      state.SkipWithError("profile refused");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  perByte(state, text.size());
}

void profilePlain(benchmark::State& state) {
  const std::string& text = profileText();
  for (auto _ : state) benchmark::DoNotOptimize(bench::classifyBytes(text));
  perByte(state, text.size());
}

void profileMemchr(benchmark::State& state) {
  const std::string& text = profileText();
  for (auto _ : state) benchmark::DoNotOptimize(countByte(text, '\n'));
  perByte(state, text.size());
}

// --- the direct-route list, 2000 entries

void perEntry(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * routes().size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * routeBytes()));
  // One iteration handles the whole list, so this is 2000 and the summary's figures come out per
  // entry.
  state.counters["entries"] = static_cast<double>(routes().size());
}

void routesParse(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = varnok::parseDirectRoutes("ru", routes());
    // The size check catches a result that is accepted but has lost or merged entries, which would
    // stand for less work.
    if (parsed.error || parsed.value.size() != routes().size()) {
      state.SkipWithError("routes refused");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
  perEntry(state);
}

void routesPlain(benchmark::State& state) {
  for (auto _ : state) {
    std::uint64_t tokens = 0;
    // Every entry is scanned on its own, so its first byte always counts as a new token.
    for (const auto& entry : routes()) tokens += bench::classifyBytes(entry);
    benchmark::DoNotOptimize(tokens);
  }
  perEntry(state);
}

// The validator hands back a copy of the list: the allocation floor.
void routesCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::string> copy = routes();
    benchmark::DoNotOptimize(copy);
  }
  perEntry(state);
}

}  // namespace

// A count of a refusal would measure the wrong path: the run fails instead.
template <typename T>
T accepted(varnok::Result<T> result) {
  if (result.error) {
    std::fprintf(stderr, "varnok-bench: the input was refused: %s\n", result.error.text.c_str());
    std::exit(1);
  }
  return std::move(result.value);
}

// Runs one of the measured functions `times` times over its input, for
// instruction counts under callgrind: the difference between two counts is
// the cost of the calls alone, free of start-up and input building.
bool countCalls(const std::string& what, int times) {
  // Summing the results and handing the sum to DoNotOptimize keeps the calls from being optimised
  // away.
  std::uint64_t sink = 0;
  auto repeat = [&](auto fn) {
    // For the cost of one call, subtract two counts and divide: (times 10 less times 5) / 5. Use
    // at least 1 for both, since the route branches build their list inside the first call.
    for (int i = 0; i < times; ++i) sink += fn();
  };
  if (what == "request/decodeRequest") {
    const std::string& line = requestLine();
    repeat([&] { return accepted(varnok::decodeRequest(line)).Routing.DirectIPv4.size(); });
  } else if (what == "request/nlohmann_dom") {
    const std::string& line = requestLine();
    repeat([&] { return nlohmann::json::parse(line).size(); });
  } else if (what == "request/plain_pass") {
    const std::string& line = requestLine();
    repeat([&] { return bench::classifyBytes(line); });
  } else if (what == "profile/parseProfile") {
    const std::string& text = profileText();
    repeat([&] { return accepted(varnok::parseProfile(text)).config.size(); });
  } else if (what == "profile/plain_pass") {
    const std::string& text = profileText();
    repeat([&] { return bench::classifyBytes(text); });
  } else if (what == "routes/parseDirectRoutes") {
    repeat([&] { return accepted(varnok::parseDirectRoutes("ru", routes())).size(); });
  } else if (what == "routes/plain_pass") {
    repeat([&] {
      std::uint64_t tokens = 0;
      for (const auto& entry : routes()) tokens += bench::classifyBytes(entry);
      return tokens;
    });
  } else {
    // The names repeat those registered below; the accept, memchr and copy baselines have no
    // branch of their own and end up here as unknown.
    return false;
  }
  benchmark::DoNotOptimize(sink);
  return true;
}

namespace {

struct Entry {
  const char* name;
  void (*fn)(benchmark::State&);
};

// Runs during static initialisation, before main, so the benchmarks are registered when
// bench_main.cpp starts them. The names are also the keys that validationSummary looks up: a name
// changed on one side alone makes its row disappear.
[[maybe_unused]] const bool registered = [] {
  const Entry entries[] = {{"request/decodeRequest", requestDecode},  {"request/nlohmann_dom", requestDom},
                           {"request/nlohmann_accept", requestAccept}, {"request/plain_pass", requestPlain},
                           {"request/memchr_pass", requestMemchr},     {"profile/parseProfile", profileParse},
                           {"profile/plain_pass", profilePlain},       {"profile/memchr_pass", profileMemchr},
                           {"routes/parseDirectRoutes", routesParse},  {"routes/plain_pass", routesPlain},
                           {"routes/copy", routesCopy}};
  // Times are reported in microseconds; ReportRuns turns them into nanoseconds.
  for (const Entry& e : entries) benchmark::RegisterBenchmark(e.name, e.fn)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace

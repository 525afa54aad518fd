// A journal line, as a replay reads it as root. Whatever is read back is
// written again as it was read; a line read without a JSON tree is exactly
// the line the writer makes of what was read, and the JSON reader agrees on
// every value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "recovery/journal.h"
#include "recovery/plain_records.h"

namespace {

bool sameEntry(const varnok::JournalEntry& a, const varnok::JournalEntry& b) {
  return a.step == b.step && a.tries == b.tries && a.path == b.path && a.process.pid == b.process.pid &&
         a.process.start == b.process.start && a.name == b.name && a.route.kind == b.route.kind &&
         a.route.destination == b.route.destination && a.via == b.via && a.before == b.before && a.set == b.set &&
         a.number == b.number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  varnok::JournalEntry entry;
  if (!varnok::decodeEntry(line, entry)) return 0;
  // An older journal's "engine" (about to start, no process yet) is read as
  // an engine record without one; nothing writes such a record any more, and
  // nothing of it is ever written back (it has nothing to undo).
  const bool olderEngineIntent = entry.step == varnok::Step::engine && entry.process.pid == 0;
  varnok::JournalEntry again;
  FUZZ_CHECK(olderEngineIntent || varnok::decodeEntry(varnok::encodeEntry(entry), again));
  FUZZ_CHECK(olderEngineIntent || sameEntry(entry, again));

  varnok::JournalEntry plain;
  if (!varnok::decodePlainRecord(line, plain)) return 0;
  FUZZ_CHECK(varnok::encodeEntry(plain) == line);
  const auto j = nlohmann::json::parse(line, nullptr, false);
  FUZZ_CHECK(j.is_object());
  if (plain.step == varnok::Step::route) {
    FUZZ_CHECK(j.at("route").at(0) == plain.route.kind && j.at("route").at(1) == plain.route.destination);
    FUZZ_CHECK(j.at("via") == plain.via && j.at("step") == "route");
  } else {
    FUZZ_CHECK(j.at("pid").get<std::uint64_t>() == static_cast<std::uint64_t>(plain.process.pid));
    FUZZ_CHECK(j.at("start").get<std::uint64_t>() == plain.process.start);
  }
  return 0;
}

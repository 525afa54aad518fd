/*
 * Writes tool, engine and route entries as fixed JSON text and reads them back by matching that
 * text piece by piece. Each consume step cuts what it matched off the front of the decoder's own
 * view, so the steps must follow the order in which the encoder writes the keys. The caller's
 * entry is assigned only once the whole line has matched; a refused line leaves it as it was, and
 * the next decoder starts again from the full line.
 */
#include "recovery/plain_records.h"

#include <charconv>
#include <climits>
#include <cstdint>

#include "recovery/kinds.h"

namespace varnok {
namespace {

// Text that the JSON writer copies as it is: printable ASCII but '"' and '\'.
bool isPlainText(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and fall under the first test; where
    // it is unsigned, the second one catches them.
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

bool consume(std::string_view& line, std::string_view expected) {
  if (line.substr(0, expected.size()) != expected) return false;
  line.remove_prefix(expected.size());
  return true;
}

// A JSON unsigned integer as the writer makes it: digits, no leading zero.
bool consumeNumber(std::string_view& line, std::uint64_t& value) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // "0" passes, "07" does not: accepting it would let two different lines decode to the same
  // record.
  if (digits == 0 || (digits > 1 && line[0] == '0')) return false;
  auto [end, error] = std::from_chars(line.data(), line.data() + digits, value);
  // A run of digits beyond 64 bits, such as 18446744073709551616, fails here instead of wrapping.
  if (error != std::errc() || end != line.data() + digits) return false;
  line.remove_prefix(digits);
  return true;
}

// A JSON string of plain text (no escapes), up to its closing quote.
bool consumeText(std::string_view& line, std::string& text) {
  if (!consume(line, "\"")) return false;
  const auto close = line.find('"');
  if (close == std::string_view::npos || !isPlainText(line.substr(0, close))) return false;
  text.assign(line.substr(0, close));
  line.remove_prefix(close + 1);
  return true;
}

bool decodeProcessRecord(std::string_view line, JournalEntry& entry) {
  std::uint64_t pid = 0, start = 0;
  // The range of pid is checked while it is still 64 bits wide, so the later cast to pid_t cannot
  // turn a large number into another process's pid.
  if (!consume(line, "{\"pid\":") || !consumeNumber(line, pid) || !consume(line, ",\"start\":") ||
      !consumeNumber(line, start) || pid == 0 || pid > INT_MAX) {
    return false;
  }
  JournalEntry decoded;
  // The whole remainder is compared, so anything after the closing brace refuses the line.
  if (line == ",\"step\":\"tool\"}") {
    decoded.step = Step::tool;
  } else if (line == ",\"step\":\"engine-started\"}") {
    decoded.step = Step::engine;
  } else {
    return false;
  }
  decoded.process = Process{static_cast<pid_t>(pid), start};
  entry = std::move(decoded);
  return true;
}

bool decodeRouteRecord(std::string_view line, JournalEntry& entry) {
  JournalEntry decoded;
  decoded.step = Step::route;
  if (!consume(line, "{\"route\":[") || !consumeText(line, decoded.route.kind) || !consume(line, ",") ||
      !consumeText(line, decoded.route.destination) || !consume(line, "],\"step\":\"route\",\"via\":") ||
      !consumeText(line, decoded.via) || line != "}" || !isRoute(decoded.route, decoded.via)) {
    return false;
  }
  entry = std::move(decoded);
  return true;
}

}  // namespace

bool encodePlainRecord(const JournalEntry& e, std::string& line) {
  // These forms have no place for a count of tries; writing such an entry here would reset it to
  // zero when read back.
  if (e.tries != 0) return false;
  switch (e.step) {
    case Step::tool:
    case Step::engine:
      line.append("{\"pid\":")
          .append(std::to_string(static_cast<std::uint64_t>(e.process.pid)))
          .append(",\"start\":")
          .append(std::to_string(e.process.start))
          .append(e.step == Step::tool ? ",\"step\":\"tool\"}" : ",\"step\":\"engine-started\"}");
      return true;
    case Step::route:
      // All three words are checked before the first append, which is what keeps line unchanged on
      // refusal.
      if (!isPlainText(e.route.kind) || !isPlainText(e.route.destination) || !isPlainText(e.via)) return false;
      line.append("{\"route\":[\"")
          .append(e.route.kind)
          .append("\",\"")
          .append(e.route.destination)
          .append("\"],\"step\":\"route\",\"via\":\"")
          .append(e.via)
          .append("\"}");
      return true;
    default:
      return false;
  }
}

bool decodePlainRecord(std::string_view line, JournalEntry& entry) {
  return decodeProcessRecord(line, entry) || decodeRouteRecord(line, entry);
}

}  // namespace varnok

#include "system/tool_output.h"

#include <string_view>

namespace varnok {
namespace {

// Takes `prefix` off the front of `s` when it is there.
bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// "<command> net|host <destination>[: gateway <gateway>]" followed by more
// ": " fields. No address or interface name holds ": ".
bool refusedResultLine(std::string_view line) {
  if (!consume(line, "add ") && !consume(line, "delete ") && !consume(line, "change ")) return false;
  if (!consume(line, "net ") && !consume(line, "host ")) return false;
  auto next = line.find(": ");
  if (next == std::string_view::npos) return false;
  line.remove_prefix(next + 2);
  if (!consume(line, "gateway ")) return true;
  return line.find(": ") != std::string_view::npos;
}

}  // namespace

bool routeChanged(const RunResult& result) {
  if (result.error) return false;
  std::string_view rest = result.output;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("route: writing to routing socket") || refusedResultLine(line)) return false;
  }
  return true;
}

}  // namespace varnok

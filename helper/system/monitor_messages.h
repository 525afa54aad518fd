// What "route -n monitor" prints, read back one routing message at a time.
//
// Each message is a block: an empty line, "got message of size N on DATE", a
// header "RTM_TYPE: what: len N, ..., errno E, flags:<...>", and for a message
// with addresses a "sockaddrs: <DST,GATEWAY,...>" line followed by one line of
// those addresses in that order (route messages put "locks: ... inits: ..."
// before it). route flushes its output only after a message with addresses, and
// its buffer may cut a block anywhere: a read ends wherever it ends, and a
// partial line waits for the rest.
//
// The messages come from any process on the Mac: nothing read here is trusted
// beyond being compared with what the session knows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnok {

struct RoutingMessage {
  std::string type;  // "RTM_ADD", "RTM_IFINFO", ...
  int error = 0;     // the header's errno: a refused request changed nothing
  // The addresses the message carries, by their route(8) names ("DST",
  // "GATEWAY", "NETMASK", "IFP", "IFA", ...), as printed.
  std::vector<std::pair<std::string, std::string>> addresses;
  bool addressesRead = false;  // its address line arrived (a message without addresses has none)

  // The printed value of one address; none when the message does not carry it.
  std::optional<std::string_view> address(std::string_view name) const;
};

class MonitorReader {
 public:
  using Handler = std::function<void(const RoutingMessage&)>;

  // Takes the next bytes of the monitor's output and hands over every message
  // that is complete by now, in order.
  void feed(std::string_view bytes, const Handler& onMessage);

  // A line longer than this is no line of route's: it is dropped.
  static constexpr std::size_t longestLine = 16384;

 private:
  void line(std::string_view text, const Handler& onMessage);
  void finish(const Handler& onMessage);

  std::string partial_;  // the start of a line whose end has not arrived
  bool overlong_ = false;  // the partial line passed longestLine: dropped up to its end
  std::optional<RoutingMessage> current_;
  std::vector<std::string> names_;  // the sockaddrs of the current message, awaiting their line
};

}  // namespace varnok

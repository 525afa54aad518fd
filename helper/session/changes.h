// Every change the session makes to routes and DNS, recorded as it is made,
// and the two operations built on the records: the undo run and `fail`.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "channel/status.h"
#include "core/error.h"

namespace varnok {

struct Changes {
  // The two words that name each added route ("-net" and a prefix, "-host" and
  // an address, or a family and a half-space prefix), oldest first.
  std::vector<std::array<std::string, 2>> routes;
  // Each changed service's DNS servers from before, "Empty" when it had none.
  std::map<std::string, std::vector<std::string>> dns;
  bool cleaned = false;  // everything recorded has been undone
  int undoRuns = 0;      // undo runs started so far
};

// Restores DNS, then deletes the routes newest first; never stops at a failure.
// True when everything recorded is undone, by this run or an earlier one.
bool cleanup(Changes& changes, Reporter& reporter);

// Ends the connect sequence after a failed step: undo, report, hand back `error`.
Error fail(Changes& changes, Reporter& reporter, std::string_view code, Error error);

// Forward steps. Each returns the error of its first failed command; what
// succeeded before it is already recorded.
Error addDirectRoutes(Changes& changes, const std::vector<std::string>& direct,
                      const std::string& gateway);
Error addTunnelRoutes(Changes& changes, const std::string& endpoint, const std::string& gateway,
                      const std::string& iface);
Error applyDns(Changes& changes, std::string_view profileDns);

// The service names of a "-listallnetworkservices" listing: the header line,
// blank lines and disabled ("*") services left out.
std::vector<std::string> enabledServices(std::string_view listing);
// The servers a "-getdnsservers" query printed, or {"Empty"} when its first
// field is not an address (macOS prints a sentence then).
std::vector<std::string> previousServers(std::string_view output);

}  // namespace varnok

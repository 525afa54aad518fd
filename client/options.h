// Command line of the reference client.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vclient {

struct Options {
  std::string profilePath;
  bool probe = false;
  std::string mode;                  // sent as is; "ru" when --direct is given without --mode
  std::vector<std::string> direct;   // sent as is, in order
  bool killSwitch = false;           // "killSwitch": true
  bool allowLan = false;             // "allowLan": true; only with the kill switch
  std::optional<double> seconds;     // stay connected this long, then disconnect
  std::string onConnected;           // shell command line run once "connected" arrives
  std::string helperPath;
  bool help = false;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws UsageError on a bad command line.
Options parseOptions(int argc, char** argv);
const char* usageText();

}  // namespace vclient

// simctl: sets up, inspects and breaks the simulated Mac for tests and demos.
#include "simmac/show.h"
#include "simmac/simctl_pf.h"
#include "simmac/state.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using namespace simmac;

namespace {

const char* const usageText =
    "usage: simctl reset [--gateway IP] [--service NAME[=DNS,...]]... [--disabled-service NAME]...\n"
    "                    [--system-tunnels N]\n"
    "       simctl fault '<json rule>'\n"
    "       simctl faults-clear\n"
    "       simctl reboot\n"
    "       simctl gateway IP|none\n"
    "       simctl attach IFACE --address A/LEN [--gateway IP]\n"
    "       simctl detach IFACE\n"
    "       simctl replug IFACE [--address A/LEN] [--gateway IP]\n"
    "       simctl address IFACE A/LEN\n"
    "       simctl route-get [-inet|-inet6] [-net|-host] DEST\n"
    "       simctl add-service NAME[=DNS,...] [--disabled]\n"
    "       simctl enable-service NAME\n"
    "       simctl rename-service NAME NEW\n"
    "       simctl duplicate-service NAME NEW\n"
    "       simctl show [--all]\n"
    "       simctl pf\n"
    "       simctl verdict [--dir out|in] [--proto P] [--to ADDR] [--port N] [--from ADDR] [--sport N]\n"
    "                      [--icmp-type N] [--icmp6-type N] [--uid N] [--on IFACE]\n"
    "       simctl state\n"
    "       simctl log\n"
    "       simctl root\n";

int usage() {
  std::fputs(usageText, stderr);
  return 64;
}

// Empty pieces are kept: "a,,b" gives three items and an empty text gives one empty item. For the
// last piece the length wraps to a huge number, which substr cuts at the end of the text.
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// "NAME" or "NAME=DNS,DNS".
Service serviceOf(const std::string& text, bool enabled) {
  // Without '=' the whole text is the name, because substr takes npos as "to the end". "NAME="
  // leaves the DNS list empty instead of giving it one empty server.
  auto eq = text.find('=');
  Service v{text.substr(0, eq), enabled, {}};
  if (eq != std::string::npos && eq + 1 < text.size()) v.dns = splitComma(text.substr(eq + 1));
  return v;
}

// Words are consumed in pairs of option and value, and the host is touched only after all of them
// have been read, so a usage error leaves the old state in place.
int reset(const std::vector<std::string>& args) {
  ResetOptions opts;
  for (size_t n = 0; n < args.size(); ++n) {
    // An option in last place has no value; this check also keeps the read of the next word in
    // bounds.
    if (n + 1 == args.size()) return usage();
    const std::string& opt = args[n];
    const std::string& value = args[++n];
    if (opt == "--gateway") {
      opts.gateway = value;
    } else if (opt == "--service") {
      opts.services.push_back(serviceOf(value, true));
    } else if (opt == "--disabled-service") {
      // The name is taken whole here: a '=' in it is not split off as DNS.
      opts.services.push_back({value, false, {}});
    } else if (opt == "--system-tunnels") {
      // A value that does not start with a number makes stoi throw, which main reports with exit
      // status 1, not as a usage error.
      opts.systemTunnels = std::stoi(value);
    } else {
      return usage();
    }
  }
  resetHost(opts);
  return 0;
}

// IFACE [--address A/LEN] [--gateway IP]: false on other words.
bool plugWords(const std::vector<std::string>& args, std::string& address, std::string& gateway) {
  if (args.empty() || args.size() % 2 == 0) return false;
  for (size_t n = 1; n < args.size(); n += 2) {
    if (args[n] == "--address") {
      address = args[n + 1];
    } else if (args[n] == "--gateway") {
      gateway = args[n + 1];
    } else {
      return false;
    }
  }
  return true;
}

int attach(const std::vector<std::string>& args) {
  std::string address, gateway;
  // plugWords leaves a string empty when its option was not given, so an empty address here means
  // the required --address is absent.
  if (!plugWords(args, address, gateway) || address.empty()) return usage();
  attachInterface(args[0], address, gateway);
  return 0;
}

int replug(const std::vector<std::string>& args) {
  std::string address, gateway;
  if (!plugWords(args, address, gateway)) return usage();
  // Either string may be empty here, which stands for an option that was not given.
  replugInterface(args[0], address, gateway);
  return 0;
}

// Copies the bytes without parsing them. A file that is missing or empty prints nothing and still
// counts as success.
int printFile(const std::string& path) {
  std::ifstream in(path);
  std::cout << in.rdbuf();
  return 0;
}

}  // namespace

// Each verb is matched together with its number of words, so a known verb with the wrong count
// falls through to the usage text and status 64, just like an unknown one. Exceptions from the
// work itself end with status 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string command = args[0];
  args.erase(args.begin());
  try {
    if (command == "reset") return reset(args);
    if (command == "fault" && args.size() == 1) {
      addFault(faultFromJson(nlohmann::json::parse(args[0])));
      return 0;
    }
    if (command == "faults-clear" && args.empty()) {
      // One hold of the lock covers load, change and save; if it were released in between, another
      // process's save could be overwritten.
      HostLock lock = lockHost();
      State s = loadState();
      s.faults.clear();
      saveState(s);
      return 0;
    }
    if (command == "reboot" && args.empty()) {
      rebootHost();
      return 0;
    }
    if (command == "gateway" && args.size() == 1) {
      // "none" is a keyword here and is not read as an address.
      if (args[0] == "none") {
        removeGateway();
      } else {
        setGateway(args[0]);
      }
      return 0;
    }
    if (command == "attach") return attach(args);
    if (command == "pf") return simctlPf(args);
    if (command == "verdict") return simctlVerdict(args);
    if (command == "detach" && args.size() == 1) {
      detachInterface(args[0]);
      return 0;
    }
    if (command == "replug") return replug(args);
    if (command == "address" && args.size() == 2) {
      setAddress(args[0], args[1]);
      return 0;
    }
    if (command == "route-get" && !args.empty()) {
      std::cout << routeGetByAnotherProcess(args);
      return 0;
    }
    if (command == "rename-service" && args.size() == 2) {
      renameService(args[0], args[1]);
      return 0;
    }
    if (command == "duplicate-service" && args.size() == 2) {
      duplicateService(args[0], args[1]);
      return 0;
    }
    if (command == "add-service" && (args.size() == 1 || (args.size() == 2 && args[1] == "--disabled"))) {
      // The condition above admits a second word only if it is --disabled, so a count of one is
      // enough to mean enabled.
      addService(serviceOf(args[0], args.size() == 1));
      return 0;
    }
    if (command == "enable-service" && args.size() == 1) {
      enableService(args[0]);
      return 0;
    }
    if (command == "show" && (args.empty() || (args.size() == 1 && args[0] == "--all"))) {
      // The lock spans both reads, so the log count belongs to the same moment as the state.
      // Interfaces that loadState drops because their engine has died are missing from the output,
      // but nothing is saved here.
      HostLock lock = lockHost();
      // SIZE_MAX lifts the limit, since summary takes the smaller of it and the number of routes.
      std::cout << summary(loadState(), readLog().size(), args.empty() ? 40 : SIZE_MAX);
      return 0;
    }
    if (command == "state" && args.empty()) {
      HostLock lock = lockHost();
      std::cout << toJson(loadState()).dump(2) << "\n";
      return 0;
    }
    if (command == "log" && args.empty()) {
      HostLock lock = lockHost();
      return printFile(logPath());
    }
    // The root is a fixed path, so no lock is needed.
    if (command == "root" && args.empty()) {
      std::cout << rootDir() << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    // Refused fault rules, malformed JSON and failed system calls all arrive here as exceptions
    // and become one line on stderr.
    std::fprintf(stderr, "simctl: %s\n", e.what());
    return 1;
  }
  return usage();
}

/*
 * Walks the argument list once from left to right into an Options value, then checks the
 * combinations that need the whole command line. A bad argument leaves as UsageError, which main
 * turns into the message, the usage text and exit status 2. Only the seconds value is parsed here;
 * the profile path, prefixes, mode and command are stored as given.
 */
#include "options.h"

#include <cmath>
#include <cstdlib>

namespace vclient {

const char* usageText() {
  return "usage: varnok-client --profile FILE [--probe] [--mode MODE] [--direct PREFIX]...\n"
         "                     [--kill-switch [--allow-lan]] [--seconds N] [--on-connected COMMAND]\n"
         "                     [--helper PATH]\n"
         "\n"
         "Plays the desktop client: listens on a fresh control socket, starts the helper with a\n"
         "one-time token, sends the profile and prints every status message as it arrives.\n"
         "\n"
         "  --profile FILE         tunnel profile (INI text) to send\n"
         "  --probe                ask for a probe session (loopback endpoint) instead of a tunnel\n"
         "  --mode MODE            routing mode sent as is: \"\", \"off\" or \"ru\"\n"
         "                         (default \"ru\" when --direct is given, else \"\")\n"
         "  --direct PREFIX        IPv4 prefix routed outside the tunnel; repeatable\n"
         "  --kill-switch          ask for the kill switch: while the session lives, nothing\n"
         "                         leaves outside the tunnel but what the session needs\n"
         "  --allow-lan            with --kill-switch: the local network stays reachable\n"
         "  --seconds N            once connected, disconnect after N seconds (0: at once)\n"
         "  --on-connected COMMAND run COMMAND with /bin/sh once connected; --seconds counts\n"
         "                         from its end\n"
         "  --helper PATH          helper program (default: the one of this build tree)\n"
         "\n"
         "Disconnects on Enter (when stdin is a terminal), SIGINT, SIGTERM, SIGHUP or the\n"
         "--seconds limit. When the tunnel is lost under the kill switch (\"blocked\"), it says\n"
         "so and disconnects the same ways, --seconds counting anew from then. Exit status: 0\n"
         "when the session ended with \"disconnected\" (or \"tested\" for a probe) and the helper\n"
         "exited with 0; 1 otherwise; 2 on a bad command line.\n";
}

namespace {

// strtod stops at the first character it cannot use, so "5s" fails because end falls short of the
// text's end. An empty text needs its own test, since there end does equal the text's end. "nan"
// and "inf" do parse, and isfinite turns them away.
double parseSeconds(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0 || value > 86400)
    throw UsageError("--seconds wants a number from 0 to 86400: " + text);
  return value;
}

}  // namespace

Options parseOptions(int argc, char** argv) {
  Options opts;
  opts.helperPath = VARNOK_CLIENT_DEFAULT_HELPER;
  // Kept apart from opts.mode so that an explicit --mode "" differs from no --mode at all.
  std::optional<std::string> mode;
  for (int n = 1; n < argc; ++n) {
    std::string arg = argv[n];
    // Moves the loop's own n forward, so the value is not read again as an option. The next
    // argument is taken whatever it looks like: "--profile --probe" makes "--probe" the path.
    auto value = [&]() -> std::string {
      if (n + 1 >= argc) throw UsageError(arg + " wants a value");
      return argv[++n];
    };
    if (arg == "--help" || arg == "-h") {
      opts.help = true;
    } else if (arg == "--profile") {
      opts.profilePath = value();
    } else if (arg == "--probe") {
      opts.probe = true;
    } else if (arg == "--mode") {
      mode = value();
    } else if (arg == "--direct") {
      opts.direct.push_back(value());
    } else if (arg == "--kill-switch") {
      opts.killSwitch = true;
    } else if (arg == "--allow-lan") {
      opts.allowLan = true;
    } else if (arg == "--seconds") {
      opts.seconds = parseSeconds(value());
    } else if (arg == "--on-connected") {
      opts.onConnected = value();
    } else if (arg == "--helper") {
      opts.helperPath = value();
    } else {
      throw UsageError("unknown argument: " + arg);
    }
  }
  // Help skips the checks below, so --help works without --profile; an unknown argument anywhere
  // on the line has already thrown by now.
  if (opts.help) return opts;
  if (opts.profilePath.empty()) throw UsageError("--profile is required");
  if (opts.allowLan && !opts.killSwitch) throw UsageError("--allow-lan needs --kill-switch");
  // Decided after the loop because --direct and --mode may come in either order: --direct alone
  // gives "ru", --direct with --mode off gives "off", neither gives "".
  opts.mode = mode ? *mode : (opts.direct.empty() ? "" : "ru");
  return opts;
}

}  // namespace vclient

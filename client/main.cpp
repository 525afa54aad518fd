// varnok-client: the reference client. It plays the desktop client's part of
// the control channel against the helper, for development and the demo.
#include "options.h"
#include "report.h"
#include "session.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

// A profile is a few hundred bytes; anything near this bound is a wrong file.
constexpr std::size_t profileLimit = 1 << 20;

std::optional<std::string> readProfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > profileLimit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  vclient::startClock();
  vclient::Options opts;
  try {
    opts = vclient::parseOptions(argc, argv);
  } catch (const vclient::UsageError& e) {
    std::fprintf(stderr, "varnok-client: %s\n\n%s", e.what(), vclient::usageText());
    return 2;
  }
  if (opts.help) {
    std::fputs(vclient::usageText(), stdout);
    return 0;
  }
  auto profile = readProfile(opts.profilePath);
  if (!profile) {
    std::fprintf(stderr, "varnok-client: cannot read the profile %s (missing, unreadable or over 1 MiB)\n",
                 opts.profilePath.c_str());
    return 2;
  }
  try {
    return vclient::runSession(opts, *profile);
  } catch (const std::exception& e) {
    vclient::problem(e.what());
    return 1;
  }
}

// The engine's control tool: loads a configuration into the engine serving an
// interface, and prints the configuration the engine holds.
#include "showconf.h"
#include "simmac/device_reader.h"
#include "simmac/host.h"
#include "simmac/read_all.h"
#include "simmac/tool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

bool isSetconf(const Args& args) { return args.size() == 3 && args[0] == "setconf"; }

Input readConfig(const Args& args) {
  if (!isSetconf(args)) return {};
  int fd = ::open(args[2].c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {true, false, std::strerror(errno)};
  auto text = readAll(fd);
  const int err = errno;
  ::close(fd);
  if (!text) return {true, false, std::strerror(err)};
  return {true, true, *text};
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

bool known(const std::string& key, const std::string& section) {
  static const char* const interfaceKeys[] = {"PrivateKey", "ListenPort", "FwMark", "Jc", "Jmin", "Jmax", "S1", "S2",
                                              "S3", "S4", "H1", "H2", "H3", "H4", "I1", "I2", "I3", "I4", "I5"};
  static const char* const peerKeys[] = {"PublicKey", "PresharedKey", "AllowedIPs", "Endpoint", "PersistentKeepalive"};
  if (section == "Interface") {
    for (const char* k : interfaceKeys)
      if (key == k) return true;
  } else {
    for (const char* k : peerKeys)
      if (key == k) return true;
  }
  return false;
}

// "[Interface]" with its keys, then one or more "[Peer]" sections, each with a
// PublicKey. Values are not interpreted.
std::string checkConfig(const std::string& text) {
  std::istringstream in(text);
  std::string section;
  int peers = 0;
  bool peerHasKey = true;
  for (std::string raw; std::getline(in, raw);) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line == "[Interface]" || line == "[Peer]") {
      if ((line == "[Interface]") != section.empty()) return "Line unrecognized: `" + line + "'";
      if (!peerHasKey) return "A peer is missing a public key";
      section = line.substr(1, line.size() - 2);
      if (section == "Peer") {
        ++peers;
        peerHasKey = false;
      }
      continue;
    }
    auto eq = line.find('=');
    std::string key = eq == std::string::npos ? "" : trim(line.substr(0, eq));
    if (section.empty() || !known(key, section)) return "Line unrecognized: `" + line + "'";
    if (key == "PublicKey") peerHasKey = true;
  }
  if (!peerHasKey) return "A peer is missing a public key";
  if (peers == 0) return "The configuration has no [Peer] section";
  return "";
}

Outcome setconf(const Args& args, const Input& input, State& s) {
  switch (checkTunnel(s, args[1])) {
    case TunnelCheck::noSuchTunnel:
      return {1, "", "Unable to modify interface: No such device\n"};
    case TunnelCheck::noEngine:
      return {1, "", "Unable to modify interface: no running engine serves " + args[1] + "\n"};
    case TunnelCheck::served:
      break;
  }
  if (!input.ok) return {1, "", "awg: " + args[2] + ": " + input.text + "\n"};
  std::string problem = checkConfig(input.text);
  if (!problem.empty()) return {1, "", problem + "\nConfiguration parsing error\n"};
  findInterface(s, args[1])->config = input.text;
  return {0, "", ""};
}

// A descriptor that takes what is written to it, with the read position at its start.
int memoryFile() {
  int fd = ::memfd_create("awg-output", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The configuration printer writes with stdio. Its output is collected while it
// runs, so that it reaches the caller as any tool's output does (after the log
// line, and replaced by a fault's output). The printer reads the state loaded
// for this invocation, under the lock held for it.
Outcome showconf(Args args, const State& s) {
  DeviceSource source(s);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  int out = memoryFile();
  int err = memoryFile();
  int savedOut = ::dup(1);
  int savedErr = ::dup(2);
  if (savedOut < 0 || savedErr < 0) throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
  ::dup2(out, 1);
  ::dup2(err, 2);
  int status = showconf_main(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  Outcome o{status, readAll(out), readAll(err)};
  ::close(out);
  ::close(err);
  return o;
}

Outcome act(const Args& args, const Input& input, State& s) {
  if (args.empty()) return {1, "", "Usage: awg <cmd> [<args>]\n"};
  if (args[0] == "setconf") {
    if (!isSetconf(args)) return {1, "", "Usage: awg setconf <interface> <configuration filename>\n"};
    return setconf(args, input, s);
  }
  if (args[0] == "showconf") return showconf(args, s);
  return {1, "", "Invalid subcommand: `" + args[0] + "'\n"};
}

}  // namespace

int main(int argc, char** argv) { return runTool({"awg", readConfig, act}, argc, argv); }

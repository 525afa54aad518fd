// /usr/bin/curl: answers a connectivity check through a tunnel interface from
// the simulated state alone. It never opens a socket.
#include "simmac/host.h"
#include "simmac/tool.h"

#include <string>
#include <vector>

using namespace simmac;

namespace {

using Args = std::vector<std::string>;

// The one command line the helper uses; positions 4 (interface) and 14 (URL) vary.
const Args expected = {"-4", "--noproxy", "*", "--interface", "", "--connect-timeout", "3", "--max-time", "4",
                       "--silent", "--output", "/dev/null", "--write-out", "%{http_code}", ""};

bool checkUrl(const std::string& url) {
  const std::string scheme = "https://";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (url.rfind(scheme, 0) != 0) return false;
  auto slash = url.find('/', scheme.size());
  return slash != std::string::npos && slash > scheme.size() && url.substr(slash) == "/generate_204";
}

bool boundTo(const State& s, const char* dest, const std::string& iface) {
  int n = findRoute(s, dest);
  // An empty gateway means the route leaves by the interface directly. The index is tested before
  // it is used.
  return n >= 0 && s.routes[static_cast<size_t>(n)].gateway.empty() && s.routes[static_cast<size_t>(n)].iface == iface;
}

Outcome act(const Args& args, const Input&, State& s) {
  // Equal sizes keep expected[n] in range, and the loop stops at the first mismatch.
  bool shape = args.size() == expected.size();
  for (size_t n = 0; shape && n < args.size(); ++n)
    shape = n == 4 || n == 14 ? !args[n].empty() : args[n] == expected[n];
  if (!shape || !checkUrl(args[14]))
    return {2, "", "curl: (2) simulated curl expects: -4 --noproxy * --interface IFACE --connect-timeout 3 "
                   "--max-time 4 --silent --output /dev/null --write-out %{http_code} https://HOST/generate_204\n"};
  const std::string& iface = args[4];
  const Interface* i = findInterface(s, iface);
  // The two /1 routes together cover all of IPv4 and are more specific than a default route, so
  // both must point at the tunnel.
  bool carries = i && i->up && i->config && servedByEngine(*i) && boundTo(s, "0.0.0.0/1", iface) &&
                 boundTo(s, "128.0.0.0/1", iface);
  // 28 is curl's exit code for a timeout, and 000 is what it writes for %{http_code} when no
  // response came.
  if (!carries) return {28, "000", ""};
  return {0, "204", ""};
}

}  // namespace

int main(int argc, char** argv) { return runTool({"curl", nullptr, act}, argc, argv); }

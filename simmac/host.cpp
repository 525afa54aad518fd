/*
 * Searches and edits the host state that a caller has loaded. The searches are linear, and the
 * finders return pointers into the state's own containers, so adding or erasing elements can leave
 * those pointers dangling. The next tunnel name and interface index are worked out from the
 * interfaces present, with no counter kept. Removing an interface ties the parts together: it
 * finds it, sends the messages built from it and its routes, then erases both.
 */
#include "simmac/host.h"

#include "simmac/messages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

namespace simmac {

Interface* findInterface(State& s, std::string_view name) {
  for (auto& i : s.interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

const Interface* findInterface(const State& s, std::string_view name) {
  for (const auto& i : s.interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

Service* findService(State& s, std::string_view name) {
  for (auto& v : s.services)
    if (v.name == name) return &v;
  return nullptr;
}

int findRoute(const State& s, std::string_view dest) {
  for (size_t n = 0; n < s.routes.size(); ++n)
    if (s.routes[n].dest == dest) return static_cast<int>(n);
  return -1;
}

const Route* lookupRoute(const State& s, const Addr& a) {
  const Route* best = nullptr;
  // Starts below zero so that a default route, of length 0, can still win. On equal lengths the
  // strict comparison keeps the earlier route.
  int bestLen = -1;
  for (const auto& r : s.routes) {
    auto p = parsePrefix(r.dest, a.family);
    if (p && p->len > bestLen && contains(*p, a)) {
      best = &r;
      bestLen = p->len;
    }
  }
  return best;
}

bool processAlive(int pid) {
  // EPERM still proves that the process exists. Zero and negative ids are refused first because
  // kill would address process groups with them.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  // /proc/PID/stat: "pid (comm) S ..."; the state follows the last ')'. Read
  // with plain system calls: a process reaped between the open and the read
  // fails the read (ESRCH), where std::ifstream would throw.
  std::string text;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[1024];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return false;
  auto paren = text.rfind(')');
  // The last ')' is used because the command name may itself contain one. The state letter stands
  // after one space: Z is a zombie, X is dead.
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

bool servedByEngine(const Interface& i) { return i.enginePid > 0 && processAlive(i.enginePid); }

// Numbers are compared as numbers and gaps are not refilled: utun2 and utun10 give utun11. A bare
// "utun" or a name like "utun1a" is ignored.
std::string nextTunnelName(const State& s) {
  long next = 0;
  for (const auto& i : s.interfaces) {
    if (i.name.rfind("utun", 0) != 0 || i.name.size() == 4) continue;
    std::string digits = i.name.substr(4);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    next = std::max(next, std::stol(digits) + 1);
  }
  return "utun" + std::to_string(next);
}

int nextInterfaceIndex(const State& s) {
  int next = 1;
  for (const auto& i : s.interfaces) next = std::max(next, i.index + 1);
  return next;
}

unsigned interfaceFlags(const Interface& i) {
  // LOOPBACK|RUNNING|MULTICAST; BROADCAST|SMART|RUNNING|SIMPLEX|MULTICAST; POINTOPOINT|MULTICAST.
  unsigned bits = i.kind == "loopback" ? 0x8048u : i.kind == "ethernet" ? 0x8862u : 0x8010u;
  // A tunnel that is up gets 0x8010 | 0x1 | 0x40 = 0x8051; one that is down keeps 0x8010.
  if (i.up) bits |= 0x1;
  if (i.up && i.kind == "tunnel") bits |= 0x40;
  return bits;
}

void removeInterface(State& s, std::string_view name) {
  const Interface* gone = findInterface(s, name);
  if (!gone) return;
  noteChanges(s);
  // The messages are built from the interface and its routes, so this has to come before the
  // erasing, which also ends the life of what `gone` points to.
  for (auto& m : detachMessages(*gone, s.routes)) send(std::move(m));
  std::erase_if(s.routes, [&](const Route& r) { return r.iface == name; });
  std::erase_if(s.interfaces, [&](const Interface& i) { return i.name == name; });
  changedQuietly(s);
}

std::string sourceAddress(const State& s, std::string_view iface, int family) {
  const Interface* i = findInterface(s, iface);
  if (!i) return "";
  if (family == AF_INET) return i->inet;
  // IPv6 addresses are stored as ADDR/LEN, so the length is cut off here; the IPv4 one is stored
  // without it.
  return i->inet6.empty() ? "" : i->inet6.front().substr(0, i->inet6.front().find('/'));
}

}  // namespace simmac

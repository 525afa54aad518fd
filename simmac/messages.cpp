#include "simmac/messages.h"

#include "simmac/addr.h"
#include "simmac/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace simmac {

using nlohmann::json;

namespace {

struct Bit {
  unsigned bit;
  const char* name;
};

// route(8)'s routeflags, ifnetflags and addrnames, as far as they are used here.
const Bit routeFlags[] = {{0x1, "UP"}, {0x2, "GATEWAY"}, {0x4, "HOST"}, {0x40, "DONE"}, {0x800, "STATIC"}};
const Bit interfaceFlagNames[] = {{0x1, "UP"},       {0x2, "BROADCAST"},  {0x4, "DEBUG"},   {0x8, "LOOPBACK"},
                                  {0x10, "PTP"},     {0x20, "b6"},        {0x40, "RUNNING"}, {0x80, "NOARP"},
                                  {0x100, "PPROMISC"}, {0x200, "ALLMULTI"}, {0x400, "OACTIVE"}, {0x800, "SIMPLEX"},
                                  {0x1000, "LINK0"}, {0x2000, "LINK1"},   {0x4000, "LINK2"}, {0x8000, "MULTICAST"}};
const Bit addressNames[] = {{0x1, "DST"}, {0x2, "GATEWAY"}, {0x4, "NETMASK"}, {0x10, "IFP"}, {0x20, "IFA"}, {0x80, "BRD"}};
constexpr unsigned DST = 0x1, GATEWAY = 0x2, NETMASK = 0x4, IFP = 0x10, IFA = 0x20, BRD = 0x80;

// bprintf: "<A,B>", nothing at all for no bits.
template <size_t N>
std::string bits(unsigned value, const Bit (&names)[N]) {
  std::string out;
  for (const auto& b : names)
    if (value & b.bit) out += (out.empty() ? "<" : ",") + std::string(b.name);
  return out.empty() ? out : out + ">";
}

// Sizes on the socket: the headers, and each sockaddr rounded up to 4 bytes.
constexpr int routeHeader = 92, addressHeader = 20, interfaceHeader = 112;
int roundUp(int n) { return n > 0 ? (n + 3) / 4 * 4 : 4; }
int sockaddrSize(int family) { return family == AF_INET ? 16 : 28; }
int linkSize(const std::string& name) { return roundUp(std::max(20, 8 + static_cast<int>(name.size()))); }
// A kernel mask keeps only its bytes up to the last one set.
int maskSize(int family, int len) { return roundUp(len == 0 ? 0 : (family == AF_INET ? 4 : 8) + (len + 7) / 8); }

int familyOf(const std::string& prefix) { return prefix.find(':') == std::string::npos ? AF_INET : AF_INET6; }

bool sameRoute(const Route& a, const Route& b) {
  return a.dest == b.dest && a.gateway == b.gateway && a.iface == b.iface && a.host == b.host;
}

enum class Change { add, remove, change };

RoutingMessage routeMessage(Change what, const Route& r, const Sender& from) {
  const char* type = what == Change::add      ? "RTM_ADD: Add Route"
                     : what == Change::remove ? "RTM_DELETE: Delete Route"
                                              : "RTM_CHANGE: Change Metrics or flags";
  int sender = r.dest == from.dest ? from.pid : 0;
  bool deleted = what == Change::remove;
  int family = familyOf(r.dest);
  auto p = parsePrefix(r.dest, family);
  if (!p) throw std::runtime_error("bad route in the state: " + r.dest);
  unsigned flags = (deleted ? 0 : 0x1) | (r.gateway.empty() ? 0 : 0x2) | (r.host ? 0x4 : 0) | 0x40 | 0x800;
  unsigned addrs = DST | GATEWAY | (r.host ? 0 : NETMASK);
  int length = routeHeader + sockaddrSize(family) + (r.gateway.empty() ? linkSize(r.iface) : sockaddrSize(family)) +
               (r.host ? 0 : maskSize(family, p->len));
  std::string text = std::string(type) + ": len " + std::to_string(length) + ", pid: " + std::to_string(sender) +
                     ", seq " + (sender ? "1" : "0") + ", errno 0, flags:" + bits(flags, routeFlags) +
                     "\nlocks:  inits: \nsockaddrs: " + bits(addrs, addressNames) + "\n " + routeName(p->addr) + " " +
                     (r.gateway.empty() ? r.iface : r.gateway);
  if (!r.host) text += " " + maskName(family, p->len);
  return {length, text + "\n"};
}

RoutingMessage interfaceMessage(const Interface& i, bool gone) {
  unsigned flags = interfaceFlags(i);
  if (gone) flags &= ~0x41u;  // down before it detaches
  RoutingMessage m{interfaceHeader,
                   "RTM_IFINFO: iface status change: len " + std::to_string(interfaceHeader) + ", if# " +
                       std::to_string(i.index) + ", flags:" + bits(flags, interfaceFlagNames) + "\n"};
  m.engine = i.enginePid;
  m.gone = gone;
  return m;
}

// One address of an interface and its netmask and broadcast or destination.
struct Address {
  Addr addr;
  int len = 0;
  std::optional<Addr> other;
  std::string key;  // tells two addresses apart
};

std::vector<Address> addressesOf(const Interface& i) {
  std::vector<Address> out;
  if (auto a = parseAddr(i.inet, AF_INET)) {
    Address x{*a, i.inetPrefix, std::nullopt, i.inet + "/" + std::to_string(i.inetPrefix) + ">" + i.inetDest};
    if (!i.inetDest.empty()) {
      x.other = parseAddr(i.inetDest, AF_INET);
    } else if (i.kind == "ethernet") {
      Addr broadcast = *a;
      Addr mask = maskOf(AF_INET, i.inetPrefix);
      for (size_t n = 0; n < 4; ++n) broadcast.bytes[n] = static_cast<unsigned char>(broadcast.bytes[n] | ~mask.bytes[n]);
      x.other = broadcast;
    }
    out.push_back(x);
  }
  for (const auto& six : i.inet6)
    if (auto p = parsePrefix(six, AF_INET6))
      if (auto a = parseAddr(six.substr(0, six.find('/')), AF_INET6)) out.push_back({*a, p->len, std::nullopt, six});
  return out;
}

RoutingMessage addressMessage(bool added, const Interface& i, const Address& a) {
  unsigned addrs = NETMASK | IFP | IFA | (a.other ? BRD : 0);
  int length = addressHeader + maskSize(a.addr.family, a.len) + linkSize(i.name) + sockaddrSize(a.addr.family) +
               (a.other ? sockaddrSize(a.addr.family) : 0);
  std::string text = std::string(added ? "RTM_NEWADDR: address being added to iface" : "RTM_DELADDR: address being removed from iface") +
                     ": len " + std::to_string(length) + ", metric 0, flags:<UP>\nsockaddrs: " + bits(addrs, addressNames) +
                     "\n " + maskName(a.addr.family, a.len) + " " + i.name + " " + formatAddr(a.addr);
  if (a.other) text += " " + formatAddr(*a.other);
  return {length, text + "\n"};
}

bool sameInterface(const Interface& a, const Interface& b) {
  return a.name == b.name && a.index == b.index && a.enginePid == b.enginePid;
}

const Interface* counterpart(const Interface& i, const std::vector<Interface>& in) {
  for (const auto& j : in)
    if (sameInterface(i, j)) return &j;
  return nullptr;
}

bool holds(const std::vector<Address>& list, const Address& a) {
  for (const auto& x : list)
    if (x.key == a.key) return true;
  return false;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write " + messagesPath());
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<RoutingMessage> routingMessages(const std::vector<Interface>& beforeInterfaces,
                                            const std::vector<Route>& beforeRoutes,
                                            const std::vector<Interface>& afterInterfaces,
                                            const std::vector<Route>& afterRoutes, const Sender& sender) {
  std::vector<RoutingMessage> out;
  // Most saves change a few routes of many: only the span between the common
  // head and the common tail is compared, by destination.
  size_t head = 0, beforeEnd = beforeRoutes.size(), afterEnd = afterRoutes.size();
  while (head < beforeEnd && head < afterEnd && sameRoute(beforeRoutes[head], afterRoutes[head])) ++head;
  while (beforeEnd > head && afterEnd > head && sameRoute(beforeRoutes[beforeEnd - 1], afterRoutes[afterEnd - 1]))
    --beforeEnd, --afterEnd;
  std::unordered_map<std::string_view, size_t> previous;
  for (size_t n = head; n < beforeEnd; ++n) previous.emplace(beforeRoutes[n].dest, n);
  std::vector<bool> kept(beforeEnd - head, false);
  std::vector<RoutingMessage> routesLater;
  for (size_t n = head; n < afterEnd; ++n) {
    const Route& r = afterRoutes[n];
    auto found = previous.find(r.dest);
    if (found == previous.end()) {
      routesLater.push_back(routeMessage(Change::add, r, sender));
      continue;
    }
    kept[found->second - head] = true;
    if (!sameRoute(beforeRoutes[found->second], r))
      routesLater.push_back(routeMessage(Change::change, r, sender));
  }
  for (size_t n = head; n < beforeEnd; ++n)
    if (!kept[n - head]) out.push_back(routeMessage(Change::remove, beforeRoutes[n], sender));

  for (const auto& i : beforeInterfaces) {
    const Interface* now = counterpart(i, afterInterfaces);
    std::vector<Address> after = now ? addressesOf(*now) : std::vector<Address>{};
    for (const auto& a : addressesOf(i))
      if (!holds(after, a)) out.push_back(addressMessage(false, i, a));
    if (!now) {
      out.push_back(interfaceMessage(i, true));
    } else if (i.up && !now->up) {
      out.push_back(interfaceMessage(*now, false));
    }
  }
  for (const auto& i : afterInterfaces) {
    const Interface* was = counterpart(i, beforeInterfaces);
    if (!was || (!was->up && i.up)) out.push_back(interfaceMessage(i, false));
    std::vector<Address> before = was ? addressesOf(*was) : std::vector<Address>{};
    for (const auto& a : addressesOf(i))
      if (!holds(before, a)) out.push_back(addressMessage(true, i, a));
  }
  out.insert(out.end(), routesLater.begin(), routesLater.end());
  return out;
}

std::string messagesPath() { return stateDir() + "/routing.jsonl"; }

void appendMessages(const std::vector<RoutingMessage>& messages) {
  if (messages.empty()) return;
  std::string lines;
  for (const auto& m : messages) {
    json j = {{"len", m.length}, {"text", m.text}};
    if (m.engine) j["engine"] = m.engine;
    if (m.gone) j["gone"] = true;
    lines += j.dump() + "\n";
  }
  int fd = ::open(messagesPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + messagesPath());
  writeAll(fd, lines);
  ::close(fd);
}

void clearMessages() {
  // Renamed into place, so a monitor still reading the old file finishes it first.
  std::string tmp = messagesPath() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + tmp);
  ::close(fd);
  if (::rename(tmp.c_str(), messagesPath().c_str()) != 0) fail("rename " + tmp);
}

std::string monitorBlock(const RoutingMessage& m, std::time_t when) {
  char date[64] = {};
  ::ctime_r(&when, date);  // "Wed Dec 16 15:00:00 2026\n"
  return "\ngot message of size " + std::to_string(m.length) + " on " + date + m.text;
}

MessageCursor messagesEnd() {
  MessageCursor c;
  c.fd = ::open(messagesPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (c.fd < 0) fail("open " + messagesPath());
  c.offset = ::lseek(c.fd, 0, SEEK_END);
  return c;
}

namespace {

[[noreturn]] void readerGone() {
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);
  ::_exit(141);
}

ino_t inodeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Everything readable now from fd at offset, appended to pending.
void readMore(int fd, long long& offset, std::string& pending) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

// Prints each whole line of pending and keeps the rest (a write still going on).
void printLines(std::string& pending, std::set<int>& engines) {
  size_t start = 0;
  for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
    RoutingMessage m;
    try {
      json j = json::parse(std::string_view(pending).substr(start, end - start));
      m = {j.at("len").get<int>(), j.at("text").get<std::string>(), j.value("engine", 0), j.value("gone", false)};
    } catch (const json::exception&) {
      continue;
    }
    if (m.engine && m.gone) engines.erase(m.engine);
    if (m.engine && !m.gone) engines.insert(m.engine);
    std::string block = monitorBlock(m, std::time(nullptr));
    for (std::string_view rest = block; !rest.empty();) {
      ssize_t n = ::write(1, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readerGone();
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  pending.erase(0, start);
}

}  // namespace

void followMessages(MessageCursor from, std::set<int> engines) {
  // Ended as route(8) is: by a signal, or by writing to a reader that is gone.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  const std::string path = messagesPath();
  int fd = from.fd;
  long long offset = from.offset;
  std::string pending;
  for (;;) {
    readMore(fd, offset, pending);
    printLines(pending, engines);
    // A reset puts a new file in place: the old one is finished, then the new one read from its start.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_ino != inodeOf(fd)) {
      int next = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (next >= 0) {
        readMore(fd, offset, pending);
        printLines(pending, engines);
        ::close(fd);
        fd = next;
        offset = 0;
        pending.clear();
        continue;
      }
    }
    // The kernel notices a dead engine's tunnel at once; the tools only at their next run.
    bool dead = false;
    for (int pid : engines) dead = dead || !processAlive(pid);
    if (dead) {
      HostLock lock = lockHost();
      saveState(loadState());
      std::erase_if(engines, [](int pid) { return !processAlive(pid); });
      continue;
    }
    pollfd out{1, 0, 0};
    if (::poll(&out, 1, 25) > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL))) readerGone();
  }
}

}  // namespace simmac

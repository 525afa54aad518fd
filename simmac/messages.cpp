/*
 * Works out which routing messages a change of state calls for, queues them and writes them out as
 * JSON lines. noteChanges compares the state with the snapshot in `said`, queues what
 * routingMessages finds and moves the snapshot on; send and changedQuietly touch just the queue
 * and just the snapshot. takeMessages empties the queue, and appendMessages puts what it is handed
 * at the end of the file. startMessages has to come first in a hold, because it replaces both
 * snapshot and queue.
 */
#include "simmac/messages.h"

#include "simmac/addr.h"
#include "simmac/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace simmac {

using nlohmann::json;

namespace {

// The source address is left out, so a route whose source alone differs counts as unchanged and
// makes no message.
bool sameRoute(const Route& a, const Route& b) {
  return a.dest == b.dest && a.gateway == b.gateway && a.iface == b.iface && a.host == b.host;
}

// A name that comes back with another index or engine is a different interface: the old one is
// reported gone and the new one as new.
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
  // One write may take only part of the text, so the view shrinks by what was written until
  // nothing is left.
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
                                            const std::vector<Route>& afterRoutes) {
  std::vector<RoutingMessage> out;
  // Most saves change a few routes of many: only the span between the common
  // head and the common tail is compared, by destination.
  size_t head = 0, beforeEnd = beforeRoutes.size(), afterEnd = afterRoutes.size();
  while (head < beforeEnd && head < afterEnd && sameRoute(beforeRoutes[head], afterRoutes[head])) ++head;
  // The tail stops at head so the two spans cannot overlap. From A B C to A X C, head is 1 and
  // both ends are 2, which leaves B against X.
  while (beforeEnd > head && afterEnd > head && sameRoute(beforeRoutes[beforeEnd - 1], afterRoutes[afterEnd - 1]))
    --beforeEnd, --afterEnd;
  std::unordered_map<std::string_view, size_t> previous;
  // The keys are views into beforeRoutes, which outlives the map. For a repeated destination
  // emplace keeps the first index, so a later duplicate is not marked kept and is reported as
  // deleted.
  for (size_t n = head; n < beforeEnd; ++n) previous.emplace(beforeRoutes[n].dest, n);
  std::vector<bool> kept(beforeEnd - head, false);
  // Additions and changes wait here until the interfaces and addresses they may rely on have been
  // announced.
  std::vector<RoutingMessage> routesLater;
  for (size_t n = head; n < afterEnd; ++n) {
    const Route& r = afterRoutes[n];
    auto found = previous.find(r.dest);
    if (found == previous.end()) {
      routesLater.push_back(routeMessage(RouteEvent::add, r));
      continue;
    }
    // `kept` starts at head: with head 3, route 5 is kept[2].
    kept[found->second - head] = true;
    if (!sameRoute(beforeRoutes[found->second], r))
      routesLater.push_back(routeMessage(RouteEvent::change, r));
  }
  for (size_t n = head; n < beforeEnd; ++n)
    if (!kept[n - head]) out.push_back(routeMessage(RouteEvent::remove, beforeRoutes[n]));

  for (const auto& i : beforeInterfaces) {
    const Interface* now = counterpart(i, afterInterfaces);
    // An interface that is gone has no addresses afterwards, so each one it had is reported
    // removed before the interface itself.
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
    // A new interface is announced even when it is down; a known one only when it comes up.
    if (!was || (!was->up && i.up)) out.push_back(interfaceMessage(i, false));
    std::vector<Address> before = was ? addressesOf(*was) : std::vector<Address>{};
    for (const auto& a : addressesOf(i))
      if (!holds(before, a)) out.push_back(addressMessage(true, i, a));
  }
  out.insert(out.end(), routesLater.begin(), routesLater.end());
  return out;
}

namespace {

// What was last said of the interfaces and routes, under which hold of the
// lock, and what waits to be written.
struct Said {
  long hold = 0;
  std::vector<Interface> interfaces;
  std::vector<Route> routes;
  std::vector<RoutingMessage> queued;
};
Said said;

}  // namespace

void startMessages(long hold, const State& s) { said = {hold, s.interfaces, s.routes, {}}; }

// Hold 0 means no hold: `said` begins with it, so without the first test 0 would pass as started.
bool messagesStartedIn(long hold) { return hold != 0 && said.hold == hold; }

// Moving the snapshot on at the end means a second call with the same state queues nothing.
void noteChanges(const State& s) {
  auto found = routingMessages(said.interfaces, said.routes, s.interfaces, s.routes);
  said.queued.insert(said.queued.end(), found.begin(), found.end());
  changedQuietly(s);
}

void changedQuietly(const State& s) {
  said.interfaces = s.interfaces;
  said.routes = s.routes;
}

void send(RoutingMessage m) { said.queued.push_back(std::move(m)); }

std::vector<RoutingMessage> takeMessages(const State& s) {
  noteChanges(s);
  return std::exchange(said.queued, {});
}

std::string messagesPath() { return stateDir() + "/routing.jsonl"; }

void appendMessages(const std::vector<RoutingMessage>& messages) {
  if (messages.empty()) return;
  std::string lines;
  for (const auto& m : messages) {
    json j = {{"len", m.length}, {"text", m.text}};
    // Left out when zero or false; printLines reads a missing field as just that. dump() escapes
    // the newlines in the text, so a message stays on one line.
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
  // The new file has another inode, which is how followMessages notices the change.
  if (::rename(tmp.c_str(), messagesPath().c_str()) != 0) fail("rename " + tmp);
}

std::string monitorBlock(const RoutingMessage& m, std::time_t when) {
  char date[64] = {};
  ::ctime_r(&when, date);  // "Wed Dec 16 15:00:00 2026\n"
  // ctime_r ends the date with a newline, so the text starts on its own line.
  return "\ngot message of size " + std::to_string(m.length) + " on " + date + m.text;
}

MessageCursor messagesEnd() {
  MessageCursor c;
  // Created if missing, so a monitor can start before the first message. The caller takes over the
  // descriptor.
  c.fd = ::open(messagesPath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (c.fd < 0) fail("open " + messagesPath());
  c.offset = ::lseek(c.fd, 0, SEEK_END);
  return c;
}

}  // namespace simmac

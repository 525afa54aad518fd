#include "session/network_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "build_config.h"
#include "core/deadline.h"
#include "recovery/dns_servers.h"
#include "recovery/route_lookup.h"
#include "session/dns.h"
#include "session/routes.h"
#include "system/platform.h"

namespace varnok {
namespace {

ip::Address destinationOf(const RouteName& route) {
  if (route.kind == "-host") return ip::parseAddress(route.destination).value_or(ip::Address{});
  auto prefix = ip::parseCidr(route.destination);
  return prefix ? prefix->address : ip::Address{};
}

// An address as route(8) prints it with -n: 0.0.0.0 as "default".
std::optional<ip::Address> printedAddress(std::string_view text) {
  if (text == "default") return ip::Address{};
  return ip::parseAddress(text);
}

// The interface an IFP names: "en0:a.b.c.d.e.f", or "en0" alone.
std::string_view interfaceOf(std::string_view ifp) { return ifp.substr(0, ifp.find(':')); }

// What the watch acts on: whatever adds, deletes or changes a route, an
// address or an interface. Queries (every "route get", the watch's own among
// them), misses, redirects and multicast memberships change none of that.
bool changesTheNetwork(const RoutingMessage& message) {
  static const char* const acted[] = {"RTM_ADD", "RTM_DELETE", "RTM_CHANGE", "RTM_NEWADDR", "RTM_DELADDR", "RTM_IFINFO"};
  return std::find(std::begin(acted), std::end(acted), message.type) != std::end(acted);
}

}  // namespace

NetworkWatch::NetworkWatch(Journal& journal, Setup setup)
    : journal_(journal),
      target_(setup.through),
      servers_(std::move(setup.servers)),
      given_(std::move(setup.services)),
      serviceTick_(setup.serviceTick) {
  // Made once at its size: grown route by route, 2000 of them would for a
  // moment be held one and a half times.
  routes_.reserve(setup.routes.size());
  const std::uint32_t through = wayOf(setup.through);
  for (auto& route : setup.routes) {
    Led led;
    led.destination = destinationOf(route);
    led.route = std::move(route);
    led.through = through;
    routes_.push_back(std::move(led));
  }
  for (const auto& [service, before] : given_) settled_.insert(service);
  nextTick_ = Clock::now() + serviceTick_;
  startMonitor();
}

NetworkWatch::~NetworkWatch() { stopMonitor(); }

std::uint32_t NetworkWatch::wayOf(const DefaultRoute& way) {
  auto known = std::find(ways_.begin(), ways_.end(), way);
  if (known != ways_.end()) return static_cast<std::uint32_t>(known - ways_.begin());
  ways_.push_back(way);
  if (std::find(gateways_.begin(), gateways_.end(), way.gateway) == gateways_.end()) gateways_.push_back(way.gateway);
  return static_cast<std::uint32_t>(ways_.size() - 1);
}

void NetworkWatch::startMonitor() {
  if (monitorStarts_ >= cfg::monitorStarts) return;
  ++monitorStarts_;
  Fd readEnd, writeEnd;
  auto devNull = platform::openCloexec(cfg::devNull, O_WRONLY);
  if (devNull.error || platform::makePipe(readEnd, writeEnd) || platform::setNonBlocking(readEnd.get())) return;
  platform::SpawnRequest request;
  request.path = cfg::routeTool;
  request.argv = {cfg::routeTool, "-n", "monitor"};
  request.env.assign(std::begin(cfg::toolEnvironment), std::end(cfg::toolEnvironment));
  request.stdinPath = cfg::devNull;
  request.stdoutFd = writeEnd.get();
  request.stderrFd = devNull.value.get();
  const Admission record = journal_.admitTool();
  request.admit = [&](pid_t pid) -> Error {
    if (Error error = record(pid)) return error;
    monitor_ = identify(pid).value;
    return {};
  };
  if (platform::spawn(request).error) {
    monitor_ = {};
    return;  // the default route is read every few seconds instead
  }
  monitorOut_ = std::move(readEnd);
  reader_ = MonitorReader();
  // What it did not see may have taken routes away: all of them are looked at
  // once it has started.
  suspectAll();
  const auto now = Clock::now();
  if (!firstMessage_) firstMessage_ = now;
  lastMessage_ = now;
}

void NetworkWatch::stopMonitor() {
  monitorOut_.reset();
  (void)stop(monitor_);
  monitor_ = {};
}

void NetworkWatch::readMonitor() {
  if (!monitorOut_) return;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(monitorOut_.get(), chunk, sizeof chunk);
    if (n > 0) {
      reader_.feed(std::string_view(chunk, static_cast<std::size_t>(n)),
                   [this](const RoutingMessage& message) { onMessage(message); });
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // It ended: whatever happened since is unknown. A new one is started at
    // the next tick, and meanwhile the default route is read then.
    stopMonitor();
    suspectAll();
    nextTick_ = std::min(nextTick_, Clock::now() + serviceTick_);
    return;
  }
}

void NetworkWatch::onMessage(const RoutingMessage& message) {
  // A refused request changed nothing.
  if (!changesTheNetwork(message) || message.error != 0) return;
  const auto now = Clock::now();
  if (!firstMessage_) firstMessage_ = now;
  lastMessage_ = now;
  if (message.type == "RTM_DELETE") {
    // A route of that destination went: it may have been the session's. A
    // deletion that names none could have been any.
    auto printed = message.address("DST");
    auto gone = printed ? printedAddress(*printed) : std::nullopt;
    for (Led& led : routes_) {
      if (!gone || led.destination == *gone) led.existence = Existence::unknown;
    }
  } else if (message.type == "RTM_NEWADDR" || message.type == "RTM_DELADDR") {
    // An interface that goes loses its addresses first. Its routes keep the
    // source address they were given until they are led anew; an IPv6
    // address is no source of theirs.
    auto ifp = message.address("IFP");
    auto ifa = message.address("IFA");
    const bool ipv6 = ifa && ifa->find(':') != std::string_view::npos;
    for (Led& led : routes_) {
      if (ifp && ways_[led.through].iface != interfaceOf(*ifp)) continue;
      if (message.type == "RTM_DELADDR" && led.existence == Existence::known) led.existence = Existence::suspect;
      if (!ipv6) led.renew = true;
    }
  } else if (message.type == "RTM_IFINFO") {
    suspectAll();  // it names its interface by number alone
  }
}

void NetworkWatch::suspectAll() {
  for (Led& led : routes_) {
    if (led.existence == Existence::known) led.existence = Existence::suspect;
  }
}

std::optional<NetworkWatch::Clock::time_point> NetworkWatch::settledAt() const {
  if (!firstMessage_) return std::nullopt;
  return std::min(*lastMessage_ + cfg::routeQuiet, *firstMessage_ + cfg::routeQuietAtMost);
}

int NetworkWatch::msUntilDue() const {
  Clock::time_point due = nextTick_;
  if (auto settled = settledAt()) due = std::min(due, *settled);
  if (unfinished_) due = std::min(due, retryAt_);
  return msUntil(due);
}

bool NetworkWatch::actIfDue(const std::function<bool()>& interrupted) {
  const auto now = Clock::now();
  bool look = false;
  if (auto settled = settledAt(); settled && now >= *settled) {
    firstMessage_.reset();
    lastMessage_.reset();
    look = true;
  }
  const bool tick = now >= nextTick_;
  if (tick && !monitorOut_) {
    startMonitor();  // what it missed meanwhile is unknown: every route is suspect until looked at
    look = true;
  }
  if (unfinished_ && now >= retryAt_) look = true;
  if (look && !followDefaultRoute(interrupted)) return false;
  if (tick) {
    giveNewServicesDns();
    nextTick_ = Clock::now() + serviceTick_;
  }
  return true;
}

// Each interface whose routes may have gone with it: one of them, looked up in
// its own words, tells for all (an interface takes every route on it along).
// The endpoint's host route is the one asked when it is among them: a change
// of it where it is missing would re-point a half of the tunnel instead.
bool NetworkWatch::settleSuspects() {
  std::map<std::string, std::vector<std::size_t>> suspects;
  for (std::size_t n = 0; n < routes_.size(); ++n) {
    if (routes_[n].existence == Existence::suspect) suspects[ways_[routes_[n].through].iface].push_back(n);
  }
  std::vector<std::size_t> disowned;
  for (auto& [iface, members] : suspects) {
    std::size_t sample = members.front();
    for (std::size_t n : members) {
      if (routes_[n].route.kind == "-host") sample = n;
    }
    Existence now = Existence::unknown;
    switch (lookupRoute(routes_[sample].route, gateways_, journal_.admitTool())) {
      case RouteFound::asLeft: now = Existence::known; break;
      case RouteFound::gone: break;
      case RouteFound::changed:
        // Someone else's route has its place; the rest are added again.
        if (journal_.disown(routes_[sample].route)) return false;
        disowned.push_back(sample);
        break;
      case RouteFound::unknown:
        unfinished_ = true;  // asked again at the next look
        continue;
    }
    for (std::size_t n : members) routes_[n].existence = now;
  }
  std::sort(disowned.rbegin(), disowned.rend());
  for (std::size_t n : disowned) routes_.erase(routes_.begin() + static_cast<std::ptrdiff_t>(n));
  return true;
}

bool NetworkWatch::followDefaultRoute(const std::function<bool()>& interrupted) {
  // No default route (or no answer): nothing is led anywhere until one is
  // back, and routes may have gone with whatever went.
  auto now = queryDefaultRoute(journal_.admitTool());
  if (!now || !monitorOut_) suspectAll();  // without a monitor, nothing is known to be there
  if (!now) return true;
  target_ = *now;
  (void)wayOf(target_);  // a route found through it is the session's from now on
  unfinished_ = false;
  if (!settleSuspects()) return false;
  for (std::size_t n = 0; n < routes_.size();) {
    Led& led = routes_[n];
    if ((led.existence == Existence::known && ways_[led.through] == target_ && !led.renew) ||
        led.existence == Existence::suspect) {
      ++n;
      continue;
    }
    // What arrived meanwhile may tell of a route that went, before it is changed.
    readMonitor();
    if (interrupted()) {
      unfinished_ = true;
      break;
    }
    if (led.existence == Existence::suspect) {
      ++n;
      continue;
    }
    switch (repointRoute(journal_, led.route, target_.gateway, led.existence == Existence::known, gateways_)) {
      case Repoint::done:
        led.through = wayOf(target_);
        led.existence = Existence::known;
        led.renew = false;
        ++n;
        break;
      case Repoint::refused:
        // Tried again at the next change, or soon; added first then, as it
        // may be what was not there.
        led.existence = Existence::unknown;
        unfinished_ = true;
        ++n;
        break;
      case Repoint::notOurs: routes_.erase(routes_.begin() + static_cast<std::ptrdiff_t>(n)); break;
      case Repoint::journalFailed: return false;
    }
  }
  for (const Led& led : routes_) {
    if (led.existence == Existence::suspect) unfinished_ = true;
  }
  if (unfinished_) retryAt_ = Clock::now() + cfg::repointRetry;
  return true;
}

// A service that appears or is enabled gets the servers. One that appears
// holding exactly them got them from the session: a copy of a service
// (recorded as having had none) or a service renamed (recorded with what the
// service of the old name had, which can no longer be found).
void NetworkWatch::giveNewServicesDns() {
  auto listed = listAllServices(journal_.admitTool());
  if (listed.error) return;
  std::vector<std::string> vanished;
  for (const auto& [service, before] : given_) {
    if (std::find(listed.value.all.begin(), listed.value.all.end(), service) == listed.value.all.end()) {
      vanished.push_back(service);
    }
  }
  for (const auto& service : listed.value.enabled) {
    if (settled_.count(service)) continue;
    auto before = readServers(service, journal_.admitTool());
    Error error = before.error;
    if (!error) {
      std::optional<std::string> renamedFrom;
      if (sameServers(before.value, servers_) && !given_.count(service)) {
        before.value = {"Empty"};
        if (vanished.size() == 1) {
          renamedFrom = vanished.front();
          before.value = given_[vanished.front()];
          vanished.clear();
        }
      }
      error = recordServiceDns(journal_, service, before.value, servers_);
      if (!error) {
        given_.emplace(service, before.value);
        if (renamedFrom) noteRename(*renamedFrom, service);
        error = setServers(service, servers_, journal_.admitTool());
      }
    }
    // A service whose change failed is tried again at the next reads; its
    // earlier record stays in the journal, so that the undo, newest first,
    // still ends with what it had before the session.
    if (!error || ++serviceTries_[service] >= cfg::serviceDnsTries) settled_.insert(service);
  }
}

// The service of the old name can no longer be found: its record is answered
// for by the new name's. Not written, the old one's undo reports it missing.
void NetworkWatch::noteRename(const std::string& from, const std::string& to) {
  JournalEntry renamed;
  renamed.step = Step::dnsRenamed;
  renamed.path = from;
  renamed.name = to;
  if (!journal_.append(renamed)) given_.erase(from);
}

}  // namespace varnok

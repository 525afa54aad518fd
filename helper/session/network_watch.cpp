#include "session/network_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "build_config.h"
#include "recovery/dns_servers.h"
#include "session/dns.h"
#include "session/routes.h"
#include "system/platform.h"

namespace varnok {
namespace {

int msUntil(NetworkWatch::Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - NetworkWatch::Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

}  // namespace

NetworkWatch::NetworkWatch(Journal& journal, Setup setup)
    : journal_(journal),
      target_(setup.through),
      servers_(std::move(setup.servers)),
      services_(setup.services.begin(), setup.services.end()) {
  for (auto& route : setup.routes) routes_.push_back({std::move(route), setup.through});
  nextTick_ = Clock::now() + cfg::networkTick;
  startMonitor();
}

NetworkWatch::~NetworkWatch() { stopMonitor(); }

void NetworkWatch::startMonitor() {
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
}

void NetworkWatch::stopMonitor() {
  monitorOut_.reset();
  (void)stop(monitor_);
  monitor_ = {};
}

void NetworkWatch::readMonitor() {
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(monitorOut_.get(), chunk, sizeof chunk);
    if (n > 0) {
      // What changed does not matter: the default route is read once they settle.
      const auto now = Clock::now();
      if (!firstMessage_) firstMessage_ = now;
      lastMessage_ = now;
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    stopMonitor();  // it ended: from now on the default route is read every few seconds
    nextTick_ = std::min(nextTick_, Clock::now() + cfg::networkTick);
    return;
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

void NetworkWatch::actIfDue(const std::function<bool()>& interrupted) {
  const auto now = Clock::now();
  bool look = false;
  if (auto settled = settledAt(); settled && now >= *settled) {
    firstMessage_.reset();
    lastMessage_.reset();
    look = true;
  }
  const bool tick = now >= nextTick_;
  if (tick && !monitorOut_) look = true;
  if (unfinished_ && now >= retryAt_) look = true;
  if (look) followDefaultRoute(interrupted);
  if (tick) {
    giveNewServicesDns();
    nextTick_ = Clock::now() + cfg::networkTick;
  }
}

void NetworkWatch::followDefaultRoute(const std::function<bool()>& interrupted) {
  // No default route (or no answer): nothing changes until one is back, and
  // then only when it leads elsewhere.
  auto now = queryDefaultRoute(journal_.admitTool());
  if (!now) return;
  target_ = *now;
  unfinished_ = false;
  for (Led& led : routes_) {
    if (led.through == target_) continue;
    if (interrupted()) {
      unfinished_ = true;
      break;
    }
    if (repointRoute(journal_, led.route, target_.gateway, led.through.iface != target_.iface)) {
      unfinished_ = true;  // refused: tried again at the next change, or soon
    } else {
      led.through = target_;
    }
  }
  if (unfinished_) retryAt_ = Clock::now() + cfg::repointRetry;
}

void NetworkWatch::giveNewServicesDns() {
  auto listed = listServices(false, journal_.admitTool());
  if (listed.error) return;
  for (const auto& service : listed.value) {
    if (services_.count(service)) continue;
    // A service whose change failed is tried again at the next reads; its
    // earlier record stays in the journal, so that the undo, newest first,
    // still ends with what it had before the session.
    if (!setServiceDns(journal_, service, servers_) || ++serviceTries_[service] >= cfg::serviceDnsTries) {
      services_.insert(service);
    }
  }
}

}  // namespace varnok

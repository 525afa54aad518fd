// The session's spine: the connect sequence, one call per step, each failure
// one line naming the code the client receives and when, each undo registered
// right after its acquisition succeeded.
#include "serve.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <cerrno>

#include "build_config.h"
#include "channel/peer_check.h"
#include "channel/request.h"
#include "core/wipe.h"
#include "recovery/recover.h"
#include "session/dns.h"
#include "session/endpoint.h"
#include "session/engine.h"
#include "session/finish.h"
#include "session/interface_config.h"
#include "session/kill_switch.h"
#include "session/network_watch.h"
#include "session/probe.h"
#include "session/reachability.h"
#include "session/routes.h"
#include "session/runtime_dir.h"
#include "system/platform.h"
#include "system/root_file.h"
#include "validation/profile.h"
#include "validation/routing.h"

namespace varnok {
namespace {

namespace state = wire::state;
namespace code = wire::code;

Result<Request> readRequest(LineReader& reader) {
  auto line = reader.readLine(Deadline::in(cfg::requestTimeout));
  if (line.error || line.value.size() > maxRequestLine) {
    wipe(line.value);
    return {{}, fixedError("REQUEST")};
  }
  auto request = decodeRequest(line.value);
  wipe(line.value);
  return request;
}

enum class Ending { disconnect, engineExited, journalFailed };

bool engineExited(Session& s) {
  auto status = platform::pollChild(s.engine.pid);
  return !status.error && status.value != -1;  // collected: the undo finds it gone
}

// A disconnect command or a stop signal is waiting (read without blocking).
bool disconnectPending(Session& s) {
  pollfd fds[2] = {{s.conn, POLLIN, 0}, {s.stop.pollFd(), POLLIN, 0}};
  if (::poll(fds, 2, 0) > 0) {
    if (fds[1].revents != 0) return true;
    if (fds[0].revents != 0) s.reader.fill();
  }
  return s.reader.lineOrEndReady();
}

// Waits for the disconnect command (a line, the end of the stream or a read
// error, bytes already buffered included), a queued termination signal, or,
// while the tunnel is up, the engine's exit; meanwhile the tunnel follows the
// network (`watch`) and the kill switch is kept in force (what the app is told
// of it carries the session's `state`).
Ending awaitStop(Session& s, NetworkWatch* watch, KillSwitch* killSwitch, std::string_view state) {
  Result<Fd> engineWatch;
  if (watch) engineWatch = platform::watchChildExit(s.engine.pid);
  const auto interrupted = [&s] { return disconnectPending(s); };
  for (;;) {
    if (s.reader.lineOrEndReady()) return Ending::disconnect;
    pollfd fds[4] = {{s.conn, POLLIN, 0},
                     {s.stop.pollFd(), POLLIN, 0},
                     {watch && !engineWatch.error ? engineWatch.value.get() : -1, POLLIN, 0},
                     {watch ? watch->pollFd() : -1, POLLIN, 0}};
    int timeoutMs = 60000;
    if (watch) timeoutMs = watch->msUntilDue();
    // Without an exit notification the engine is looked at twice a second.
    if (watch && engineWatch.error) timeoutMs = std::min(timeoutMs, 500);
    if (killSwitch) timeoutMs = std::min(timeoutMs, killSwitch->msUntilDue());
    if (::poll(fds, 4, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return Ending::disconnect;  // a wait that cannot wait ends the session rather than hang it
    }
    if (fds[1].revents != 0) return Ending::disconnect;
    if (watch && (fds[2].revents != 0 || engineWatch.error) && engineExited(s)) return Ending::engineExited;
    if (fds[0].revents != 0) s.reader.fill();
    if (s.reader.lineOrEndReady()) return Ending::disconnect;
    if (watch) {
      if (fds[3].revents != 0) watch->readMonitor();
      if (!watch->actIfDue(interrupted)) return Ending::journalFailed;
    }
    if (killSwitch) {
      switch (killSwitch->checkIfDue()) {
        case KillSwitch::Change::none: break;
        case KillSwitch::Change::lost: s.send(state, code::killSwitchOff); break;
        case KillSwitch::Change::back: s.send(state, code::killSwitchOn); break;
      }
    }
  }
}

// The tunnel is lost under a kill switch: nothing but loopback, DHCP and
// neighbour discovery leaves from now until the app disconnects; the rest of
// the session is undone at once, and the app is told.
Outcome keepBlocked(Session& s, KillSwitch& killSwitch) {
  (void)killSwitch.block();  // the tunnel's rules are harmless without a tunnel: the block is what counts
  // Whatever of this fails is undone once more at the disconnect.
  (void)undoAllButKillSwitch(s);
  s.send(state::blocked, code::tunnelLost);
  (void)awaitStop(s, nullptr, &killSwitch, state::blocked);
  return disconnected();
}

// A journal left by a session that died is undone before anything else: the
// steps after this may depend on the DNS that it changed. When that fails,
// nothing new starts on top of a state nobody knows; every later start tries
// again, until an undo that failed at three starts in a row is given up.
bool recoverEarlierSession(Session& s) {
  RecoverOptions options;
  options.start = true;
  options.started = [&s] { s.send(state::disconnecting, code::cleanupStarted); };
  const Recovery recovery = recover(s.journal, options);
  return recovery == Recovery::nothing || recovery == Recovery::undone;
}

// Opens the session lock file (the lock is taken later) and forks the watchdog
// on it, before anything of the request exists in this process.
void prepareLock(LockFile& lock) {
  // Its contents do not matter, only who can open it: one that others can
  // write to is made private like one they can read.
  auto opened = openRootFile(cfg::sessionLock, O_RDWR | O_CREAT, 0600, false);
  if ((lock.error = opened.error)) return;
  lock.fd = std::move(opened.value);
  // Nobody else may even open it (and hold its lock), whatever mode an
  // earlier installation left it with.
  if ((lock.error = keepPrivate(lock.fd.get()))) return;
  lock.error = lock.watchdog.start(lock.fd.get());
}

Outcome connectSequence(Session& s, const std::string& token) {
  s.writer.write(encodeGreeting(token));
  prepareLock(s.lock);  // before a byte of the request is read

  auto request = readRequest(s.reader);
  if (request.error) return failAtExit(code::requestReadFailed, request.error);
  auto direct = parseDirectRoutes(request.value.Routing.Mode, request.value.Routing.DirectIPv4);
  // Checked, the list lives on in `direct` alone.
  std::vector<std::string>().swap(request.value.Routing.DirectIPv4);
  if (direct.error) return failAtExit(code::requestReadFailed, direct.error);
  auto parsed = parseProfile(request.value.Profile);
  wipe(request.value.Profile);
  if (parsed.error) return failNow(code::invalidProfile, parsed.error);
  profile& p = parsed.value;
  s.send(state::preparing, code::profileValidated);

  if (s.lock.error) return failAtExit(code::lockStorageFailed, s.lock.error);
  s.teardown.add([&s] { s.lock.fd.reset(); });
  if (::flock(s.lock.fd.get(), LOCK_EX | LOCK_NB) != 0) return failNow(code::alreadyConnected, fixedError("LOCK"));
  s.lock.watchdog.arm();
  s.teardown.add([&s] { ::flock(s.lock.fd.get(), LOCK_UN); });
  // Before the unlock: a watchdog that found the lock free again would replay.
  s.teardown.add([&s] { s.lock.watchdog.dismiss(); });

  auto journal = Journal::open(cfg::sessionJournal);
  if (journal.error) return failAtExit(code::lockStorageFailed, journal.error);
  s.journal = std::move(journal.value);
  s.admit = s.journal.admitTool();
  if (!recoverEarlierSession(s)) return failNow(code::cleanupFailed, fixedError("CLEANUP_FAILED"));
  registerUndo(s);

  // Subscribed before the runtime directory exists, and unsubscribed only
  // after the last message (by the caller): a stop signal can never leave the
  // directory behind or silence the report of a failure.
  if (auto error = s.stop.subscribe()) return failAtExit(code::runtimeStorageFailed, error);
  auto dir = makeRuntimeDir(cfg::runtimeParent, &s.journal);
  if (dir.error) return failAtExit(code::runtimeStorageFailed, dir.error);

  const HostPort hostPort = splitHostPort(p.endpoint);
  if (request.value.Probe && !isLoopbackLiteral(hostPort.host)) {
    return failNow(code::invalidProfile, fixedError("INVALID_PROBE"));
  }
  auto addresses = resolveHost(hostPort.host);
  if (addresses.error) return failNow(code::tunnelStartFailed, addresses.error);
  const auto endpoint = firstIpv4(addresses.value);
  if (!endpoint) return failAtExit(code::endpointIpv4Unavailable, fixedError("ENDPOINT_IPV4"));
  SecretString rewritten = rewriteEndpoint(p.config, *endpoint + ":" + plainPort(hostPort.port));
  wipe(p.config);
  p.config = std::move(rewritten);

  const auto defaultRoute = queryDefaultRoute(s.admit);
  if (!defaultRoute) return failNow(code::tunnelStartFailed, fixedError("NO_GATEWAY"));
  const std::string& gateway = defaultRoute->gateway;

  const std::string nameFile = dir.value + "/interface";
  s.send(state::preparing, code::engineStarting);
  auto engine = startEngine(nameFile, s.journal);
  if (engine.error) return failAtExit(code::engineExecFailed, engine.error);
  s.engine = engine.value;

  auto found = awaitInterfaceName(nameFile);
  if (found.error) return failNow(code::engineTunFailed, found.error);
  const std::string& iface = found.value;
  s.send(state::preparing, code::interfaceCreated);
  JournalEntry named;
  named.step = Step::interface;
  named.name = iface;
  (void)s.journal.append(named);  // for a reader; nothing to undo

  armUndo(s);
  const std::vector<std::string> servers = profileServers(p.dns);
  // Before anything is routed into the tunnel or past it.
  std::optional<KillSwitch> killSwitch;
  if (request.value.KillSwitch && !request.value.Probe) {
    KillSwitchPlan plan;
    plan.iface = iface;
    plan.endpoint = *endpoint;
    plan.port = plainPort(hostPort.port);
    plan.servers = servers;
    plan.direct = direct.value;
    plan.allowLan = request.value.AllowLan;
    killSwitch.emplace(s.journal, std::move(plan));
    if (auto error = killSwitch->arm()) return failAfterUndo(code::tunnelStartFailed, error);
    s.send(state::preparing, code::killSwitchOn);
  }
  if (auto error = loadEngineConfig(iface, p, s.admit)) return failAfterUndo(code::tunnelStartFailed, error);
  if (auto error = addressInterface(iface, p, s.admit)) return failAfterUndo(code::tunnelStartFailed, error);
  s.send(state::preparing, code::engineConfigured);

  if (auto error = addDirectRoutes(s.journal, direct.value, gateway)) {
    return failAfterUndo(code::tunnelStartFailed, error);
  }
  if (request.value.Probe) {
    if (auto error = verifyProbe(iface, p, direct.value, gateway, s.admit)) {
      return failAfterUndo(code::tunnelStartFailed, error);
    }
    return tested();
  }

  s.send(state::preparing, code::routesConfiguring);
  if (auto error = addTunnelRoutes(s.journal, *endpoint, gateway, iface)) {
    return failAfterUndo(code::tunnelStartFailed, error);
  }
  s.send(state::preparing, code::routesApplied);
  std::map<std::string, std::vector<std::string>> services;
  if (auto error = applyDns(s.journal, servers, services)) return failAfterUndo(code::tunnelStartFailed, error);
  s.send(state::preparing, code::dnsApplied);

  s.send(state::connecting, code::tunnelCheckStart);
  if (auto error = checkTunnel(iface, s.admit)) return failAfterUndo(code::tunnelCheckFailed, error);
  s.send(state::connected, code::none);

  NetworkWatch::Setup followed;
  followed.routes.reserve(direct.value.size() + 1);
  followed.routes.push_back({"-host", *endpoint});
  for (const auto& prefix : direct.value) followed.routes.push_back({"-net", prefix});
  followed.through = *defaultRoute;
  followed.servers = servers;
  followed.services = services;
  // The kill switch's checks and the services' share a quiet network's few tool runs.
  if (killSwitch) followed.serviceTick = cfg::killSwitchCheck;
  std::optional<NetworkWatch> watch;
  watch.emplace(s.journal, std::move(followed));
  std::vector<std::string>().swap(direct.value);  // the watch has its own list, the undo the journal
  const Ending ending = awaitStop(s, &*watch, killSwitch ? &*killSwitch : nullptr, state::connected);
  watch.reset();  // nothing is followed any more: the routes are undone next
  switch (ending) {
    case Ending::disconnect: break;
    case Ending::engineExited:
      if (killSwitch) return keepBlocked(s, *killSwitch);
      // The tunnel went away under the session: traffic no longer goes through it.
      return failAfterUndo(code::tunnelCheckFailed, fixedError("ENGINE_EXITED"));
    case Ending::journalFailed:
      // A change the journal could not record would be left behind by any undo
      // but this process's own: the tunnel is not kept up on top of it.
      return failAfterUndo(code::tunnelCheckFailed, fixedError("JOURNAL"));
  }
  return disconnected();
}

// The session from the greeting to the end of its teardown. Whatever throws
// (an allocation failure, say) still ends in the teardown and one message.
Outcome runSession(int conn, LineWriter& writer, StopSignals& stop, LockFile& lock, const std::string& token) {
  Session s(conn, writer, stop, lock);
  Outcome outcome;
  try {
    outcome = connectSequence(s, token);
  } catch (...) {
    outcome = s.undo.armed ? failAfterUndo(code::tunnelStartFailed, fixedError("EXCEPTION"))
                          : failAtExit(code::tunnelStartFailed, fixedError("EXCEPTION"));
  }
  try {
    finish(s, outcome);
  } catch (...) {
  }
  return outcome;
}  // the teardown runs as `s` goes

}  // namespace

Error serve(const std::string& socketPath, const std::string& token, uid_t launchingUid) {
  auto dialed = dial(socketPath, cfg::connectTimeout);
  if (dialed.error) return dialed.error;  // nothing sent, nothing to undo
  if (auto error = checkPeer(dialed.value.get(), socketPath, launchingUid)) return error;  // likewise
  const Fd conn = std::move(dialed.value);  // closed last: the client sees the end of the stream
  LockFile lock;
  LineWriter writer(conn.get());
  StopSignals stop;
  Outcome outcome = runSession(conn.get(), writer, stop, lock, token);
  if (outcome.when == Report::afterTeardown) {
    try {
      writer.write(encodeStatus(outcome.state, outcome.code));
    } catch (...) {
    }
  }
  return outcome.error;
}

}  // namespace varnok

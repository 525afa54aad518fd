// The session's spine: the connect sequence, one call per step, each failure
// one line naming the code the client receives and when, each undo registered
// right after its acquisition succeeded.
#include "serve.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "build_config.h"
#include "channel/peer_check.h"
#include "channel/request.h"
#include "core/wipe.h"
#include "session/endpoint.h"
#include "session/engine.h"
#include "session/finish.h"
#include "session/interface_config.h"
#include "session/probe.h"
#include "session/reachability.h"
#include "session/replay.h"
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

enum class Ending { disconnect, engineExited };

bool engineExited(Session& s) {
  auto status = platform::pollChild(s.engine);
  if (status.error || status.value == -1) return false;
  s.engine = -1;  // collected: there is nothing left to stop
  return true;
}

// Waits for the disconnect command (a line, the end of the stream or a read
// error, bytes already buffered included), a queued termination signal, or
// the engine's exit.
Ending awaitStop(Session& s) {
  auto engineWatch = platform::watchChildExit(s.engine);
  // Without an exit notification the engine is looked at twice a second.
  const int timeoutMs = engineWatch.error ? 500 : -1;
  for (;;) {
    if (s.reader.lineOrEndReady()) return Ending::disconnect;
    pollfd fds[3] = {{s.conn, POLLIN, 0}, {s.stop.pollFd(), POLLIN, 0}, {engineWatch.value.get(), POLLIN, 0}};
    if (::poll(fds, engineWatch.error ? 2 : 3, timeoutMs) < 0) {
      if (errno == EINTR) continue;
      return Ending::disconnect;  // a wait that cannot wait ends the session rather than hang it
    }
    if (fds[1].revents != 0) return Ending::disconnect;
    if ((fds[2].revents != 0 || engineWatch.error) && engineExited(s)) return Ending::engineExited;
    if (fds[0].revents != 0) s.reader.fill();
  }
}

// A journal left by a session that died is undone before anything else: the
// steps after this may depend on the DNS that it changed. When that fails,
// nothing new starts on top of a state nobody knows; every later start tries again.
bool recoverEarlierSession(Session& s) {
  auto recovery = recover(s.journal, [&s] { s.send(state::disconnecting, code::cleanupStarted); }, true);
  if (recovery == Recovery::nothing || recovery == Recovery::undone) return true;
  s.keepJournal = true;
  return false;
}

// Every change of this session is undone: the journal has nothing left to do.
bool everythingUndone(const Session& s) {
  if (s.keepJournal || (s.undoArmed && !s.undone)) return false;
  struct stat st {};
  return s.dir.empty() || ::lstat(s.dir.c_str(), &st) != 0;
}

Outcome connectSequence(Session& s, const std::string& token) {
  s.writer.write(encodeGreeting(token));

  auto request = readRequest(s.reader);
  if (request.error) return failAtExit(code::requestReadFailed, request.error);
  auto direct = parseDirectRoutes(request.value.Routing.Mode, request.value.Routing.DirectIPv4);
  if (direct.error) return failAtExit(code::requestReadFailed, direct.error);
  auto parsed = parseProfile(request.value.Profile);
  wipe(request.value.Profile);
  if (parsed.error) return failNow(code::invalidProfile, parsed.error);
  profile& p = parsed.value;
  s.send(state::preparing, code::profileValidated);

  auto lock = openRootFile(cfg::sessionLock, O_RDWR | O_CREAT, 0600, true);
  if (lock.error) return failAtExit(code::lockStorageFailed, lock.error);
  s.lock = std::move(lock.value);
  s.teardown.add([&s] { s.lock.reset(); });
  if (::flock(s.lock.get(), LOCK_EX | LOCK_NB) != 0) return failNow(code::alreadyConnected, fixedError("LOCK"));
  s.teardown.add([&s] { ::flock(s.lock.get(), LOCK_UN); });

  if (auto error = s.watchdog.start(s.lock.get())) return failAtExit(code::lockStorageFailed, error);
  s.teardown.add([&s] { s.watchdog.dismiss(); });
  auto journal = Journal::open(cfg::sessionJournal);
  if (journal.error) return failAtExit(code::lockStorageFailed, journal.error);
  s.journal = std::move(journal.value);
  // Emptied before the lock is released, once every change is undone.
  s.teardown.add([&s] {
    if (everythingUndone(s)) (void)s.journal.clear();
  });
  if (!recoverEarlierSession(s)) return failNow(code::cleanupFailed, fixedError("CLEANUP_FAILED"));

  // Subscribed before the runtime directory exists, and unsubscribed only
  // after the last message (by the caller): a stop signal can never leave the
  // directory behind or silence the report of a failure.
  if (auto error = s.stop.subscribe()) return failAtExit(code::runtimeStorageFailed, error);
  auto dir = makeRuntimeDir(cfg::runtimeParent, &s.journal);
  if (dir.error) return failAtExit(code::runtimeStorageFailed, dir.error);
  s.dir = std::move(dir.value);
  s.teardown.add([&s] { removeRuntimeDir(s.dir); });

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

  const auto gateway = queryGateway();
  if (!gateway) return failNow(code::tunnelStartFailed, fixedError("NO_GATEWAY"));

  const std::string nameFile = s.dir + "/interface";
  s.send(state::preparing, code::engineStarting);
  JournalEntry intent;
  intent.step = Step::engine;
  if (auto error = s.journal.append(intent)) return failAtExit(code::engineExecFailed, error);
  auto engine = startEngine(nameFile);
  if (engine.error) return failAtExit(code::engineExecFailed, engine.error);
  s.engine = engine.value;
  s.teardown.add([&s] {
    if (s.engine > 0) stopEngine(s.engine);
  });
  // With its start time, so that no replay ever stops a process that merely
  // reuses the number.
  if (auto started = platform::processStartTime(s.engine); !started.error) {
    intent.step = Step::engineStarted;
    intent.pid = s.engine;
    intent.start = started.value;
    if (auto error = s.journal.append(intent)) return failAtExit(code::engineExecFailed, error);
  }

  auto found = awaitInterfaceName(nameFile);
  if (found.error) return failNow(code::engineTunFailed, found.error);
  const std::string& iface = found.value;
  s.send(state::preparing, code::interfaceCreated);
  intent.step = Step::interface;
  intent.name = iface;
  (void)s.journal.append(intent);  // for a reader; nothing to undo

  armUndo(s);
  s.changes.journal = &s.journal;
  if (auto error = loadEngineConfig(iface, p)) return failAfterUndo(code::tunnelStartFailed, error);
  if (auto error = addressInterface(iface, p)) return failAfterUndo(code::tunnelStartFailed, error);
  s.send(state::preparing, code::engineConfigured);

  if (auto error = addDirectRoutes(s.changes, direct.value, *gateway)) {
    return failAfterUndo(code::tunnelStartFailed, error);
  }
  if (request.value.Probe) {
    if (auto error = verifyProbe(iface, p, direct.value, *gateway)) {
      return failAfterUndo(code::tunnelStartFailed, error);
    }
    return tested();
  }

  s.send(state::preparing, code::routesConfiguring);
  if (auto error = addTunnelRoutes(s.changes, *endpoint, *gateway, iface)) {
    return failAfterUndo(code::tunnelStartFailed, error);
  }
  s.send(state::preparing, code::routesApplied);
  if (auto error = applyDns(s.changes, p.dns)) return failAfterUndo(code::tunnelStartFailed, error);
  s.send(state::preparing, code::dnsApplied);

  s.send(state::connecting, code::tunnelCheckStart);
  if (auto error = checkTunnel(iface)) return failAfterUndo(code::tunnelCheckFailed, error);
  s.send(state::connected, code::none);

  if (awaitStop(s) == Ending::engineExited) {
    // The tunnel went away under the session: traffic no longer goes through it.
    return failAfterUndo(code::tunnelCheckFailed, fixedError("ENGINE_EXITED"));
  }
  return disconnected();
}

// The session from the greeting to the end of its teardown. Whatever throws
// (an allocation failure, say) still ends in the teardown and one message.
Outcome runSession(int conn, LineWriter& writer, StopSignals& stop, const std::string& token) {
  Session s(conn, writer, stop);
  Outcome outcome;
  try {
    outcome = connectSequence(s, token);
  } catch (...) {
    outcome = s.undoArmed ? failAfterUndo(code::tunnelStartFailed, fixedError("EXCEPTION"))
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
  LineWriter writer(conn.get());
  StopSignals stop;
  Outcome outcome = runSession(conn.get(), writer, stop, token);
  if (outcome.when == Report::afterTeardown) {
    try {
      writer.write(encodeStatus(outcome.state, outcome.code));
    } catch (...) {
    }
  }
  return outcome.error;
}

}  // namespace varnok

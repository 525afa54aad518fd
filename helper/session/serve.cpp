// The session's spine: the connect sequence, one call per step, each failure
// one line naming the code the client receives and when, each undo registered
// right after its acquisition succeeded.
#include "serve.h"

#include <poll.h>
#include <sys/file.h>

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
#include "session/runtime_dir.h"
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

// Waits for the disconnect command (a line, the end of the stream or a read
// error, bytes already buffered included) or a queued termination signal.
void awaitStop(Session& s) {
  for (;;) {
    if (s.reader.lineOrEndReady()) return;
    pollfd fds[2] = {{s.conn, POLLIN, 0}, {s.stop.pollFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // a wait that cannot wait ends the session rather than hang it
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) s.reader.fill();
  }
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

  // Subscribed before the runtime directory exists, and unsubscribed only
  // after the last message (by the caller): a stop signal can never leave the
  // directory behind or silence the report of a failure.
  if (auto error = s.stop.subscribe()) return failAtExit(code::runtimeStorageFailed, error);
  auto dir = makeRuntimeDir(cfg::runtimeParent);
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
  auto engine = startEngine(nameFile);
  if (engine.error) return failAtExit(code::engineExecFailed, engine.error);
  s.engine = engine.value;
  s.teardown.add([&s] { stopEngine(s.engine); });

  auto found = awaitInterfaceName(nameFile);
  if (found.error) return failNow(code::engineTunFailed, found.error);
  const std::string& iface = found.value;
  s.send(state::preparing, code::interfaceCreated);

  armUndo(s);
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

  awaitStop(s);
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

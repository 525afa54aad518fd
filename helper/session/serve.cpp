// The session's spine: the connect sequence, one call per step, each undo
// registered right after its acquisition succeeded.
#include "serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>

#include <cerrno>
#include <optional>

#include "build_config.h"
#include "channel/connection.h"
#include "channel/request.h"
#include "channel/status.h"
#include "core/wipe.h"
#include "session/changes.h"
#include "session/endpoint.h"
#include "session/engine.h"
#include "session/runtime_dir.h"
#include "session/stop_signals.h"
#include "session/teardown.h"
#include "session/tunnel_steps.h"
#include "system/platform.h"
#include "validation/profile.h"
#include "validation/routing.h"

namespace varnok {
namespace {

struct Session {
  Fd conn;
  std::optional<Reporter> reporter;
  std::optional<LineReader> reader;
  Error returnErr;
  Fd lock;
  std::string dir;
  StopSignals stop;
  pid_t engine = -1;
  Changes changes;
  // Declared last so that it runs first, while everything above still exists.
  Teardown teardown;
};

Result<Request> readRequest(Session& s) {
  const Deadline deadline = Deadline::in(cfg::requestTimeout);
  auto line = s.reader->readLine(deadline);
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
    if (s.reader->lineOrEndReady()) return;
    pollfd fds[2] = {{s.conn.get(), POLLIN, 0}, {s.stop.pollFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // a wait that cannot wait ends the session rather than hang it
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) s.reader->fill();
  }
}

Error connectSequence(Session& s, const std::string& socketPath, const std::string& token) {
  auto dialed = dial(socketPath, cfg::connectTimeout);
  if (dialed.error) return dialed.error;
  s.conn = std::move(dialed.value);
  s.teardown.add([&s] { s.conn.reset(); });
  s.reporter.emplace(s.conn.get());
  Reporter& report = *s.reporter;
  s.teardown.add([&s] { s.reporter->exitReport(s.returnErr); });

  report.writer.write(encodeGreeting(token));

  s.reader.emplace(s.conn.get());
  auto request = readRequest(s);
  if (request.error) return request.error;

  auto direct = parseDirectRoutes(request.value.Routing.Mode, request.value.Routing.DirectIPv4);
  if (direct.error) return direct.error;

  auto parsed = parseProfile(request.value.Profile);
  wipe(request.value.Profile);
  if (parsed.error) {
    report.send("error", "INVALID_PROFILE");
    return parsed.error;
  }
  profile& p = parsed.value;
  report.send("preparing", "PROFILE_VALIDATED");

  report.stage = "LOCK_STORAGE_FAILED";
  auto lock = platform::openCloexec(cfg::sessionLock, O_RDWR | O_CREAT, 0600);
  if (lock.error) return lock.error;
  s.lock = std::move(lock.value);
  s.teardown.add([&s] { s.lock.reset(); });

  if (::flock(s.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    report.send("error", "ALREADY_CONNECTED");
    return fixedError("LOCK");
  }
  s.teardown.add([&s] { ::flock(s.lock.get(), LOCK_UN); });

  report.stage = "RUNTIME_STORAGE_FAILED";
  auto dir = makeRuntimeDir(cfg::runtimeParent);
  if (dir.error) return dir.error;
  s.dir = std::move(dir.value);
  s.teardown.add([&s] { removeRuntimeDir(s.dir); });

  if (auto error = s.stop.subscribe()) return error;
  s.teardown.add([&s] { s.stop.unsubscribe(); });

  const HostPort hostPort = splitHostPort(p.endpoint);
  if (request.value.Probe && !isLoopbackLiteral(hostPort.host)) {
    report.send("error", "INVALID_PROFILE");
    return fixedError("INVALID_PROBE");
  }
  auto addresses = resolveHost(hostPort.host);
  if (addresses.error) {
    report.send("error", "TUNNEL_START_FAILED");
    return addresses.error;
  }
  auto endpointAddress = firstIpv4(addresses.value);
  if (!endpointAddress) {
    report.stage = "ENDPOINT_IPV4_UNAVAILABLE";
    return fixedError("ENDPOINT_IPV4");
  }
  const std::string endpoint = *endpointAddress;
  std::string rewritten = rewriteEndpoint(p.config, endpoint + ":" + hostPort.port);
  wipe(p.config);
  p.config = std::move(rewritten);

  auto gatewayFound = queryGateway();
  if (!gatewayFound) {
    report.send("error", "TUNNEL_START_FAILED");
    return fixedError("NO_GATEWAY");
  }
  const std::string gateway = *gatewayFound;

  const std::string nameFile = s.dir + "/interface";
  report.stage = "ENGINE_EXEC_FAILED";
  report.send("preparing", "ENGINE_STARTING");
  auto engine = startEngine(nameFile);
  if (engine.error) return engine.error;
  s.engine = engine.value;
  s.teardown.add([&s] { stopEngine(s.engine); });

  auto iface = awaitInterfaceName(nameFile);
  if (iface.error) {
    report.send("error", "ENGINE_TUN_FAILED");
    return iface.error;
  }
  report.send("preparing", "INTERFACE_CREATED");

  Changes& changes = s.changes;
  // When this is the session's first undo run (a probe that passed) and it
  // fails, it gets the one retry that `fail` and the disconnect also get, so a
  // single failed deletion never leaves a route behind.
  s.teardown.add([&s] {
    if (!cleanup(s.changes, *s.reporter) && s.changes.undoRuns == 1) cleanup(s.changes, *s.reporter);
  });
  auto failWith = [&](std::string_view code, Error error) { return fail(changes, report, code, std::move(error)); };

  if (auto error = loadEngineConfig(iface.value, p)) return failWith("TUNNEL_START_FAILED", error);
  if (auto error = addressInterface(iface.value, p)) return failWith("TUNNEL_START_FAILED", error);
  report.send("preparing", "ENGINE_CONFIGURED");

  if (auto error = addDirectRoutes(changes, direct.value, gateway)) return failWith("TUNNEL_START_FAILED", error);

  if (request.value.Probe) {
    if (auto error = verifyProbe(iface.value, p, direct.value, gateway)) {
      return failWith("TUNNEL_START_FAILED", error);
    }
    report.send("tested", "ENGINE_CONFIGURED");
    return {};
  }

  report.send("preparing", "ROUTES_CONFIGURING");
  if (auto error = addTunnelRoutes(changes, endpoint, gateway, iface.value)) {
    return failWith("TUNNEL_START_FAILED", error);
  }
  report.send("preparing", "ROUTES_APPLIED");

  if (auto error = applyDns(changes, p.dns)) return failWith("TUNNEL_START_FAILED", error);
  report.send("preparing", "DNS_APPLIED");

  report.send("connecting", "TUNNEL_CHECK_START");
  if (auto error = checkTunnel(iface.value)) return failWith("TUNNEL_CHECK_FAILED", error);
  report.send("connected", "");

  awaitStop(s);

  if (!cleanup(changes, report)) {
    report.send("error", "CLEANUP_FAILED");
    return fixedError("CLEANUP_FAILED");
  }
  report.send("disconnected", "");
  return {};
}

}  // namespace

Error serve(const std::string& socketPath, const std::string& token) {
  Session s;
  s.returnErr = connectSequence(s, socketPath, token);
  return s.returnErr;  // the teardown runs as `s` goes, with returnErr known
}

}  // namespace varnok

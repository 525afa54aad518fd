// The status messages of the helper's two main roads.
#pragma once

#include <vector>

#include "harness.h"

namespace e2e {

// Spells out the expected status messages once, as state and code pairs, so that tests can compare
// a helper's whole output with lists built from them.
inline const Status validated{"preparing", "PROFILE_VALIDATED"};
inline const Status engineStarting{"preparing", "ENGINE_STARTING"};
inline const Status interfaceCreated{"preparing", "INTERFACE_CREATED"};
inline const Status engineConfigured{"preparing", "ENGINE_CONFIGURED"};
inline const Status routesConfiguring{"preparing", "ROUTES_CONFIGURING"};
inline const Status routesApplied{"preparing", "ROUTES_APPLIED"};
inline const Status dnsApplied{"preparing", "DNS_APPLIED"};
inline const Status checkStart{"connecting", "TUNNEL_CHECK_START"};
inline const Status connected{"connected", ""};
inline const Status cleanupStarted{"disconnecting", "CLEANUP_STARTED"};
inline const Status disconnected{"disconnected", ""};
// Carries the same code as engineConfigured; only the state tells the two apart.
inline const Status tested{"tested", "ENGINE_CONFIGURED"};

inline Status error(const char* code) { return {"error", code}; }

// Order matters, since tests compare the list as a whole. It copies the constants above, so it
// must stay below them to be initialized after them.
inline const std::vector<Status> upToConnected = {validated, engineStarting, interfaceCreated, engineConfigured,
                                                  routesConfiguring, routesApplied, dnsApplied, checkStart,
                                                  connected};

// Taking `a` by value leaves a shared list such as upToConnected unchanged: its 9 messages plus 2
// give a new list of 11.
inline std::vector<Status> concat(std::vector<Status> a, const std::vector<Status>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace e2e

// The words of the control channel, defined once: every state and every code
// the helper can send. The client sees nothing else.
#pragma once

#include <array>
#include <string_view>

namespace varnok::wire {

namespace state {
// A state goes letter for letter into the "state" member of the line encodeStatus builds, so
// changing a text here changes what the client receives while every use by constant name still
// compiles. encodeStatus takes any text and checks nothing against these names. The views point at
// string literals, which last as long as the program, so a view may be kept without copying its
// characters.
inline constexpr std::string_view preparing = "preparing";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view tested = "tested";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view disconnecting = "disconnecting";
inline constexpr std::string_view disconnected = "disconnected";
inline constexpr std::string_view blocked = "blocked";
}  // namespace state

namespace code {
// Left out of allCodes below, so code that goes by that list must handle this value apart.
// encodeStatus still writes a "code" member for it.
inline constexpr std::string_view none = "";  // "connected" and "disconnected" carry no code
// From here down the texts fill the "code" member: error with invalidProfile becomes
// {"code":"INVALID_PROFILE","state":"error"} and a newline. An Error's text is not always one of
// them; DNS_NOT_SET from setServers, for one, is not.
inline constexpr std::string_view requestReadFailed = "REQUEST_READ_FAILED";
inline constexpr std::string_view invalidProfile = "INVALID_PROFILE";
inline constexpr std::string_view profileValidated = "PROFILE_VALIDATED";
inline constexpr std::string_view lockStorageFailed = "LOCK_STORAGE_FAILED";
inline constexpr std::string_view alreadyConnected = "ALREADY_CONNECTED";
inline constexpr std::string_view runtimeStorageFailed = "RUNTIME_STORAGE_FAILED";
inline constexpr std::string_view tunnelStartFailed = "TUNNEL_START_FAILED";
inline constexpr std::string_view endpointIpv4Unavailable = "ENDPOINT_IPV4_UNAVAILABLE";
inline constexpr std::string_view engineStarting = "ENGINE_STARTING";
inline constexpr std::string_view engineExecFailed = "ENGINE_EXEC_FAILED";
inline constexpr std::string_view engineTunFailed = "ENGINE_TUN_FAILED";
inline constexpr std::string_view interfaceCreated = "INTERFACE_CREATED";
inline constexpr std::string_view engineConfigured = "ENGINE_CONFIGURED";
inline constexpr std::string_view routesConfiguring = "ROUTES_CONFIGURING";
inline constexpr std::string_view routesApplied = "ROUTES_APPLIED";
inline constexpr std::string_view dnsApplied = "DNS_APPLIED";
inline constexpr std::string_view tunnelCheckStart = "TUNNEL_CHECK_START";
inline constexpr std::string_view tunnelCheckFailed = "TUNNEL_CHECK_FAILED";
inline constexpr std::string_view cleanupStarted = "CLEANUP_STARTED";
inline constexpr std::string_view cleanupFailed = "CLEANUP_FAILED";
inline constexpr std::string_view killSwitchOn = "KILL_SWITCH_ON";
inline constexpr std::string_view killSwitchOff = "KILL_SWITCH_OFF";
// A new code needs its own entry in allCodes as well: the array takes its length, 23 here, from
// its initialisers, so a forgotten one still compiles.
inline constexpr std::string_view tunnelLost = "TUNNEL_LOST";
}  // namespace code

// Type and length are deduced, here eight views in the order declared above; a state left out is
// silently skipped by loops over the array.
inline constexpr std::array allStates = {state::preparing,    state::error,        state::tested,
                                         state::connecting,   state::connected,    state::disconnecting,
                                         state::disconnected, state::blocked};

// Every non-empty code, in the order a session can send them.
inline constexpr std::array allCodes = {
    code::requestReadFailed, code::invalidProfile,    code::profileValidated,     code::lockStorageFailed,
    code::alreadyConnected,  code::runtimeStorageFailed, code::tunnelStartFailed, code::endpointIpv4Unavailable,
    code::engineStarting,    code::engineExecFailed,  code::engineTunFailed,      code::interfaceCreated,
    code::engineConfigured,  code::routesConfiguring, code::routesApplied,        code::dnsApplied,
    code::tunnelCheckStart,  code::tunnelCheckFailed, code::cleanupStarted,       code::cleanupFailed,
    code::killSwitchOn,      code::killSwitchOff,     code::tunnelLost,
};

}  // namespace varnok::wire

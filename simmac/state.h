// The simulated host: its records, where they live, and how every process of
// the simulator reads and writes them under one lock.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace simmac {

struct Interface {
  std::string name;
  std::string kind;  // "loopback", "ethernet" or "tunnel"
  bool up = false;
  int mtu = 1500;
  std::string inet;      // IPv4 address, empty when none
  std::string inetDest;  // point-to-point destination, empty when none
  int inetPrefix = 32;   // IPv4 netmask as a prefix length
  std::vector<std::string> inet6;  // "addr/len", canonical
  int enginePid = 0;               // the engine serving a tunnel, 0 for none
  std::optional<std::string> config;  // loaded by the control tool
  bool baseline = false;              // present since the reset: survives a reboot
  int index = 0;                      // the kernel's interface index (if#), fixed while it exists
};

struct Route {
  std::string dest;     // canonical prefix, "0.0.0.0/0" for the default route
  std::string gateway;  // empty for a route bound to its interface
  std::string iface;
  bool host = false;    // added with -host
  bool baseline = false;  // present since the reset: survives a reboot
  // The interface address it was given when added or last changed (xnu's
  // rt_ifa, a socket's source through it): the address of its family on the
  // interface it leaves through then, empty when that had none. An address
  // that changes later leaves it as it was.
  std::string source{};
};

struct Service {
  std::string name;
  bool enabled = true;
  std::vector<std::string> dns;
};

// An injected fault. A rule matches an invocation of `program` whose arguments
// include every entry of `args`; it fires on the nth match (0: every match).
struct Fault {
  std::string program;  // tool basename, "*" for any tool but the engine
  std::vector<std::string> args;
  int nth = 0;
  std::optional<int> exit;
  std::optional<std::string> output;
  int delayMs = 0;
  bool hang = false;
  std::optional<bool> noEffect;
  std::optional<std::string> refuse;  // fail as the real tool reports a refusal, with this reason
  std::string engine;  // engine behaviour: name_late, name_wrong, name_never, exit_at_once, ignore_term
  int count = 0;       // matching invocations seen so far
};

struct State {
  long nextSeq = 1;
  std::vector<Interface> interfaces;
  std::vector<Route> routes;
  std::vector<Service> services;
  std::vector<Fault> faults;
};

nlohmann::json toJson(const State& s);
State stateFromJson(const nlohmann::json& j);
nlohmann::json toJson(const Fault& f);
// Strict: unknown keys and wrong types throw, so a mistyped rule is not silently inert.
Fault faultFromJson(const nlohmann::json& j);

// Where the simulated Mac lives.
std::string rootDir();
std::string stateDir();  // <root>/.simmac
std::string statePath();
std::string logPath();
std::string toolPath(const std::string& name);  // route, ifconfig, networksetup, curl, awg, amneziawg-go, pfctl
// The boot's identity, a random UUID and a newline as Linux keeps it, read by
// the helper to tell boots apart: new at every reset and every reboot.
std::string bootIdPath();  // <root>/proc/sys/kernel/random/boot_id

// Exclusive lock over the state and the log, held for one invocation.
struct HostLock {
  int fd = -1;
  long hold = 0;  // which taking of the lock in this process
  HostLock() = default;
  HostLock(const HostLock&) = delete;
  HostLock& operator=(const HostLock&) = delete;
  HostLock(HostLock&& o) noexcept : fd(o.fd), hold(o.hold) { o.fd = -1; }
  HostLock& operator=(HostLock&&) = delete;
  ~HostLock();
};
HostLock lockHost();

// Callers hold the lock. A missing state file reads as a freshly reset host.
// An engine that has died has taken its interface and the routes bound to it
// along, as on macOS.
State loadState();
// Also writes the routing messages (messages.h) gathered since the state was
// loaded under this lock, or since it was last saved.
void saveState(const State& s);
void appendLog(const nlohmann::json& line);
std::vector<nlohmann::json> readLog();

struct ResetOptions {
  std::string gateway = "192.168.1.1";
  std::vector<Service> services;  // empty: the default set
  int systemTunnels = 0;          // utun0.. already present, not served by an engine
};
State freshState(const ResetOptions& opts);
// Fresh state, empty log, pf as at boot (pf_state.h), under the lock.
void resetHost(const ResetOptions& opts);
void addFault(const Fault& f);

// The network around the Mac changing, as a test or a demo makes it. Each
// takes the host lock, is not logged as a tool run, and sends its routing
// messages. What they make belongs to the machine (baseline): a reboot keeps
// it. A name or an address that does not fit throws.
//
// A new DHCP lease with router `gateway` on the interface of the default route
// (the first ethernet interface when that is none): unless its address already
// fits the gateway's net, the interface moves to the gateway's /24, at .10 (.11
// when the gateway is .10), its old address's prefix route going and the new
// one's coming; the default route then goes through the gateway. Static routes
// through the old gateway stay as they are, old gateway and interface, as xnu
// leaves them.
void setGateway(const std::string& gateway);
// The router is gone: no default route.
void removeGateway();
// Unplugged: the interface goes, with every route on it (a default route
// too). Only its addresses, their prefix routes and its going down are
// announced; the other routes vanish without a message, as xnu's if_rtdel.
void detachInterface(const std::string& name);
// An ethernet interface plugged in, up, with `address` ("A/len") and its
// prefix route; with a gateway (on that net), the default route goes through
// it on the new interface.
void attachInterface(const std::string& name, const std::string& address, const std::string& gateway);
// An adapter that leaves and comes back under the same name (and index):
// detached as above, every route on it silently gone, then attached again on
// the same network, or on `address` ("A/len", "" for the same) and `gateway`
// ("" for the same); configd puts the default route back through the
// gateway if it had been on this interface (or if there is none). The
// default route may then look exactly as before.
void replugInterface(const std::string& name, const std::string& address, const std::string& gateway);
// The interface's IPv4 address becomes `address` ("A/len"), the gateway
// stays: the old address goes with its own prefix route, the new one comes
// with its own. Every other route keeps its gateway, interface and source.
void setAddress(const std::string& name, const std::string& address);
// Another process (not a tool run of anyone under test) runs `route -n get
// WORDS...` with this process's pid: every monitor sees its RTM_GET. Returns
// what that route printed.
std::string routeGetByAnotherProcess(const std::vector<std::string>& words);
// Appended to the service list.
void addService(const Service& service);
void enableService(const std::string& name);
// System Settings' Rename Service, and Duplicate Service: the copy is
// enabled as the original is, holds a copy of its DNS servers, and is
// appended to the list.
void renameService(const std::string& name, const std::string& newName);
void duplicateService(const std::string& name, const std::string& copyName);
// What a restart of the Mac leaves: every process of the simulated programs
// ended (engines, tools, monitors), only the routes and interfaces of the
// baseline, an empty runtime parent, a new boot id; services keep their DNS
// servers (stored preferences) and the faults stay; pf is as at boot
// (pf_state.h).
void rebootHost();

}  // namespace simmac
